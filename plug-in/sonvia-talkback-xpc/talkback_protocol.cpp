/*
 * Turns talkback messages into JSON lines and back, and provides the socket path, folder and peer
 * checks around them. Outgoing messages are built as objects carrying a method key and become
 * bytes in encode_line. Incoming bytes go through line_reader_t, which keeps a partial line
 * between calls and hands over whole lines without parsing them. The entry parsers report bad
 * input by throwing std::invalid_argument, whereas the socket helpers return false, some with a
 * reason in why.
 */
#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tb
{

namespace
{

// A missing key and a null both mean not set; a value of another type throws instead of being
// dropped.
std::optional<std::string> optional_string(const nlohmann::json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

nlohmann::json with_method(const char* method)
{
    nlohmann::json j = nlohmann::json::object();
    j[c_key_method] = method;
    return j;
}

} // namespace

bool reporter_info_t::operator==(const reporter_info_t& o) const
{
    return reporter_id == o.reporter_id && sess_id == o.sess_id && sess_name == o.sess_name &&
           coord_url == o.coord_url && is_transmitter == o.is_transmitter;
}

// Unset optional fields are left out rather than written as null or "", so entry_from_json reads
// them back as unset and the entry compares equal.
nlohmann::json entry_to_json(const reporter_info_t& entry)
{
    nlohmann::json j = nlohmann::json::object();
    j[c_key_reporter_id] = entry.reporter_id;
    j[c_key_is_transmitter] = entry.is_transmitter;
    if (entry.sess_id)
        j[c_key_sess_id] = *entry.sess_id;
    if (entry.sess_name)
        j[c_key_sess_name] = *entry.sess_name;
    if (entry.coord_url)
        j[c_key_coord_url] = *entry.coord_url;
    return j;
}

// Only the reporter id is required. Unknown keys are ignored, and a missing or null is_transmitter
// keeps the default of reporter_info_t.
reporter_info_t entry_from_json(const nlohmann::json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("not an object");
    auto id = j.find(c_key_reporter_id);
    if (id == j.end() || !id->is_string())
        throw std::invalid_argument("no string \"reporter_id\"");
    reporter_info_t e;
    e.reporter_id = id->get<std::string>();
    auto tr = j.find(c_key_is_transmitter);
    if (tr != j.end() && !tr->is_null())
    {
        if (!tr->is_boolean())
            throw std::invalid_argument("\"is_transmitter\" is not a boolean");
        e.is_transmitter = tr->get<bool>();
    }
    e.sess_id = optional_string(j, c_key_sess_id);
    e.sess_name = optional_string(j, c_key_sess_name);
    e.coord_url = optional_string(j, c_key_coord_url);
    return e;
}

// One malformed entry throws and discards the whole list; no partial result is returned.
std::vector<reporter_info_t> list_from_json(const nlohmann::json& sessions)
{
    if (!sessions.is_array())
        throw std::invalid_argument("session list is not an array");
    std::vector<reporter_info_t> out;
    out.reserve(sessions.size());
    for (const auto& s : sessions)
        out.push_back(entry_from_json(s));
    return out;
}

nlohmann::json msg_new_reporter_appeared(const std::string& reporter_id, bool is_transmitter)
{
    auto j = with_method(c_new_reporter_appeared);
    j[c_key_reporter_id] = reporter_id;
    j[c_key_is_transmitter] = is_transmitter;
    return j;
}

// Every field is written even when empty, so an empty name arrives as a set, empty string, not as
// unset as with entry_to_json.
nlohmann::json msg_send_session(const std::string& reporter_id, const std::string& sess_id,
                                const std::string& sess_name, bool is_transmitter, const std::string& coord_url)
{
    auto j = with_method(c_send_session);
    j[c_key_reporter_id] = reporter_id;
    j[c_key_sess_id] = sess_id;
    j[c_key_sess_name] = sess_name;
    j[c_key_is_transmitter] = is_transmitter;
    j[c_key_coord_url] = coord_url;
    return j;
}

nlohmann::json msg_reporter_has_no_session(const std::string& reporter_id)
{
    auto j = with_method(c_reporter_has_no_session);
    j[c_key_reporter_id] = reporter_id;
    return j;
}

nlohmann::json msg_reporter_removed(const std::string& reporter_id)
{
    auto j = with_method(c_reporter_removed);
    j[c_key_reporter_id] = reporter_id;
    return j;
}

nlohmann::json msg_list_sessions()
{
    return with_method(c_list_sessions);
}

nlohmann::json msg_i_am_talkback_plugin()
{
    return with_method(c_i_am_talkback_plugin);
}

nlohmann::json msg_sessions(const char* method, nlohmann::json sessions)
{
    auto j = with_method(method);
    j[c_key_sessions] = std::move(sessions);
    return j;
}

std::string encode_line(const nlohmann::json& message)
{
    // Session names come from remote servers; a stray invalid byte must not
    // turn a report into an exception.
    std::string s = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Compact dump escapes line breaks inside strings, so this is the only newline in the output
    // and can mark the end of the message.
    s.push_back('\n');
    return s;
}

line_reader_t::line_reader_t(std::size_t max_line_bytes) : m_max(max_line_bytes) {}

// Input may be cut anywhere: "ab" then "cd\nef" delivers "abcd" and keeps "ef" for the next call.
// An empty line is delivered as an empty string. The callbacks run inside the loop, so they must
// not destroy the reader or the data.
void line_reader_t::feed(const char* data, std::size_t size, const std::function<void(std::string&&)>& on_line,
                         const std::function<void()>& on_overlong)
{
    std::size_t pos = 0;
    while (pos < size)
    {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
        std::size_t chunk = end - pos;
        // The rest of an overlong line is dropped unreported, so on_overlong runs once per such
        // line.
        if (m_skipping)
        {
            if (nl)
                m_skipping = false;
        }
        else if (m_buf.size() + chunk > m_max)
        {
            // Too long: forget what we have and skip to the next line end, so
            // a peer cannot make us buffer without limit.
            m_buf.clear();
            m_buf.shrink_to_fit();
            // If the newline is already in this chunk the long line has ended, and skipping
            // further would lose the next one. With a limit of 4, "abcdef" starts skipping, "gh\n"
            // ends it, and a following "ok\n" is delivered.
            m_skipping = (nl == nullptr);
            on_overlong();
        }
        else
        {
            m_buf.append(data + pos, chunk);
            if (nl)
            {
                std::string line;
                // Swapping empties the buffer before the callback runs, so the next line starts
                // from nothing.
                line.swap(m_buf);
                on_line(std::move(line));
            }
        }
        pos = nl ? end + 1 : size;
    }
}

// "/a/b/s" gives "/a/b", "/s" gives "/", and a bare "s" gives the current folder.
std::string socket_folder(const std::string& socket_path)
{
    auto slash = socket_path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return socket_path.substr(0, slash);
}

bool is_private_dir(const std::string& dir, std::string* why)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a symbolic link fails the folder test below even when it
    // points to a folder.
    if (::lstat(dir.c_str(), &st) != 0)
    {
        if (why)
            *why = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        if (why)
            *why = dir + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid())
    {
        if (why)
            *why = dir + " belongs to another user";
        return false;
    }
    // Any group or other bit refuses the folder: 0750 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
    {
        if (why)
            *why = dir + " is open to other users";
        return false;
    }
    return true;
}

bool ensure_private_dir(const std::string& dir, std::string* why)
{
    // An existing folder is no error here, but its type, owner and mode still have to pass the
    // check below. Parent folders are not created.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    {
        if (why)
            *why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    return is_private_dir(dir, why);
}

std::string default_socket_path()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, relative or refused value falls through to a folder under /tmp named after the
    // effective user id. Nothing is created here.
    if (xdg && xdg[0] == '/' && is_private_dir(xdg))
        return std::string(xdg) + "/" + c_service_name;
    return "/tmp/sonvia-talkback-" + std::to_string(::geteuid()) + "/" + c_service_name;
}

// On Linux the kernel supplies these credentials for a connected Unix socket, so they do not
// depend on what the peer sends. uid is left untouched on failure.
bool peer_uid(int fd, uid_t& uid)
{
    struct ucred cred
    {
    };
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    uid = cred.uid;
    return true;
}

bool fill_unix_address(const std::string& path, struct sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // An equal size is refused too, because the last byte must stay zero: with Linux's 108-byte
    // sun_path the longest path is 107 bytes. The memset above supplies the terminator.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

} // namespace tb
