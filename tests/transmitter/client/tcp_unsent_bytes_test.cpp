// What counts as waiting to be sent on a TCP connection: what the peer has no room for, until it
// reads; not what is already on its way, which on a long link is a round trip's worth of a fast
// stream and must not be taken for a stall.

#include "transmitter/client/tcp_unsent_bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/transmitter/client/tcp_pair.h"

extern char** environ;

namespace
{
int ioctl_value(int fd, unsigned long request)
{
    int value = -1;
    return ioctl(fd, request, &value) == 0 ? value : -1;
}

bool run_quietly(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

TEST(tcp_unsent_bytes, what_the_peer_has_no_room_for_counts_until_it_reads)
{
    tcp_pair_t pair;
    ASSERT_TRUE(pair.ok());
    const size_t written = pair.write(1024 * 1024); // the peer reads nothing meanwhile
    // Once the peer's window is full, what it has not taken waits here, unsent.
    size_t unsent = 0;
    int taken = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    {
        unsent = tcp_unsent_bytes(pair.client);
        taken = ioctl_value(pair.server, FIONREAD);
        if (unsent + size_t(taken) == written)
            break;
    }
    EXPECT_GT(unsent, 0u);
    EXPECT_EQ(unsent + size_t(taken), written) << "what is not with the peer waits here";

    std::vector<char> sink(256 * 1024);
    size_t read_back = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         read_back < written && std::chrono::steady_clock::now() < until;)
    {
        const ssize_t n = recv(pair.server, sink.data(), sink.size(), 0);
        if (n <= 0)
            break;
        read_back += size_t(n);
    }
    EXPECT_EQ(read_back, written);
    EXPECT_EQ(tcp_unsent_bytes(pair.client), 0u);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(tcp_unsent_bytes(pipe_ends[1]), 0u) << "not a socket";
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_EQ(tcp_unsent_bytes(-1), 0u);
}

// A slow link: the loopback of a private network namespace, shaped to 1 Mbit/s, holds what TCP has
// sent in its queue, not yet delivered nor acknowledged. Only the thread that made the namespace
// is in it. Needs root and the kernel's token bucket shaper; skipped without them.
TEST(tcp_unsent_bytes, bytes_in_flight_do_not_count)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::string skipped;
    int queued = -1;
    size_t unsent = 0, written = 0;
    std::thread in_namespace(
        [&]
        {
            if (unshare(CLONE_NEWNET) != 0 || !run_quietly({"ip", "link", "set", "lo", "up"}) ||
                !run_quietly({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1mbit", "burst", "70kb",
                              "latency", "10s"}))
            {
                skipped = "no private network namespace with a shaped loopback here";
                return;
            }
            tcp_pair_t pair;
            if (!pair.ok())
            {
                skipped = "no connection in the namespace";
                return;
            }
            written = pair.write(300 * 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            queued = ioctl_value(pair.client, SIOCOUTQ); // unacknowledged, sent or not
            unsent = tcp_unsent_bytes(pair.client);
        });
    in_namespace.join();
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    ASSERT_GT(queued, 0);
    EXPECT_GT(unsent, 0u) << "more than the link and the peer take waits here";
    EXPECT_GE(size_t(queued), unsent + 32 * 1024) << written << " bytes written, " << queued << " not acknowledged, "
                                                  << unsent << " counted as unsent: what is on the link does not count";
}
