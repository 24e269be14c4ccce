#pragma once
// A connected TCP pair on the loopback, for tests of what the kernel counts on a connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

/// A connected loopback pair; the client side does not block.
struct tcp_pair_t
{
    int client = -1, server = -1;

    tcp_pair_t()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        {
            close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), len) == 0)
            server = accept(listener, nullptr, nullptr);
        close(listener);
        if (client >= 0)
            fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    }
    ~tcp_pair_t()
    {
        close(client);
        close(server);
    }
    tcp_pair_t(const tcp_pair_t&) = delete;
    tcp_pair_t& operator=(const tcp_pair_t&) = delete;

    bool ok() const { return client >= 0 && server >= 0; }

    /// Writes up to `bytes` without waiting; returns what the kernel took.
    size_t write(size_t bytes) const
    {
        const std::vector<char> data(64 * 1024, 'x');
        size_t written = 0;
        while (written < bytes)
        {
            const ssize_t n = send(client, data.data(), std::min(data.size(), bytes - written), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            written += size_t(n);
        }
        return written;
    }
};
