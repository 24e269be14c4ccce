#pragma once
// tcp_queue_delay: how long the network path of a TCP connection holds what it carries beyond
// its own travel time: the smoothed round trip less the least one seen.
//
// A link that is slower than what is written to it queues the excess in front of its
// bottleneck. Those bytes have left the socket (they are in flight), but they reach the peer as
// late as that queue makes them, and the round trip grows by the same time.

#include <chrono>

/// Queueing delay of the connected TCP socket `fd`; 0 when it cannot be read (not a TCP socket,
/// closed, -1) or before the kernel has measured a round trip.
std::chrono::microseconds tcp_queue_delay(int fd) noexcept;
