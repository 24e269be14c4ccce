#include "transmitter/client/tcp_path.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
// The slow-start threshold of a connection that has not left its initial slow start.
constexpr __u32 c_infinite_ssthresh = 0x7fffffff;
} // namespace

tcp_path_t tcp_path(int fd) noexcept
{
    tcp_path_t path;
    if (fd < 0)
        return path;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt)
        return path;
    path.initial_slow_start = info.tcpi_snd_ssthresh >= c_infinite_ssthresh;
    // The least round trip is unknown (all ones) until one has been measured.
    if (info.tcpi_min_rtt != 0 && info.tcpi_min_rtt != ~0u && info.tcpi_rtt > info.tcpi_min_rtt)
        path.queue_delay = std::chrono::microseconds(info.tcpi_rtt - info.tcpi_min_rtt);
    return path;
}
