#include "transmitter/client/tcp_path.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
// The slow-start threshold of a connection that has not left its initial slow start.
constexpr __u32 c_infinite_ssthresh = 0x7fffffff;

template <typename Field>
bool has_field(socklen_t size, std::size_t offset, const Field&)
{
    return size >= offset + sizeof(Field);
}
} // namespace

tcp_path_t tcp_path(int fd) noexcept
{
    tcp_path_t path;
    if (fd < 0)
        return path;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        !has_field(size, offsetof(tcp_info, tcpi_min_rtt), info.tcpi_min_rtt))
        return path;
    path.initial_slow_start = info.tcpi_snd_ssthresh >= c_infinite_ssthresh;
    // The least round trip is unknown (all ones) until one has been measured.
    if (info.tcpi_min_rtt != 0 && info.tcpi_min_rtt != ~0u)
    {
        path.least_round_trip = std::chrono::microseconds(info.tcpi_min_rtt);
        if (info.tcpi_rtt > info.tcpi_min_rtt)
            path.queue_delay = std::chrono::microseconds(info.tcpi_rtt - info.tcpi_min_rtt);
    }
    // One call reads every count under the socket's lock, so they agree with each other. What was
    // sent again is counted in both the bytes sent and the bytes resent: the difference is the
    // new bytes sent, once each.
    if (has_field(size, offsetof(tcp_info, tcpi_bytes_retrans), info.tcpi_bytes_retrans))
    {
        // The kernel counts the opening's SYN among the acknowledged bytes.
        const uint64_t sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
        path.acked_bytes = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
        path.taken_bytes = (sent > path.acked_bytes ? sent : path.acked_bytes) + info.tcpi_notsent_bytes;
    }
    return path;
}
