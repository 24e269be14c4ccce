// The shaped link between two network namespaces: what crosses it takes the delay, the rate and
// the losses it is given, and TCP and TLS work across it as across an internet link. Needs root
// and /dev/net/tun; skipped without them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "tests/support/fake_relay.h"
#include "tests/support/shaped_link.h"
#include "tests/support/test_ca.h"

namespace
{
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class socket_t
{
public:
    socket_t() = default;
    explicit socket_t(int handle) : fd(handle) {}
    ~socket_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
    socket_t(socket_t&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    socket_t& operator=(socket_t&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }

    int fd = -1;
};

sockaddr_in address(const std::string& ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

void set_option(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// Nothing waits for ever when the link loses what a test expects.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = time_t(timeout.count() / 1000);
    tv.tv_usec = suseconds_t(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A TCP listener or a UDP socket at B's address, any port; made in B.
socket_t bound_in_b(const shaped_link_t& link, int type, uint16_t& port)
{
    socket_t s;
    link.run_in_b(
        [&]
        {
            s = socket_t(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
            auto a = address(shaped_link_t::address_b(), 0);
            socklen_t len = sizeof a;
            if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
                (type == SOCK_STREAM && ::listen(s.fd, 4) != 0) ||
                ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                s = socket_t();
            port = ntohs(a.sin_port);
        });
    return s;
}

// From the calling thread's namespace (A, once a link exists) to B's address.
socket_t connected_to_b(int type, uint16_t port)
{
    socket_t s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const auto a = address(shaped_link_t::address_b(), port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return {};
    set_receive_timeout(s.fd, 20s);
    return s;
}

bool send_all(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool receive_all(int fd, char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A TCP peer in B for one connection: each request is a 4-byte length and that many bytes,
// answered with one byte once all are in. A request of length 0 measures a round trip.
class tcp_peer_t
{
public:
    explicit tcp_peer_t(const shaped_link_t& link) : m_listener(bound_in_b(link, SOCK_STREAM, m_port))
    {
        set_receive_timeout(m_listener.fd, 20s);
        m_thread = std::thread(
            [this]
            {
                // The accepted socket is in B, like its listener, whichever thread holds it.
                const socket_t s(::accept(m_listener.fd, nullptr, nullptr));
                set_receive_timeout(s.fd, 20s);
                set_option(s.fd, IPPROTO_TCP, TCP_NODELAY, 1);
                std::vector<char> sink(256 * 1024);
                uint32_t size = 0;
                while (receive_all(s.fd, reinterpret_cast<char*>(&size), sizeof size))
                {
                    for (size_t left = size; left > 0;)
                    {
                        const size_t chunk = std::min(left, sink.size());
                        if (!receive_all(s.fd, sink.data(), chunk))
                            return;
                        left -= chunk;
                    }
                    if (!send_all(s.fd, "!", 1))
                        return;
                }
            });
    }
    ~tcp_peer_t()
    {
        m_client = socket_t(); // ends the peer's loop
        m_thread.join();
    }

    bool connect()
    {
        m_client = connected_to_b(SOCK_STREAM, m_port);
        set_option(m_client.fd, IPPROTO_TCP, TCP_NODELAY, 1);
        return m_client.fd >= 0;
    }

    // The time from the first byte sent until the answer came; negative when it did not.
    std::chrono::duration<double> request(uint32_t size)
    {
        std::vector<char> data(size + sizeof size, 'x');
        std::memcpy(data.data(), &size, sizeof size);
        const auto start = clock_type::now();
        char answer = 0;
        if (!send_all(m_client.fd, data.data(), data.size()) || !receive_all(m_client.fd, &answer, 1))
            return std::chrono::duration<double>(-1);
        return clock_type::now() - start;
    }

private:
    uint16_t m_port = 0;
    socket_t m_listener, m_client;
    std::thread m_thread;
};

// UDP datagrams from A to a socket in B, each a sequence number and padding.
class datagrams_t
{
public:
    explicit datagrams_t(const shaped_link_t& link)
    {
        uint16_t port = 0;
        m_receiver = bound_in_b(link, SOCK_DGRAM, port);
        set_option(m_receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, 4 * 1024 * 1024);
        set_option(m_receiver.fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
        set_receive_timeout(m_receiver.fd, 300ms);
        m_sender = connected_to_b(SOCK_DGRAM, port);
    }

    bool ok() const { return m_receiver.fd >= 0 && m_sender.fd >= 0; }

    // Sends `count` datagrams whose IP packets are `packet_bytes` long, numbered from `first`.
    void send(int first, int count, size_t packet_bytes = 100)
    {
        std::vector<char> payload(packet_bytes - 28); // IPv4 and UDP headers
        for (int i = first; i < first + count; ++i)
        {
            std::memcpy(payload.data(), &i, sizeof i);
            ::send(m_sender.fd, payload.data(), payload.size(), 0);
        }
    }

    struct arrival_t
    {
        int number;
        timespec at; // the kernel's receive time, CLOCK_REALTIME
    };

    // What arrives until `expected` have come or nothing has for 300 ms.
    std::vector<arrival_t> receive(size_t expected = SIZE_MAX)
    {
        std::vector<arrival_t> arrivals;
        std::vector<char> data(2048);
        alignas(cmsghdr) char control[256];
        while (arrivals.size() < expected)
        {
            iovec io{data.data(), data.size()};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(m_receiver.fd, &message, 0) < ssize_t(sizeof(int)))
                return arrivals;
            arrival_t arrival{};
            std::memcpy(&arrival.number, data.data(), sizeof arrival.number);
            for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    std::memcpy(&arrival.at, CMSG_DATA(c), sizeof arrival.at);
            arrivals.push_back(arrival);
        }
        return arrivals;
    }

    std::vector<int> received_numbers(size_t expected = SIZE_MAX)
    {
        std::vector<int> numbers;
        for (const auto& arrival : receive(expected))
            numbers.push_back(arrival.number);
        return numbers;
    }

private:
    socket_t m_receiver, m_sender;
};

double seconds_between(const timespec& from, const timespec& to)
{
    return double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) * 1e-9;
}

class shaped_link_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto reason = shaped_link_t::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
};
} // namespace

TEST_F(shaped_link_test, tcp_takes_the_delay_each_way_and_the_rate_in_bulk)
{
    shaped_link_t::shaping_t shaping;
    shaping.a_to_b.rate_bps = 4'000'000;
    shaping.delay = 40ms;
    shaped_link_t link(shaping);
    tcp_peer_t peer(link);
    ASSERT_TRUE(peer.connect());

    auto round_trip = peer.request(0);
    for (int i = 0; i < 4; ++i)
        round_trip = std::min(round_trip, peer.request(0));
    EXPECT_GE(round_trip.count(), 0.075);
    EXPECT_LE(round_trip.count(), 0.200);

    const uint32_t bulk = 1024 * 1024;
    const auto elapsed = peer.request(bulk);
    ASSERT_GT(elapsed.count(), 0) << "the transfer did not complete";
    const double at_rate = bulk * 8.0 / double(shaping.a_to_b.rate_bps);
    EXPECT_GE(at_rate / elapsed.count(), 0.6) << elapsed.count() << " s for " << at_rate << " s at the rate";
    EXPECT_LE(at_rate / elapsed.count(), 1.1) << elapsed.count() << " s for " << at_rate << " s at the rate";
    EXPECT_GE(link.a_to_b().bytes, bulk);
    EXPECT_EQ(link.a_to_b().dropped_loss, 0u);
    std::cout << "round trip " << round_trip.count() * 1000 << " ms, 1 MiB in " << elapsed.count() << " s ("
              << at_rate / elapsed.count() << " of the rate); A to B " << link.a_to_b().packets << " packets, "
              << link.a_to_b().dropped_queue_full << " dropped at the queue\n";
}

TEST_F(shaped_link_test, tcp_completes_through_loss_by_retransmitting)
{
    shaped_link_t::shaping_t shaping;
    shaping.a_to_b.rate_bps = 4'000'000;
    shaping.a_to_b.loss = 0.01;
    shaping.seed = 3; // its draws hit six of the transfer's first 300 packets
    shaping.delay = 40ms;
    shaped_link_t link(shaping);
    tcp_peer_t peer(link);
    ASSERT_TRUE(peer.connect());

    const uint32_t bulk = 512 * 1024;
    const auto elapsed = peer.request(bulk);
    EXPECT_GT(elapsed.count(), 0) << "the transfer did not complete";
    EXPECT_GT(link.a_to_b().dropped_loss, 0u);
    std::cout << "512 KiB in " << elapsed.count() << " s; A to B " << link.a_to_b().packets << " packets, "
              << link.a_to_b().dropped_loss << " lost\n";
}

// A burst larger than the bottleneck's queue: the queue's worth passes, one serialisation time
// apart after the delay, and the rest is dropped at its tail.
TEST_F(shaped_link_test, a_burst_is_cut_at_the_queue_limit_and_leaves_at_the_rate)
{
    shaped_link_t::shaping_t shaping;
    shaping.a_to_b.rate_bps = 1'000'000; // 8 ms for each 1000-byte packet
    shaping.a_to_b.queue_limit_bytes = 10'000;
    shaping.delay = 20ms;
    shaped_link_t link(shaping);
    datagrams_t datagrams(link);
    ASSERT_TRUE(datagrams.ok());

    timespec sent{};
    clock_gettime(CLOCK_REALTIME, &sent);
    datagrams.send(0, 30, 1000);
    const auto arrivals = datagrams.receive();

    // All 30 come within the first packet's 8 ms unless the machine stalls the sender. (What a
    // previous test left closing may cross the link too, so the counters may hold a bit more.)
    ASSERT_GE(arrivals.size(), 10u);
    EXPECT_LE(arrivals.size(), 15u);
    EXPECT_GE(link.a_to_b().dropped_queue_full, 30 - arrivals.size());
    EXPECT_EQ(link.a_to_b().dropped_loss, 0u);
    // Packet i leaves the bottleneck (i + 1) * 8 ms after the burst came, then takes the delay; a
    // loaded machine may make it later, never earlier.
    for (size_t i = 0; i < arrivals.size(); ++i)
    {
        EXPECT_EQ(arrivals[i].number, int(i)) << "the head of the burst, in order";
        EXPECT_GE(seconds_between(sent, arrivals[i].at), 0.028 + 0.008 * double(i) - 0.0005) << "packet " << i;
    }
    EXPECT_LE(seconds_between(sent, arrivals.back().at), 0.028 + 0.008 * double(arrivals.size() - 1) + 0.1);
}

TEST_F(shaped_link_test, loss_draws_repeat_with_the_seed)
{
    shaped_link_t::shaping_t shaping;
    shaping.a_to_b.loss = 0.3;
    shaping.seed = 7;
    std::vector<int> first, again;
    {
        shaped_link_t link(shaping);
        datagrams_t datagrams(link);
        ASSERT_TRUE(datagrams.ok());
        datagrams.send(0, 200);
        first = datagrams.received_numbers();
        EXPECT_EQ(link.a_to_b().dropped_loss, 200 - first.size());
    }
    EXPECT_GT(first.size(), 110u);
    EXPECT_LT(first.size(), 170u);

    // A later link of the process, on the same namespaces.
    shaped_link_t link(shaping);
    datagrams_t datagrams(link);
    ASSERT_TRUE(datagrams.ok());
    datagrams.send(0, 200);
    again = datagrams.received_numbers();
    EXPECT_EQ(again, first);

    shaping.seed = 8;
    link.set_shaping(shaping);
    datagrams.send(0, 200);
    EXPECT_NE(datagrams.received_numbers(), first);
}

TEST_F(shaped_link_test, packets_keep_their_order_when_the_delay_shortens)
{
    shaped_link_t::shaping_t shaping;
    shaping.delay = 100ms;
    shaped_link_t link(shaping);
    datagrams_t datagrams(link);
    ASSERT_TRUE(datagrams.ok());

    datagrams.send(0, 5);
    std::this_thread::sleep_for(10ms); // read by the forwarder under the long delay
    shaping.delay = 0ms;
    link.set_shaping(shaping);
    datagrams.send(5, 5);
    EXPECT_EQ(datagrams.received_numbers(10), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The fake relay in B, reached over the link by its address with a certificate naming it.
TEST_F(shaped_link_test, a_tls_client_reaches_the_relay_by_its_address)
{
    shaped_link_t::shaping_t shaping;
    shaping.a_to_b.rate_bps = 4'000'000;
    shaping.delay = 40ms;
    shaped_link_t link(shaping);
    test_ca_t ca;
    std::unique_ptr<fake_relay_t> relay;
    link.run_in_b(
        [&]
        {
            fake_relay_t::options_t options;
            options.certificate = ca.issue({"localhost"}, {shaped_link_t::address_b()});
            options.listen_address = shaped_link_t::address_b();
            relay = std::make_unique<fake_relay_t>(options);
        });
    EXPECT_EQ(relay->host(), shaped_link_t::address_b() + ":" + std::to_string(relay->port()));

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(shaped_link_t::address_b()));
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    const auto start = clock_type::now();
    stream.next_layer().connect(
        asio::ip::tcp::endpoint(asio::ip::make_address_v4(shaped_link_t::address_b()), relay->port()));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream,
                asio::buffer(std::string(
                    "GET /connections/p2s/session/output HTTP/1.1\r\nHost: " + relay->host() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer test-token\r\n\r\n")));
    asio::streambuf in;
    asio::read_until(stream, in, "\r\n\r\n");
    const auto elapsed = clock_type::now() - start;
    const std::string reply(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    EXPECT_GE(elapsed, 3 * 2 * shaping.delay) << "a round trip each for TCP, TLS and the upgrade";
    EXPECT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.open_connections() == 1; }));
}
