/*
 * Asks the kernel for the socket's TCP_INFO and subtracts the least round trip from the smoothed
 * one, giving zero whenever a check fails.
 */
#include "transmitter/client/tcp_queue_delay.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::chrono::microseconds tcp_queue_delay(int fd) noexcept
{
    if (fd < 0)
        return std::chrono::microseconds(0);
    tcp_info info{};
    socklen_t size = sizeof info;
    // An older kernel fills in a shorter structure, so the returned size must reach the end of
    // tcpi_min_rtt before that field counts.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt)
        return std::chrono::microseconds(0);
    // The least round trip is unknown (all ones) until one has been measured.
    if (info.tcpi_min_rtt == 0 || info.tcpi_min_rtt == ~0u || info.tcpi_rtt <= info.tcpi_min_rtt)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(info.tcpi_rtt - info.tcpi_min_rtt);
}
