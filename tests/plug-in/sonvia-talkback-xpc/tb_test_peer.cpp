/*
 * Talks to the service over a blocking Unix stream socket, one JSON message per line. Received
 * bytes gather in m_buf: fill() alone reads the socket, next() cuts lines off the front, and
 * next_with() and list_sessions() build on next(). Once fill() has seen the end of the stream,
 * m_eof stays set and later calls return false at once.
 */
#include "tests/plug-in/sonvia-talkback-xpc/tb_test_peer.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tb_test
{

temp_dir_t::temp_dir_t()
{
    char templ[] = "/tmp/sonvia-tb-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ must be a writable array and names the
    // real folder only after this call.
    if (!::mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

temp_dir_t::~temp_dir_t()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test process.
    std::filesystem::remove_all(m_path, ec);
}

peer_t::peer_t(const std::string& socket_path, std::chrono::milliseconds wait)
{
    sockaddr_un addr{};
    if (!tb::fill_unix_address(socket_path, addr))
        return;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;)
    {
        // Each attempt gets a new socket, because the state of a stream socket after a failed
        // connect is unspecified.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        {
            m_fd = fd;
            return;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(10ms);
    }
}

peer_t::~peer_t()
{
    close();
}

void peer_t::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // With -1 a second close, such as the destructor's after an explicit one, does nothing, and
    // send_raw() and fill() stop using the descriptor.
    m_fd = -1;
}

void peer_t::send(const nlohmann::json& message)
{
    send_raw(tb::encode_line(message));
}

void peer_t::send_raw(const std::string& bytes)
{
    std::size_t off = 0;
    while (m_fd >= 0 && off < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test process.
        ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

bool peer_t::fill(std::chrono::steady_clock::time_point deadline)
{
    if (m_fd < 0 || m_eof)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[65536];
    ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0)
    {
        m_eof = true;
        return false;
    }
    m_buf.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<nlohmann::json> peer_t::next(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Buffered lines are served before the socket is read, so lines that came ahead of a close
        // are still returned after m_eof is set.
        auto nl = m_buf.find('\n');
        if (nl != std::string::npos)
        {
            std::string line = m_buf.substr(0, nl);
            m_buf.erase(0, nl + 1);
            return nlohmann::json::parse(line);
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<nlohmann::json> peer_t::next_with(const char* method, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamping to zero lets messages already in the buffer be examined even when skipped ones
        // have used up the time.
        auto m = next(std::max(left, 0ms));
        if (!m)
            return std::nullopt;
        if (m->value(tb::c_key_method, std::string()) == method)
            return m;
    }
}

std::vector<tb::reporter_info_t> peer_t::list_sessions()
{
    send(tb::msg_list_sessions());
    auto reply = next_with(tb::c_list_sessions);
    if (!reply)
        throw std::runtime_error("no listSessions reply");
    return tb::list_from_json(reply->at(tb::c_key_sessions));
}

bool peer_t::closed_by_service(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_eof)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        fill(deadline);
        m_buf.clear();
    }
    return true;
}

bool peer_t::quiet_for(std::chrono::milliseconds time)
{
    if (!m_buf.empty())
        return false;
    // A close without data also makes fill() return false, so it counts as quiet.
    return !fill(std::chrono::steady_clock::now() + time);
}

} // namespace tb_test
