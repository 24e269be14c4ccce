#pragma once
// tcp_unsent_bytes: the bytes a TCP socket's kernel send queue holds that have
// not gone out on the wire yet.
//
// The kernel grows a socket's send buffer to megabytes before a writer sees it
// full, so behind a peer that stops reading, seconds of stream can wait there
// while the library's own queue is still empty. Bytes already sent and waiting
// only for their acknowledgement are not counted: on a long link they are the
// data in flight, which must not count as a backlog.

#include <cstddef>

/// Unsent bytes of the connected TCP socket `fd`; 0 when it cannot be read (not a
/// socket, closed, -1).
std::size_t tcp_unsent_bytes(int fd) noexcept;
