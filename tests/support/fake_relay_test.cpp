// The fake relay itself, where a fault of it would show as a fault of the client under test:
// a message meant for every open transmitter connection reaches each of them, also while
// other connections are still closing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "tests/support/fake_relay.h"
#include "tests/support/test_ca.h"

namespace
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A bare WebSocket client on TLS: it says exactly what a test wants and no more, so it can
// leave a connection half closed (its close frame sent and answered, its TLS session and
// socket kept), as a client that went away without shutting its socket does.
class bare_client_t
{
public:
    bare_client_t(const test_ca_t& ca, uint16_t port, const std::string& resource) : tls(asio::ssl::context::tls_client)
    {
        tls.add_certificate_authority(asio::buffer(ca.cert_pem()));
        tls.set_verify_mode(asio::ssl::verify_peer);
        stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, tls);
        stream->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        stream->handshake(asio::ssl::stream_base::client);
        const std::string request = "GET " + resource +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Authorization: Bearer test-token\r\n\r\n";
        asio::write(*stream, asio::buffer(request));
        const size_t head = asio::read_until(*stream, in, "\r\n\r\n");
        const std::string reply(asio::buffers_begin(in.data()),
                                asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(head));
        in.consume(head);
        upgraded = reply.rfind("HTTP/1.1 101", 0) == 0;
    }

    /// A close frame (1000), masked as a client's frames are.
    void send_close()
    {
        const std::array<uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
        const std::array<uint8_t, 8> frame{
            0x88, 0x82, mask[0], mask[1], mask[2], mask[3], uint8_t(0x03 ^ mask[0]), uint8_t(0xe8 ^ mask[1])};
        asio::write(*stream, asio::buffer(frame));
    }

    /// The next frame's opcode and payload; false when none came within `timeout`.
    bool read_frame(int& opcode, std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::array<uint8_t, 2> head{};
        if (!read_exactly(head.data(), head.size(), timeout))
            return false;
        opcode = head[0] & 0x0f;
        uint64_t size = head[1] & 0x7f;
        if (size >= 126)
        {
            std::array<uint8_t, 8> extended{};
            const size_t bytes = size == 126 ? 2 : 8;
            if (!read_exactly(extended.data(), bytes, timeout))
                return false;
            size = 0;
            for (size_t i = 0; i < bytes; ++i)
                size = (size << 8) | extended[i];
        }
        payload.assign(size_t(size), '\0');
        return size == 0 || read_exactly(reinterpret_cast<uint8_t*>(&payload[0]), payload.size(), timeout);
    }

    bool upgraded = false;

private:
    bool read_exactly(uint8_t* out, size_t size, std::chrono::milliseconds timeout)
    {
        bool done = false;
        boost::system::error_code error;
        const size_t buffered = std::min(size, in.size());
        asio::buffer_copy(asio::buffer(out, buffered), in.data());
        in.consume(buffered);
        if (buffered == size)
            return true;
        asio::async_read(*stream, asio::buffer(out + buffered, size - buffered),
                         [&](const boost::system::error_code& ec, size_t)
                         {
                             error = ec;
                             done = true;
                         });
        io.restart();
        io.run_for(timeout);
        if (!done)
        {
            stream->next_layer().cancel();
            io.restart();
            io.run();
        }
        return done && !error;
    }

    asio::io_context io;
    asio::ssl::context tls;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    asio::streambuf in;
};

TEST(fake_relay, AMessageReachesEveryOpenTransmitterWhileOthersAreStillClosing)
{
    test_ca_t ca;
    fake_relay_t relay{{ca.issue()}};

    // Open and closing connections interleaved, so that whatever order the relay keeps them
    // in, a closing one comes before an open one.
    std::vector<std::unique_ptr<bare_client_t>> open, closing;
    for (int i = 0; i < 4; ++i)
        for (auto* group : {&open, &closing})
        {
            group->push_back(std::make_unique<bare_client_t>(
                ca, relay.port(), "/connections/p2s/session/output-" + std::to_string(open.size() + closing.size())));
            ASSERT_TRUE(group->back()->upgraded);
        }
    ASSERT_TRUE(relay.wait_until([](const fake_relay_t& r) { return r.open_connections() == 8; }));

    // Closed at the WebSocket level, their sockets not shut: the relay waits a moment for
    // the TLS goodbye that never comes.
    for (auto& client : closing)
        client->send_close();
    for (auto& client : closing)
    {
        int opcode = 0;
        std::string payload;
        ASSERT_TRUE(client->read_frame(opcode, payload));
        ASSERT_EQ(opcode, 0x8) << "the relay's answering close frame";
    }

    const std::string text = R"({"message_type":"s2a_chat_new_user","user_web_id":"u1"})";
    relay.send_text(text);
    for (size_t i = 0; i < open.size(); ++i)
    {
        int opcode = 0;
        std::string payload;
        ASSERT_TRUE(open[i]->read_frame(opcode, payload)) << "open connection " << i;
        EXPECT_EQ(opcode, 0x1);
        EXPECT_EQ(payload, text);
    }
}
} // namespace
