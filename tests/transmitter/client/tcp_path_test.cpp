// How far what a TCP connection was given has been delivered: the bytes its socket took and, of
// those, the bytes the peer has acknowledged. The gate's pause counts from the moment the two
// meet, so they must meet exactly once the peer holds everything, and not before.

#include "transmitter/client/tcp_path.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/transmitter/client/tcp_pair.h"

TEST(tcp_path, what_the_socket_took_counts_as_delivered_once_the_peer_has_acknowledged_all_of_it)
{
    tcp_pair_t pair;
    ASSERT_TRUE(pair.ok());
    tcp_path_t path = tcp_path(pair.client);
    EXPECT_EQ(path.taken_bytes, 0u) << "the opening is not the stream's";
    EXPECT_EQ(path.acked_bytes, 0u);

    // The peer reads nothing: what its window has no room for is taken but not acknowledged.
    const size_t written = pair.write(4 * 1024 * 1024);
    ASSERT_TRUE(eventually([&] { return tcp_path(pair.client).taken_bytes == written; }));
    path = tcp_path(pair.client);
    EXPECT_LT(path.acked_bytes, path.taken_bytes);

    std::vector<char> sink(256 * 1024);
    size_t read_back = 0;
    ASSERT_TRUE(eventually(
        [&]
        {
            for (ssize_t n; (n = recv(pair.server, sink.data(), sink.size(), MSG_DONTWAIT)) > 0;)
                read_back += size_t(n);
            path = tcp_path(pair.client);
            return read_back == written && path.acked_bytes == path.taken_bytes;
        }));
    EXPECT_EQ(path.taken_bytes, uint64_t(written));
    EXPECT_EQ(path.acked_bytes, uint64_t(written));

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    path = tcp_path(pipe_ends[1]);
    EXPECT_EQ(path.taken_bytes + path.acked_bytes, 0u) << "not a socket";
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    path = tcp_path(-1);
    EXPECT_EQ(path.taken_bytes + path.acked_bytes, 0u);
}
