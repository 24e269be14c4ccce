#pragma once
// tcp_path: what the kernel knows of a TCP connection's path that tells whether a backlog is the
// link's limit or only the connection's start, and whether what was sent has arrived.
//
// - The queueing delay: a link slower than what is written to it queues the excess in front of
//   its bottleneck. Those bytes have left the socket (they are in flight), but they reach the peer
//   as late as that queue makes them, and the smoothed round trip grows above the least one seen
//   by the same time.
// - The initial slow start: a new connection sends one window a round trip and doubles it each
//   round trip until it meets a loss or its round trip grows. Until then a stream faster than the
//   window waits on this side for a second or two however fast the link is: a start, not a limit.
// - Delivery: the bytes the socket has taken and, of those, the bytes the peer has acknowledged.
//   Once every byte taken by some moment is acknowledged, the peer holds all of it: none is still
//   in the bottleneck's queue, nor lost and on its way again. Bytes the peer has received after
//   a gap (selectively acknowledged) are not counted until the gap is filled, as the peer's
//   reader cannot have them either.

#include <chrono>
#include <cstdint>

struct tcp_path_t
{
    std::chrono::microseconds queue_delay{0};
    bool initial_slow_start = false;
    /// Counts of the connection's life, that never fall: 0 and 0 where the kernel does not count
    /// them (before Linux 4.19). Taken counts what is sent and what still waits to be sent.
    std::uint64_t taken_bytes = 0;
    std::uint64_t acked_bytes = 0;
    /// The least round trip seen (0 before one was measured).
    std::chrono::microseconds least_round_trip{0};
};

/// The path of the connected TCP socket `fd`; all zero when it cannot be read (not a TCP socket,
/// closed, -1). The queueing delay is 0 before the kernel has measured a round trip.
tcp_path_t tcp_path(int fd) noexcept;
