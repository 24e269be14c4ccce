/*
 * Runs a poll loop that turns lines from local peers into registry changes and sends session lists
 * back. Received bytes go through read_from() and the connection's line reader to handle_line(),
 * which either answers at once through queue() or changes the registry and requests a push. The
 * send and receive paths just set a connection's closing flag; within the loop, close_marked()
 * does the erasing, so references to connections stay valid while a turn handles them. Each turn
 * closes marked connections before push_due(), so a list leaves out the reports of peers that have
 * just gone.
 */
#include "plug-in/sonvia-talkback-xpc/tb_service.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

namespace tb
{

namespace
{

void tb_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void tb_log(const char* fmt, ...)
{
    // A message longer than 1023 bytes is cut, because vsnprintf() keeps the last place for the
    // terminating zero.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    std::fprintf(stderr, "sonvia-talkback-xpc: %s\n", text);
}

constexpr std::size_t c_read_chunk = 64 * 1024;
// Freed connection buffers worth handing back to the system.
constexpr std::size_t c_trim_after_bytes = 1024 * 1024;

// A peer's text as a log line may quote it: at most max_bytes, control characters and
// backslashes escaped, so a peer can neither forge lines nor send terminal controls.
std::string printable(const std::string& text, std::size_t max_bytes = 64)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < max_bytes; ++i)
    {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would
        // pass the test for control characters. As it is, they are copied unchanged, so UTF-8 text
        // stays readable.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\')
        {
            // An escape takes four characters plus the terminating zero, for example \x0a for a
            // line feed. The limit counts input bytes, so 64 control characters give 256
            // characters of output.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max_bytes)
        out += "...";
    return out;
}

} // namespace

// Owns its descriptor: erasing the map entry destroys the object, and that closes the socket.
struct tb_service_t::connection_t
{
    connection_t(con_id_t id_, int fd_, std::size_t max_line) : id(id_), fd(fd_), reader(max_line) {}
    ~connection_t() { ::close(fd); }

    con_id_t id;
    int fd;
    line_reader_t reader;
    std::string out; // bytes not yet taken by the peer, from out_off on
    std::size_t out_off = 0;
    bool closing = false; // closed at the end of the current loop turn
};

tb_service_t::tb_service_t(tb_service_options_t options) : m_options(std::move(options)) {}

tb_service_t::~tb_service_t()
{
    m_connections.clear();
    close_listener();
    for (int& fd : m_wake_pipe)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool tb_service_t::open(std::string* why)
{
    auto fail = [why](std::string reason)
    {
        if (why)
            *why = std::move(reason);
        return false;
    };
    const std::string& path = m_options.socket_path;
    sockaddr_un addr{};
    if (!fill_unix_address(path, addr))
        return fail("socket path is empty or too long: " + path);

    // Only this user may reach the socket: its folder is closed to others.
    std::string reason;
    if (!ensure_private_dir(socket_folder(path), &reason))
        return fail(reason);

    // The pipe lets stop() wake poll(). It is non-blocking, so a stop() that finds the pipe full
    // returns instead of hanging.
    if (::pipe2(m_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));

    struct stat st
    {
    };
    // lstat() does not follow links, so a symbolic link at this path is refused as not being a
    // socket, whatever it points to.
    if (::lstat(path.c_str(), &st) == 0)
    {
        if (!S_ISSOCK(st.st_mode))
            return fail(path + " exists and is not a socket");
        // A socket file outlives the process that bound it, so its presence proves nothing. A
        // successful connect() shows that some process is still listening there.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0)
            ::close(probe);
        if (alive)
            return fail("another service is already listening on " + path);
        ::unlink(path.c_str()); // left behind by a service that ended
    }

    m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        // Saved first because close() may overwrite errno before the message is built.
        int err = errno;
        ::close(m_listen_fd);
        m_listen_fd = -1;
        return fail("bind " + path + ": " + std::strerror(err));
    }
    ::chmod(path.c_str(), 0600);
    // Device and inode identify the file just bound. They are recorded before listen(), so that
    // close_listener() can recognise and remove the file if listen() fails.
    if (::lstat(path.c_str(), &st) == 0)
    {
        m_sock_dev = st.st_dev;
        m_sock_ino = st.st_ino;
    }
    if (::listen(m_listen_fd, 64) != 0)
    {
        int err = errno;
        close_listener();
        return fail(std::string("listen: ") + std::strerror(err));
    }
    return true;
}

void tb_service_t::close_listener()
{
    // A negative descriptor makes this a no-op, so the destructor can call it after a failed
    // open() or after an earlier close.
    if (m_listen_fd < 0)
        return;
    ::close(m_listen_fd);
    m_listen_fd = -1;
    // Remove the socket file only while it is still ours: a newer service may
    // have replaced it.
    struct stat st
    {
    };
    // Both numbers are compared because an inode number is unique only within one file system.
    if (::lstat(m_options.socket_path.c_str(), &st) == 0 && st.st_dev == m_sock_dev && st.st_ino == m_sock_ino)
        ::unlink(m_options.socket_path.c_str());
}

tb_service_stats_t tb_service_t::stats() const
{
    tb_service_stats_t s;
    // Relaxed order is enough: each counter stands alone and no other data is published through
    // it. The two values may come from slightly different moments.
    s.lists_encoded = m_lists_encoded.load(std::memory_order_relaxed);
    s.peak_unsent_bytes = m_peak_unsent.load(std::memory_order_relaxed);
    return s;
}

// Uses just write(), which POSIX allows in a signal handler. The byte is not read back, so a
// stop() made after open() but before run() still ends run() at its first poll.
void tb_service_t::stop()
{
    if (m_wake_pipe[1] >= 0)
    {
        char b = 1;
        ssize_t r = ::write(m_wake_pipe[1], &b, 1);
        (void)r;
    }
}

void tb_service_t::run()
{
    if (m_listen_fd < 0)
        return;
    std::vector<pollfd> fds;
    std::vector<con_id_t> ids;
    for (;;)
    {
        // Both lists are rebuilt each turn and must stay in step: ids[i] belongs to fds[i + 2],
        // after the wake pipe and the listener. Connections accepted during this turn are in
        // neither and are first polled in the next one.
        fds.clear();
        ids.clear();
        fds.push_back({m_wake_pipe[0], POLLIN, 0});
        fds.push_back({m_listen_fd, POLLIN, 0});
        for (auto& [id, c] : m_connections)
        {
            short events = POLLIN;
            if (c->out.size() > c->out_off)
                events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0)
        {
            if (errno == EINTR)
                continue;
            tb_log("poll failed: %s", std::strerror(errno));
            return;
        }
        // Checked before any other work, so a stop request wins over waiting connections, input
        // and a pending push.
        if (fds[0].revents)
            return;
        if (fds[1].revents)
            accept_new();
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            short rev = fds[i + 2].revents;
            if (!rev)
                continue;
            auto it = m_connections.find(ids[i]);
            if (it == m_connections.end())
                continue;
            connection_t& c = *it->second;
            if (rev & POLLOUT)
                flush(c);
            // Input is read before a hang-up counts. A peer that sends a last message and closes
            // can raise POLLIN and POLLHUP together, and its message is still handled; a later
            // recv() returning 0 then marks the connection.
            if (rev & POLLIN)
                read_from(c);
            else if (rev & (POLLHUP | POLLERR | POLLNVAL))
                c.closing = true;
        }
        // Runs before the push so that withdrawn reports are missing from the list and dead
        // clients are not sent it.
        close_marked();
        push_due();
        close_marked(); // clients the push found not reading
    }
}

void tb_service_t::accept_new()
{
    // Accepts until the queue is empty, since one wake-up may stand for several waiting peers.
    for (;;)
    {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                tb_log("accept failed: %s", std::strerror(errno));
                if (errno == EMFILE || errno == ENFILE)
                    ::poll(nullptr, 0, 100); // do not spin while out of descriptors
            }
            return;
        }
        uid_t uid = 0;
        if (!peer_uid(fd, uid) || uid != m_options.accepted_uid)
        {
            tb_log("refused a connection from uid %ld (only uid %ld may connect)", static_cast<long>(uid),
                   static_cast<long>(m_options.accepted_uid));
            ::close(fd);
            continue;
        }
        // Ids count up and are not reused, unlike descriptor numbers, so a registry record of a
        // closed connection cannot come to mean a newer one.
        con_id_t id = m_next_id++;
        m_connections.emplace(id, std::make_unique<connection_t>(id, fd, m_options.max_line_bytes));
    }
}

void tb_service_t::read_from(connection_t& c)
{
    // One buffer serves every connection on the thread, because its bytes are passed to that
    // connection's reader before this method returns.
    static thread_local std::vector<char> buf(c_read_chunk);
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0)
    {
        c.closing = true; // the peer went away: its reports go with it
        return;
    }
    if (n < 0)
    {
        // These three errors mean no data right now, and the next poll() reports the socket again.
        // Other errors end the connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            c.closing = true;
        return;
    }
    c.reader.feed(
        buf.data(), static_cast<std::size_t>(n),
        [&](std::string&& line)
        {
            // One chunk may hold many lines, and answering one of them can mark the connection.
            // The lines after it are then ignored.
            if (!c.closing)
                handle_line(c, std::move(line));
        },
        [&]
        {
            tb_log("con %llu: dropped a message longer than %zu bytes", static_cast<unsigned long long>(c.id),
                   m_options.max_line_bytes);
        });
}

void tb_service_t::handle_line(connection_t& c, std::string&& line)
{
    const auto con = static_cast<unsigned long long>(c.id);
    if (line.empty())
        return;
    // Without exceptions: a parse error's text would quote the peer's bytes.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded())
    {
        tb_log("con %llu: dropped a message that is not JSON", con);
        return;
    }
    if (!j.is_object())
    {
        tb_log("con %llu: dropped a message that is not a JSON object", con);
        return;
    }
    auto m = j.find(c_key_method);
    if (m == j.end() || !m->is_string())
    {
        tb_log("con %llu: dropped a message without a \"method\"", con);
        return;
    }
    const std::string method = m->get<std::string>();

    if (method == c_list_sessions)
    {
        std::string why;
        // The answer skips the push interval and shows the registry as it is now, so it can be
        // newer than the last pushed list.
        if (!queue(c, encode_line(msg_sessions(c_list_sessions, m_registry.sessions())), &why))
            tb_log("con %llu: cannot answer \"listSessions\": %s", con, why.c_str());
        return;
    }
    if (method == c_i_am_talkback_plugin)
    {
        // Registering does not request a push. The client gets its first list with the next push,
        // or by sending "listSessions".
        m_registry.add_talkback(c.id);
        return;
    }

    const bool add = method == c_new_reporter_appeared || method == c_send_session;
    if (!add && method != c_reporter_has_no_session && method != c_reporter_removed)
    {
        tb_log("con %llu: dropped a message with the unknown method \"%s\"", con, printable(method).c_str());
        return;
    }
    // Checked for all four reporter methods, since get<std::string>() further down would throw on
    // another type.
    auto id = j.find(c_key_reporter_id);
    if (id == j.end() || !id->is_string())
    {
        // Every list entry is keyed by its reporter id; without one the
        // message cannot be applied.
        tb_log("con %llu: dropped \"%s\" without a string \"reporter_id\"", con, method.c_str());
        return;
    }
    if (add)
    {
        reporter_info_t info;
        // An exception leaving this method would end the whole poll loop. Caught here, a key of
        // the wrong type costs one message.
        try
        {
            info = entry_from_json(j);
        }
        catch (const std::exception& e)
        {
            tb_log("con %llu: dropped \"%s\": %s", con, method.c_str(), e.what());
            return;
        }
        if (method == c_new_reporter_appeared)
        {
            // A reporter without a session: whatever it had before goes.
            info.sess_id.reset();
            info.sess_name.reset();
            info.coord_url.reset();
        }
        m_registry.add_reporter(info, c.id);
    }
    else if (method == c_reporter_has_no_session)
    {
        m_registry.reporter_has_no_session(id->get<std::string>(), c.id);
    }
    else
    {
        m_registry.reporter_removed(id->get<std::string>(), c.id);
    }
    // This sets a flag and sends nothing, so several reports read in the same turn lead to one
    // list.
    push_list();
}

bool tb_service_t::queue(connection_t& c, const std::string& bytes, std::string* why)
{
    if (c.closing)
    {
        if (why)
            *why = "connection is closing";
        return false;
    }
    // Measured before the append, because the limit applies only to a client that already had
    // output waiting. With a limit of 1024 KiB, 900 KiB waiting, a 200 KiB list and 50 KiB taken
    // by the peer, 1050 KiB remain and the client is dropped. With nothing waiting, a 2048 KiB
    // list stays queued.
    const std::size_t waiting = c.out.size() - c.out_off;
    if (c.out_off > 0 && waiting == 0)
    {
        c.out.clear();
        c.out_off = 0;
    }
    c.out += bytes;
    bool ok = flush(c, why);
    // Checked with the new message added and as much sent as the peer takes, so the queue
    // never holds more than the limit. A client with nothing else waiting is the exception:
    // one that reads gets whole lists, however long a list grows.
    if (ok && waiting > 0 && c.out.size() - c.out_off > m_options.max_queued_bytes)
    {
        c.closing = true;
        if (why)
            *why = "peer does not read, queue full";
        ok = false;
    }
    if (c.closing)
    {
        // Counted here because the buffer is released now; close_marked() later finds just the
        // small capacity of an empty string and does not count these bytes again.
        m_freed_since_trim += c.out.capacity();
        std::string().swap(c.out); // the memory goes now, not when the connection is erased
        c.out_off = 0;
    }
    note_unsent(c);
    return ok;
}

void tb_service_t::note_unsent(const connection_t& c)
{
    const std::size_t unsent = c.closing ? 0 : c.out.size() - c.out_off;
    // A separate load and store suffice because the loop's thread is the only writer. The value is
    // what remains after sending, not the size of the message.
    if (unsent > m_peak_unsent.load(std::memory_order_relaxed))
        m_peak_unsent.store(unsent, std::memory_order_relaxed);
}

bool tb_service_t::flush(connection_t& c, std::string* why)
{
    while (c.out_off < c.out.size())
    {
        // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error. Without it, SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            c.out_off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; // the rest goes when poll says the peer reads again
        c.closing = true;
        if (why)
            *why = n < 0 ? std::strerror(errno) : "send returned 0";
        return false;
    }
    if (c.out_off == c.out.size())
    {
        c.out.clear();
        c.out_off = 0;
    }
    else if (c.out_off > c_read_chunk)
    {
        // The sent part is cut off only once it passes 64 KiB, so that small partial sends do not
        // each move the rest. With 200,000 of 1,000,000 bytes sent, 800,000 remain at offset 0;
        // with 30,000 sent, the buffer stays and out_off is 30,000.
        c.out.erase(0, c.out_off);
        c.out_off = 0;
    }
    return true;
}

void tb_service_t::push_list()
{
    m_push_pending = true;
}

int tb_service_t::poll_timeout_ms() const
{
    // With no push pending, poll() waits without limit, as only a descriptor can bring new work.
    // Otherwise the wait ends when the interval does: 40.2 ms left gives 41.
    if (!m_push_pending)
        return -1;
    const auto wait = m_next_push - std::chrono::steady_clock::now();
    if (wait <= std::chrono::steady_clock::duration::zero())
        return 0;
    // Rounded up: waking early would only poll again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void tb_service_t::push_due()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_push_pending || now < m_next_push)
        return;
    m_push_pending = false;
    // The interval starts at a push, not at a change. After a push at 0 ms, changes at 10 and 60
    // ms go out together at 100 ms, while one at 250 ms goes out in its own turn.
    m_next_push = now + m_options.push_interval;
    const auto talkbacks = m_registry.talkbacks();
    // The request counts as served even without clients, so a client that registers later is not
    // sent a list for that change.
    if (talkbacks.empty())
        return;
    const std::string line = encode_line(msg_sessions(c_session_list, m_registry.sessions()));
    m_lists_encoded.fetch_add(1, std::memory_order_relaxed);
    for (con_id_t id : talkbacks)
    {
        // Looked up again for each id: a client registered twice that failed on its first copy is
        // now marked as closing and is skipped for the second.
        auto it = m_connections.find(id);
        if (it == m_connections.end() || it->second->closing)
            continue;
        std::string why;
        if (!queue(*it->second, line, &why))
            std::fprintf(stderr, "notifyTalkbacks cannot send session list to con: %llu, err: %s\n",
                         static_cast<unsigned long long>(id), why.c_str());
    }
}

void tb_service_t::close_marked()
{
    for (auto it = m_connections.begin(); it != m_connections.end();)
    {
        if (!it->second->closing)
        {
            ++it;
            continue;
        }
        m_freed_since_trim += it->second->out.capacity() + it->second->reader.buffered_bytes();
        // The id is copied before erase() invalidates the iterator; the registry needs it
        // afterwards.
        const con_id_t id = it->first;
        it = m_connections.erase(it);
        // The registry is told about every closed connection, since it must also forget talkback
        // clients, but a push follows only if a report was withdrawn.
        if (m_registry.connection_closed(id))
            push_list();
    }
    // Buffers of many connections lie between live allocations, where free() alone keeps
    // them: thousands of peers that left lines unfinished would leave the service large.
    if (m_freed_since_trim >= c_trim_after_bytes)
    {
        ::malloc_trim(0);
        m_freed_since_trim = 0;
    }
}

} // namespace tb
