/*
 * Listens on a Unix stream socket and, on one background thread, splits what each connection sends
 * at newlines, parses each piece as JSON and appends it to m_lines, which the tests read under
 * m_mx. start() opens the listener and a wake pipe, then launches loop(); crash() stops that
 * thread before closing their descriptors. m_lines and m_accepted outlive a crash, so line counts
 * and connection numbers carry on after a restart.
 */
#include "tests/transmitter/talkback/tb_fake_registry.h"

#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tb_test
{

fake_registry_t::fake_registry_t(std::string socket_path) : m_path(std::move(socket_path)) {}

fake_registry_t::~fake_registry_t()
{
    crash();
}

bool fake_registry_t::start()
{
    crash();
    sockaddr_un addr{};
    if (!tb::fill_unix_address(m_path, addr))
        return false;
    ::unlink(m_path.c_str());
    m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen_fd, 16) != 0)
    {
        ::close(m_listen_fd);
        m_listen_fd = -1;
        return false;
    }
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_thread = std::thread([this] { loop(); });
    return true;
}

void fake_registry_t::crash()
{
    if (m_thread.joinable())
    {
        // One byte ends the poll in loop(); joining before the closes keeps that thread from
        // polling closed or reused descriptors.
        char b = 1;
        (void)!::write(m_wake[1], &b, 1);
        m_thread.join();
    }
    for (int& fd : m_wake)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (m_listen_fd >= 0)
    {
        ::close(m_listen_fd);
        m_listen_fd = -1;
        ::unlink(m_path.c_str());
    }
}

void fake_registry_t::loop()
{
    struct conn_t
    {
        int fd;
        std::string buf;
    };
    std::map<int, conn_t> conns; // by connection number
    for (;;)
    {
        // Connections start at index 2, so fds[i + 2] belongs to nums[i]. The 20 ms poll timeout
        // bounds how late a changed m_reading is noticed.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        std::vector<int> nums;
        for (auto& [num, c] : conns)
        {
            // poll reports POLLHUP even with no events requested, so a departed peer is still
            // noticed while reading is off.
            fds.push_back({c.fd, static_cast<short>(m_reading ? POLLIN : 0), 0});
            nums.push_back(num);
        }
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
        {
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                conns[++m_accepted] = conn_t{fd, {}};
        }
        for (std::size_t i = 0; i < nums.size(); ++i)
        {
            if (!(fds[i + 2].revents & (POLLIN | POLLHUP)))
                continue;
            conn_t& c = conns[nums[i]];
            char buf[65536];
            ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
            {
                ::close(c.fd);
                conns.erase(nums[i]);
                continue;
            }
            c.buf.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // One recv may hold several lines or part of one: after {"a":1}, a newline and {"b"
            // the first is recorded and {"b" waits in buf.
            while ((nl = c.buf.find('\n')) != std::string::npos)
            {
                auto msg = nlohmann::json::parse(c.buf.substr(0, nl));
                c.buf.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(m_mx);
                m_lines.push_back({nums[i], std::move(msg)});
                m_cv.notify_all();
            }
        }
    }
    for (auto& [num, c] : conns)
        ::close(c.fd);
}

std::vector<fake_registry_t::line_t> fake_registry_t::wait_lines(std::size_t n, std::chrono::milliseconds timeout)
{
    // n counts lines since construction, not since the last start(); after a timeout the result is
    // shorter than n.
    std::unique_lock<std::mutex> lock(m_mx);
    m_cv.wait_for(lock, timeout, [&] { return m_lines.size() >= n; });
    return m_lines;
}

std::vector<fake_registry_t::line_t> fake_registry_t::lines_after(std::chrono::milliseconds settle)
{
    std::this_thread::sleep_for(settle);
    std::lock_guard<std::mutex> lock(m_mx);
    return m_lines;
}

} // namespace tb_test
