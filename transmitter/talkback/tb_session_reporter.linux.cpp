#include "transmitter/talkback/tb_session_reporter.h"

#include "common/logger.h"
#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"
#include "transmitter/talkback/tb_service_watch.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr uint32_t c_area_tb = lgr_area_talkback;
constexpr uint32_t c_area_tb_rpc = lgr_area_talkback | lgr_area_rpc;

// Output the service has not taken yet. The service reads at once, so this
// only fills when it hangs; past the limit the connection is given up and
// rebuilt (with a full report) at the next report.
constexpr std::size_t c_max_pending_bytes = 64 * 1024;

} // namespace

// What this client last reported for one reporter id.
struct my_info_t
{
    std::string sess_id;
    std::string sess_name;
    std::string coord_url;
    bool is_transmitter = false;
};

struct tb_session_reporter_impl_t : tb_watch_client_t
{
    explicit tb_session_reporter_impl_t(std::string path) : path(std::move(path)) {}
    ~tb_session_reporter_impl_t() override { disconnect_locked(); }

    // The watch thread's side.
    int watched_fd() override;
    bool on_watch_event() override;
    const std::string& socket_path() const override { return path; }

    // All below with mx held.
    bool connect_locked();
    void disconnect_locked();
    bool alive_locked();
    bool write_locked(const std::string& bytes);
    void rereport_locked();
    bool reconnect_if_gone_locked();
    void deliver_locked(const nlohmann::json& message);
    my_info_t* find_reporter_locked(const std::string& id, const char* context);

    const std::string path;
    std::mutex mx;
    // Told of every connection made or dropped; null once the reporter is closing.
    tb_service_watch_t* watch = nullptr;
    bool closed = false;
    std::map<std::string, my_info_t> reporters; // ordered: re-reports go in key order
    int fd = -1;
    bool absent_logged = false; // one "absent" line per outage, not one per report
    std::string pending;        // bytes the service has not taken yet
};

bool tb_session_reporter_impl_t::connect_locked()
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        lgr_err(c_area_tb_rpc, "tb_session_reporter_t cannot instantiate XPC service with id: %s", tb::c_service_name);
        return false;
    }
    sockaddr_un addr{};
    std::string why;
    bool ok = tb::fill_unix_address(path, addr);
    if (!ok)
        why = "socket path too long: " + path;
    // Session names must not reach a socket that another user could have
    // planted: the folder has to be ours and closed, and so has the peer.
    if (ok && !tb::is_private_dir(tb::socket_folder(path), &why))
        ok = false;
    if (ok && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        why = path + ": " + std::strerror(errno);
        ok = false;
    }
    uid_t uid = 0;
    if (ok && (!tb::peer_uid(s, uid) || uid != ::geteuid()))
    {
        why = "the service at " + path + " runs as uid " + std::to_string(uid);
        ok = false;
    }
    if (!ok)
    {
        ::close(s);
        if (!absent_logged)
        {
            absent_logged = true;
            lgr_err(c_area_tb_rpc, "tb_session_reporter.linux - xpc service %s is absent, disabled or corrupted",
                    tb::c_service_name);
            lgr_dbg(c_area_tb_rpc, "tb_session_reporter_t::connect - %s", why.c_str());
        }
        return false;
    }
    fd = s;
    pending.clear();
    if (absent_logged)
        lgr_msg(c_area_tb_rpc, "tb_session_reporter_t::connect - connected to %s", path.c_str());
    absent_logged = false;
    if (watch)
        watch->changed();
    return true;
}

void tb_session_reporter_impl_t::disconnect_locked()
{
    if (fd >= 0)
    {
        ::close(fd);
        if (watch)
            watch->changed();
    }
    fd = -1;
    pending.clear();
}

int tb_session_reporter_impl_t::watched_fd()
{
    std::lock_guard<std::mutex> lock(mx);
    return closed ? -2 : fd;
}

// The service closed the connection, or its socket appeared: the records go to it now, not
// at this instance's next status change (which may be hours away).
bool tb_session_reporter_impl_t::on_watch_event()
{
    std::lock_guard<std::mutex> lock(mx);
    if (closed)
        return true;
    reconnect_if_gone_locked();
    return fd >= 0;
}

bool tb_session_reporter_impl_t::alive_locked()
{
    if (fd < 0)
        return false;
    // The service never writes to a reporter, so readable means it closed.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return true;
    char buf[256];
    for (;;)
    {
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

bool tb_session_reporter_impl_t::write_locked(const std::string& bytes)
{
    if (fd < 0)
        return false;
    pending += bytes;
    while (!pending.empty())
    {
        ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            pending.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (pending.size() <= c_max_pending_bytes)
                return true; // goes out with the next report
            lgr_err(c_area_tb_rpc,
                    "tb_session_reporter_t::tb_session_reporter_t remoteObjectProxyWithErrorHandler error: %s",
                    "the service does not read; reconnecting at the next report");
            disconnect_locked();
            return true;
        }
        lgr_err(c_area_tb_rpc,
                "tb_session_reporter_t::tb_session_reporter_t remoteObjectProxyWithErrorHandler error: %s",
                n < 0 ? std::strerror(errno) : "send returned 0");
        return false;
    }
    return true;
}

void tb_session_reporter_impl_t::rereport_locked()
{
    std::string lines;
    for (const auto& [id, r] : reporters)
    {
        if (!r.sess_id.empty())
            lines += tb::encode_line(tb::msg_send_session(id, r.sess_id, r.sess_name, r.is_transmitter, r.coord_url));
        else
            lines += tb::encode_line(tb::msg_new_reporter_appeared(id, r.is_transmitter));
    }
    if (!lines.empty() && !write_locked(lines))
        disconnect_locked();
}

// True when the connection is up. Otherwise connects again and, when that
// works, sends the whole state: a new connection starts from an empty registry
// (the service was absent or restarted), and the state already holds the
// caller's change.
bool tb_session_reporter_impl_t::reconnect_if_gone_locked()
{
    if (fd >= 0 && alive_locked())
        return true;
    if (fd >= 0)
    {
        lgr_err(c_area_tb_rpc, "tb_session_reporter.linux - xpc service %s crashed", tb::c_service_name);
        disconnect_locked();
    }
    if (connect_locked())
        rereport_locked();
    return false;
}

void tb_session_reporter_impl_t::deliver_locked(const nlohmann::json& message)
{
    if (!reconnect_if_gone_locked())
        return;
    lgr_dbg(c_area_tb, "tb_session_reporter_t::deliver - %s", message.value(tb::c_key_method, std::string()).c_str());
    if (write_locked(tb::encode_line(message)))
        return;
    // It went away between the check and the write: try once more now.
    lgr_err(c_area_tb_rpc, "tb_session_reporter.linux - xpc service %s crashed", tb::c_service_name);
    disconnect_locked();
    if (connect_locked())
        rereport_locked();
}

my_info_t* tb_session_reporter_impl_t::find_reporter_locked(const std::string& id, const char* context)
{
    auto it = reporters.find(id);
    if (it == reporters.end())
    {
        lgr_err(c_area_tb,
                "%s context %s not found, you have to register yourself first with tb_session_reporter_t::i_was_born",
                context, id.c_str());
        return nullptr;
    }
    return &it->second;
}

tb_session_reporter_t::tb_session_reporter_t() : tb_session_reporter_t(tb::default_socket_path()) {}

tb_session_reporter_t::tb_session_reporter_t(std::string socket_path)
    : m_watch(tb_service_watch_t::acquire()),
      m_impl(std::make_shared<tb_session_reporter_impl_t>(std::move(socket_path)))
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mx);
        m_impl->watch = m_watch.get();
        m_impl->connect_locked();
    }
    m_watch->add(m_impl);
}

tb_session_reporter_t::~tb_session_reporter_t()
{
    {
        // Closing the connection now withdraws this instance's entries at once, even while
        // the watch thread still holds the shared state for a moment.
        std::lock_guard<std::mutex> lock(m_impl->mx);
        m_impl->disconnect_locked();
        m_impl->closed = true;
        m_impl->watch = nullptr;
    }
    m_watch->remove(m_impl.get());
}

void tb_session_reporter_t::i_was_born(const std::string& reporter_id, bool is_transmitter)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    m_impl->reporters[reporter_id].is_transmitter = is_transmitter;
}

void tb_session_reporter_t::my_session(const std::string& reporter_id, const std::string& sess_id,
                                       const std::string& sess_name, const std::string& coord_url)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    my_info_t* r = m_impl->find_reporter_locked(reporter_id, "tb_session_reporter_t::my_session");
    if (!r)
        return;
    if (r->sess_id == sess_id && r->sess_name == sess_name)
    {
        // Nothing new to say, but a restarted service has lost what was said:
        // this is the report that brings it up to date.
        m_impl->reconnect_if_gone_locked();
        return;
    }
    r->sess_id = sess_id;
    r->sess_name = sess_name;
    r->coord_url = coord_url;
    m_impl->deliver_locked(tb::msg_send_session(reporter_id, sess_id, sess_name, r->is_transmitter, coord_url));
}

void tb_session_reporter_t::i_have_no_session(const std::string& reporter_id)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    my_info_t* r = m_impl->find_reporter_locked(reporter_id, "tb_session_reporter_t::i_have_no_session");
    if (!r)
        return;
    if (r->sess_id.empty() && r->sess_name.empty())
    {
        m_impl->reconnect_if_gone_locked();
        return;
    }
    r->sess_id.clear();
    r->sess_name.clear();
    m_impl->deliver_locked(tb::msg_reporter_has_no_session(reporter_id));
}

void tb_session_reporter_t::reporter_removed(const std::string& reporter_id)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    if (!m_impl->find_reporter_locked(reporter_id, "tb_session_reporter_t::reporter_removed"))
        return;
    m_impl->reporters.erase(reporter_id);
    m_impl->deliver_locked(tb::msg_reporter_removed(reporter_id));
}

void tb_session_reporter_t::report_status(const std::string& reporter_id, bool is_transmitter,
                                          bool& talkback_registered, bool has_session, const std::string& sess_id,
                                          const std::string& sess_name, const std::string& coord_url)
{
    if (has_session)
    {
        if (!talkback_registered)
        {
            talkback_registered = true;
            i_was_born(reporter_id, is_transmitter);
        }
        my_session(reporter_id, sess_id, sess_name, coord_url);
    }
    else if (talkback_registered)
    {
        i_have_no_session(reporter_id);
    }
}

void tb_session_reporter_t::report_removal(const std::string& reporter_id, bool talkback_registered)
{
    if (talkback_registered)
        reporter_removed(reporter_id);
}
