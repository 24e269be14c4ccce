#pragma once
// A loopback TCP port that takes connections and never answers: the kernel completes the
// TCP handshake, so a TLS or HTTP client waits for a reply that never comes, as it does
// with a relay or a coordinator that hangs.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

class silent_listener_t
{
public:
    silent_listener_t()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent_listener_t: cannot listen on loopback");
        port_ = ntohs(a.sin_port);
    }
    ~silent_listener_t() { ::close(fd); }

    silent_listener_t(const silent_listener_t&) = delete;
    silent_listener_t& operator=(const silent_listener_t&) = delete;

    uint16_t port() const { return port_; }
    /// "127.0.0.1:" + port.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    /// A client has connected (it is never accepted, so it stays waiting).
    bool has_connection() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd = -1;
    uint16_t port_ = 0;
};
