// ws_client_t against the loopback fake relay (and the fake coordinator for token
// refreshes): connection request, opening sequence, format commit, reconnection, failures,
// token refresh, TLS checks and destruction.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_request.h"
#include "common/logger.h"
#include "common/wire_constants.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/transmitter/client/ws_client_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace
{

json first_of_type(const std::vector<fake_relay_frame_t>& frames, int connection, const std::string& type)
{
    for (const auto& frame : frames)
    {
        if (frame.connection != connection || frame.binary)
            continue;
        json message = json::parse(frame.payload);
        if (message.value("message_type", std::string()) == type)
            return message;
    }
    return nullptr;
}

shared::audio_format make_format(int codec, int bit_depth, double rate)
{
    shared::audio_format format;
    format.sample_rate = rate;
    format.bit_depth = bit_depth;
    format.is_float = true;
    format.num_channels = 2;
    format.codec = codec;
    format.bitrate = codec == 3 ? 64000 : rate * bit_depth * 2;
    format.channel_mask = 3;
    return format;
}

} // namespace

TEST(ws_client_request, url_and_headers_follow_the_protocol_order)
{
    con_info_t con;
    con.proto = "wss";
    con.host = "relay.example:8443";
    con.ws_root = "connections/p2s/";
    EXPECT_EQ(ws_client_url(con, "S1", "O2"), "wss://relay.example:8443/connections/p2s/S1/O2");

    const ws_client_header_list_t expected = {{"Authorization", "Bearer tok"},
                                              {"QV-Plugin-Version", "648"},
                                              {"QV-Machine-Id", "0123456789ab"},
                                              {"QV-Pid", std::to_string(::getpid())},
                                              {"QV-Can-Video", "1"}};
    EXPECT_EQ(ws_client_headers("tok", "0123456789ab"), expected);
}

TEST_F(ws_client_test, without_an_access_token_nothing_is_attempted)
{
    owner.locked([&] { return owner.con.access_token.clear(), 0; });
    {
        auto client = start_client();
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(client->connected.load());
    }
    EXPECT_EQ(owner.count("session_id"), 0u);
    EXPECT_TRUE(relay->handshakes().empty());
}

// Every value of the request comes from outside (host state, coordinator reply): none may
// add a header line or move the request to another path. A refused request is never queued,
// so the owner never hears of a session id.
TEST_F(ws_client_test, values_that_could_change_the_request_are_refused)
{
    const struct
    {
        const char* name;
        std::function<void(fake_ws_owner_t&)> change;
        bool refused;
    } cases[] = {
        {"plain values", [](fake_ws_owner_t&) {}, false},
        {"relay-style output id", [](fake_ws_owner_t& o) { o.out.id = "Out_2-b"; }, false},
        {"output id with CR LF", [](fake_ws_owner_t& o) { o.out.id = "0ab\r\nX-Injected: 1"; }, true},
        {"output id climbing up", [](fake_ws_owner_t& o) { o.out.id = "../../admin"; }, true},
        {"output id with a query", [](fake_ws_owner_t& o) { o.out.id = "0ab?x=1"; }, true},
        {"output id with a fragment", [](fake_ws_owner_t& o) { o.out.id = "0ab#x"; }, true},
        {"output id with a slash", [](fake_ws_owner_t& o) { o.out.id = "0ab/cd"; }, true},
        {"empty output id", [](fake_ws_owner_t& o) { o.out.id.clear(); }, true},
        {"token with CR LF", [](fake_ws_owner_t& o) { o.con.access_token = "tok\r\nX-Injected: 1"; }, true},
        {"token with a tab", [](fake_ws_owner_t& o) { o.con.access_token = "tok\tx"; }, true},
        {"ws root with LF", [](fake_ws_owner_t& o) { o.con.ws_root = "connections/p2s/\nX-Injected: 1/"; }, true},
        {"ws root with DEL", [](fake_ws_owner_t& o) { o.con.ws_root = "connections/\x7f/"; }, true},
        {"ws root climbing up", [](fake_ws_owner_t& o) { o.con.ws_root = "../../p2s/other/"; }, true},
        {"host with CR", [](fake_ws_owner_t& o) { o.con.host += "\r"; }, true},
        {"host naming another server", [](fake_ws_owner_t& o) { o.con.host = "evil.example@" + o.con.host; }, true},
        {"proto naming another server", [](fake_ws_owner_t& o) { o.con.proto = "wss://evil.example/?"; }, true},
        {"session id with NUL", [](fake_ws_owner_t& o) { o.sess_id = std::string("S\0x", 3); }, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake_ws_owner_t owner_copy;
        owner_copy.locked(
            [&]
            {
                owner_copy.con = owner.locked([&] { return owner.con; });
                c.change(owner_copy);
                return 0;
            });
        // No event loop: a request that passes is only queued, never sent.
        auto client = std::make_shared<ws_client_t>(config, &owner_copy, options);
        client->start_connection();
        EXPECT_EQ(owner_copy.count("auth_message_received n2a_session_id"), c.refused ? 0u : 1u);
    }
}

TEST_F(ws_client_test, connects_and_sends_the_opening_sequence_in_order)
{
    owner.password.enc_pwd = "proof";
    owner.chat_auth.second = true;
    owner.recorder_disabled = true;
    owner.sending_enabled = false;

    auto client = std::make_shared<ws_client_t>(config, &owner, options);
    // Committed before the loop runs, so certainly while disconnected: stored, not sent.
    client->send_format_info(make_format(0, 16, 44100), {});
    EXPECT_TRUE(client->format_pending.load());
    EXPECT_EQ(owner.count("audio_format_sent 44100"), 0u);

    client->start_connection();
    client->start_transmission_thread();
    ASSERT_TRUE(wait_connected(client));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 9; }));

    const auto handshakes = relay->handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].resource, "/connections/p2s/S/O");
    EXPECT_EQ(handshakes[0].header("Authorization"), "Bearer test-token");
    EXPECT_EQ(handshakes[0].header("QV-Plugin-Version"), "648");
    EXPECT_EQ(handshakes[0].header("QV-Machine-Id"), "0123456789ab");
    EXPECT_EQ(handshakes[0].header("QV-Pid"), std::to_string(::getpid()));
    EXPECT_EQ(handshakes[0].header("QV-Can-Video"), "1");
    EXPECT_EQ(relay->server_names(), std::vector<std::string>{"127.0.0.1"});

    const auto frames = relay->frames();
    const std::vector<std::string> expected = {"p2s_output",
                                               "p2s_audio_format",
                                               "p2s_transport",
                                               "p2s_session_name",
                                               "p2s_latency",
                                               "p2s_set_password",
                                               "p2s_chat_request_authorization",
                                               "p2s_disable_remote_recorder",
                                               "p2s_mute"};
    EXPECT_EQ(types_of(frames, 0), expected);
    EXPECT_EQ(first_of_type(frames, 0, "p2s_output")["output"]["flags"], "0x1");
    EXPECT_EQ(first_of_type(frames, 0, "p2s_audio_format")["sample_rate"], 44100.0);
    EXPECT_EQ(first_of_type(frames, 0, "p2s_chat_request_authorization"),
              json({{"message_type", "p2s_chat_request_authorization"},
                    {"request_authorization", true},
                    {"user_initiated", false}}));
    EXPECT_EQ(first_of_type(frames, 0, "p2s_disable_remote_recorder")["value"], true);
    EXPECT_EQ(first_of_type(frames, 0, "p2s_mute")["is_muted"], true);
    EXPECT_EQ(first_of_type(frames, 0, "p2s_set_password")["enc_pwd"], "proof");
    // The pretty messages carry the indented form on the wire.
    EXPECT_NE(relay->texts()[2].find("\n    \"is_transport_started\""), std::string::npos);

    EXPECT_TRUE(client->format_sent.load());
    EXPECT_FALSE(client->format_pending.load());
    EXPECT_EQ(owner.count("audio_format_sent 44100"), 1u);
    EXPECT_EQ(owner.count("auth_message_received n2a_session_id"), 1u);
    EXPECT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 1; }));

    // Retiring the client closes the connection cleanly and tells the owner nothing more.
    client->stop_event_loop();
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }));
    EXPECT_EQ(relay->handshakes()[0].close_code, 1000);
    EXPECT_EQ(relay->handshakes()[0].close_reason, "ws_client_t destroyed");
    std::this_thread::sleep_for(options.reconnect_delay * 3);
    client.reset();
    EXPECT_EQ(owner.count("connection_status_changed"), 1u);
    EXPECT_EQ(relay->handshakes().size(), 1u);
}

TEST_F(ws_client_test, relay_messages_reach_the_owner_and_replies_go_back)
{
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 7; }));
    const size_t opening = relay->texts().size();

    relay->send_text(R"({"message_type":"s2p_latency","latency":2.0})");
    relay->send_text(R"({"message_type":"s2p_measure_latency","sec":5,"nsec":7})");
    relay->send_text("not json at all");
    relay->send_text(R"({"message_type":"b2s_transport","command":"toggle_transport_start"})");
    ASSERT_TRUE(relay->wait_until([&](const fake_relay_t& r) { return r.texts().size() >= opening + 2; }));
    EXPECT_TRUE(owner.wait_for([&] { return owner.count("s2p_latency 2") == 1; }));

    const auto frames = relay->frames();
    const json reply = first_of_type(frames, 0, "p2s_measure_latency");
    EXPECT_EQ(reply["sec"], 5);
    EXPECT_EQ(reply["nsec"], 7);
    EXPECT_EQ(first_of_type(frames, 0, "p2s_transport").is_null(), false);
    // The connection survived the bad frame.
    EXPECT_TRUE(client->connected.load());
    EXPECT_EQ(relay->open_connections(), 1u);
}

// A relay message is parsed on the thread that sends every instance's audio: one larger
// than the protocol needs closes the connection (1009, with a logged reason) instead of
// being buffered and parsed; one at the limit is still handled.
TEST_F(ws_client_test, relay_messages_over_the_size_limit_close_the_connection)
{
    // A folder of its own: the same test also runs in the thread-checking build, maybe at the
    // same time.
    std::string folder = testing::TempDir() + "ws_client_message_limit_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string log_path = folder + "/log.txt";
    lgr_init_t log;
    log.file_path = log_path;
    log.log_startup_line = false;
    lgr_init(log);
    options.reconnect_delay = 30s; // the closed connection stays closed while the test looks
    const size_t limit = size_t(shared::c_max_relay_message_bytes);
    const struct
    {
        const char* name;
        size_t size;
        bool kept;
    } cases[] = {{"at the limit", limit, true}, {"one byte over", limit + 1, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue()});
        point_owner_at(relay->host());
        owner.clear();
        auto client = start_client();
        ASSERT_TRUE(wait_connected(client));

        // An "s2p_latency" padded to the size under test.
        const std::string head = R"({"message_type":"s2p_latency","latency":3.0,"pad":")";
        const std::string tail = R"("})";
        relay->send_text(head + std::string(c.size - head.size() - tail.size(), 'x') + tail);
        relay->send_text(R"({"message_type":"s2p_latency","latency":4.0})");
        if (c.kept)
        {
            ASSERT_TRUE(owner.wait_for([&] { return owner.count("s2p_latency 4") == 1; }));
            EXPECT_EQ(owner.count("s2p_latency 3"), 1u);
            EXPECT_TRUE(client->connected.load());
            EXPECT_EQ(relay->open_connections(), 1u);
            continue;
        }
        ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }));
        EXPECT_EQ(relay->handshakes()[0].close_code, 1009);
        EXPECT_TRUE(owner.wait_for([&] { return !client->connected.load(); }));
        EXPECT_EQ(owner.count("s2p_latency 3"), 0u);
        EXPECT_EQ(owner.count("s2p_latency 4"), 0u);
        client.reset();
        lgr_flush();
        std::ifstream in(log_path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("the relay sent a message over 1048576 bytes: connection closed"), std::string::npos)
            << text;
    }
    lgr_init(lgr_init_t{});
    std::remove(log_path.c_str());
    rmdir(folder.c_str());
}

TEST_F(ws_client_test, committed_format_is_announced_again_after_a_reconnect)
{
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));

    // Opus is announced at the rate the encoder produces.
    client->send_format_info(make_format(3, 0, 44100), {});
    EXPECT_EQ(owner.count("audio_format_sent 48000"), 1u);
    EXPECT_TRUE(client->format_sent.load());
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r)
                                  { return !first_of_type(r.frames(), 0, "p2s_audio_format").is_null(); }));
    EXPECT_EQ(first_of_type(relay->frames(), 0, "p2s_audio_format")["sample_rate"], 48000.0);

    relay->close_transmitters(1001, "maintenance");
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return types_of(r.frames(), 1).size() >= 3; }));
    const auto types = types_of(relay->frames(), 1);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"p2s_output", "p2s_audio_format", "p2s_transport"}));
    EXPECT_EQ(first_of_type(relay->frames(), 1, "p2s_audio_format")["codec"], "opus");
    EXPECT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 3; }));

    // Destruction closes the current connection cleanly.
    client.reset();
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[1].closed; }));
    EXPECT_EQ(relay->handshakes()[1].close_code, 1000);
    EXPECT_EQ(relay->handshakes()[1].close_reason, "ws_client_t destroyed");
}

TEST_F(ws_client_test, a_format_whose_encoder_cannot_be_built_is_not_announced)
{
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    client->send_format_info(make_format(0, 16, 48000), {});
    ASSERT_TRUE(client->format_sent.load());
    ASSERT_NE(client->current_encoder, nullptr);

    shared::audio_format broken = make_format(2, 0, 48000);
    broken.bitrate = 0; // the AAC encoder refuses it
    EXPECT_NO_THROW(client->send_format_info(broken, {}));
    // Audio is held back: raw floats must not go out under the last announcement.
    EXPECT_FALSE(client->format_sent.load());
    EXPECT_EQ(client->current_encoder, nullptr);
    EXPECT_EQ(owner.count("audio_format_sent 48000"), 1u);

    client->send_format_info(make_format(0, 24, 48000), {});
    EXPECT_TRUE(client->format_sent.load());
    ASSERT_TRUE(relay->wait_until(
        [](const fake_relay_t& r)
        {
            size_t n = 0;
            for (const auto& type : types_of(r.frames(), 0))
                n += type == "p2s_audio_format";
            return n == 2;
        }));
}

TEST_F(ws_client_test, three_failures_in_a_row_set_the_error_and_stop_trying)
{
    relay->set_access_token("another-token"); // every attempt is refused with 401
    auto client = start_client();

    ASSERT_TRUE(owner.wait_for([&] { return client->error.load(); }));
    EXPECT_EQ(client->get_error_text(), "Unauthorized");
    EXPECT_EQ(relay->handshakes().size(), 3u);
    std::this_thread::sleep_for(options.reconnect_delay * 4);
    EXPECT_EQ(relay->handshakes().size(), 3u);
    EXPECT_EQ(owner.count("connection_status_changed"), 3u);
    EXPECT_FALSE(client->connected.load());
}

TEST_F(ws_client_test, an_opening_resets_the_failure_count)
{
    relay->set_access_token("another-token");
    auto client = start_client();
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes().size() == 2; }));
    relay->set_access_token("test-token"); // the third attempt opens
    ASSERT_TRUE(wait_connected(client));

    relay->set_access_token("another-token");
    relay->close_transmitters(1001, "maintenance");
    // Three more failures are needed before the client gives up.
    ASSERT_TRUE(owner.wait_for([&] { return client->error.load(); }));
    EXPECT_EQ(relay->handshakes().size(), 6u);
}

TEST_F(ws_client_test, relays_with_untrusted_or_wrong_host_certificates_are_refused)
{
    const test_ca_t stranger("Untrusted CA");
    for (const test_cert_t& certificate : {stranger.issue(), trusted_ca().issue({"other.invalid"}, {})})
    {
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{certificate});
        point_owner_at(relay->host());
        fake_ws_owner_t* counted = &owner;
        owner.clear();

        auto client = start_client();
        ASSERT_TRUE(owner.wait_for([&] { return client->error.load(); }));
        EXPECT_FALSE(client->connected.load());
        EXPECT_TRUE(relay->handshakes().empty()); // never got past TLS
        EXPECT_EQ(relay->server_names().size(), 3u);
        // No HTTP reason and no close frame: the local reason tells what went wrong.
        EXPECT_EQ(client->get_error_text(), "TLS handshake failed");
        EXPECT_EQ(counted->count("connection_status_changed"), 3u);
    }

    // The same client settings connect to a host name the trusted certificate names.
    relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue({"localhost"}, {})});
    point_owner_at(relay->host("localhost"));
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    EXPECT_EQ(relay->server_names().back(), "localhost");
}

TEST_F(ws_client_test, destroying_a_client_that_waits_to_reconnect_returns_promptly)
{
    options.reconnect_delay = 30s;
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));

    relay->stop();
    ASSERT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 2; }));
    EXPECT_TRUE(client->format_pending.load());

    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(owner.count("connection_status_changed"), 2u);
    EXPECT_EQ(owner.count("auth_message_received n2a_session_id"), 1u);
}

// The library writes every message it holds in one go and counts none of them until the
// write completes; behind a relay that does not read, that write may hold most of what was
// sent. Whatever the relay's side has not taken must count as waiting.
TEST_F(ws_client_test, what_a_relay_that_does_not_read_has_not_taken_counts_as_waiting)
{
    relay->set_receive_buffer(16 * 1024);
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    relay->pause();

    // More than the kernel's send buffer grows to (4 MiB by default), so that the write stalls
    // with part of what it took.
    constexpr size_t c_message = 256 * 1024, c_messages = 40;
    // The relay's kernel holds twice the buffer it was given; the rest of the slack covers
    // the frames' headers and what TLS adds.
    constexpr size_t c_peer_takes = 64 * 1024;
    const std::string payload(c_message, 'a');
    const auto hdl = client->current_hdl();
    for (size_t i = 0; i < c_messages; ++i)
        ASSERT_FALSE(client->send_binary(hdl, payload.data(), payload.size()));

    // Once the writes have stopped moving, nothing sent is lost from the count.
    size_t last = 0, waiting = 0;
    for (int stable = 0, i = 0; stable < 5 && i < 200; ++i)
    {
        std::this_thread::sleep_for(20ms);
        waiting = client->buffered_amount(hdl);
        stable = waiting == last ? stable + 1 : 0;
        last = waiting;
    }
    EXPECT_GE(waiting + c_peer_takes, c_message * c_messages);
    // A step of the write may be counted in the library and already in the kernel at once, and
    // the kernel counts what TLS adds; counting a message twice would be far more.
    EXPECT_LE(waiting, c_message * c_messages + 128 * 1024) << "counted once";

    relay->resume();
    EXPECT_TRUE(owner.wait_for([&] { return client->buffered_amount(hdl) == 0; })) << "drained";
}

// The waiting count is read by the sender thread while other threads send (the opening
// sequence on the set-up thread, the windows' messages on the message thread) and the event
// loop writes: every count it reads is one those threads publish, and what was counted in is
// counted out once sent, whatever else (the relay's pings) the connection writes meanwhile.
TEST_F(ws_client_test, the_waiting_count_is_read_while_other_threads_send)
{
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    const auto hdl = client->current_hdl();
    std::atomic<int> senders_done{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t)
        senders.emplace_back(
            [&, t]
            {
                const std::string text(1000 + 100 * t, 'x');
                for (int i = 0; i < 400; ++i)
                {
                    EXPECT_FALSE(client->send_text(hdl, text));
                    if (i % 50 == 0)
                        relay->send_ping("p");
                }
                ++senders_done;
            });
    size_t reads = 0;
    while (senders_done.load() < 2)
    {
        (void)client->buffered_amount(hdl);
        ++reads;
    }
    for (auto& s : senders)
        s.join();
    EXPECT_GT(reads, 0u);
    EXPECT_TRUE(owner.wait_for([&] { return client->buffered_amount(hdl) == 0; })) << "drained";
}

TEST_F(ws_client_test, senders_without_a_connection_report_bad_connection)
{
    auto client = std::make_shared<ws_client_t>(config, &owner, options);
    EXPECT_EQ(client->send_text(client->current_hdl(), "{}").value(), 15);
    client->send_p2s_mute(true);   // guarded: builds and sends nothing
    client->a2s_chat_list_users(); // unguarded: fails and logs
    EXPECT_FALSE(client->connected.load());
}

// ---- Token refresh ------------------------------------------------------------------------

class ws_client_token_test : public ws_client_test
{
protected:
    void SetUp() override
    {
        ws_client_test::SetUp();
        dispatcher = std::make_shared<pumped_dispatcher_t>();
        http_client_t::options_t http_options;
        http_options.dispatcher = dispatcher;
        http_client_t::set_process_client(std::make_shared<http_client_t>(http_options));
        config.login_url = coordinator.base_url() + "/coord/login/";
    }
    void TearDown() override { http_client_t::set_process_client(nullptr); }

    void expire_in(std::int64_t seconds)
    {
        owner.locked([&] { return owner.con.local_token_expires_at = std::time(nullptr) + seconds; });
    }

    fake_coordinator_t coordinator;
    std::shared_ptr<pumped_dispatcher_t> dispatcher;
};

TEST_F(ws_client_token_test, a_ping_close_to_expiry_refreshes_the_token)
{
    coordinator.reply_to("crd_authorize_by_token", fake_http_reply_t::json({{"code", 0},
                                                                            {"access_token", "fresh-token"},
                                                                            {"token_expires_at", 2000000000},
                                                                            {"token_expires_in", 3600}}));
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));

    // Two minutes left: not yet.
    expire_in(121);
    relay->send_ping();
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.pongs() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(coordinator.requests().empty());

    expire_in(100);
    relay->send_ping();
    ASSERT_TRUE(coordinator.wait_for_requests(1));
    const json body = coordinator.requests()[0].json();
    EXPECT_EQ(body,
              json({{"message_type", "crd_authorize_by_token"}, {"access_token", "test-token"}, {"prolong", true}}));
    ASSERT_TRUE(dispatcher->pump_until([&] { return owner.count("update_con_info fresh-token") == 1; }));
    EXPECT_TRUE(client->authorised.load());
    EXPECT_TRUE(client->connected.load());
}

TEST_F(ws_client_token_test, a_refused_refresh_closes_without_reconnecting)
{
    coordinator.reply_to("crd_authorize_by_token", fake_http_reply_t::json({{"code", 4}}));
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));

    expire_in(10);
    relay->send_ping();
    ASSERT_TRUE(coordinator.wait_for_requests(1));
    ASSERT_TRUE(dispatcher->pump_until([&] { return !client->authorised.load(); }));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }));
    EXPECT_EQ(relay->handshakes()[0].close_code, 1000);
    EXPECT_EQ(relay->handshakes()[0].close_reason, "no auth, closing");
    EXPECT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 2; }));

    std::this_thread::sleep_for(options.reconnect_delay * 4);
    EXPECT_EQ(relay->handshakes().size(), 1u);
    EXPECT_FALSE(client->connected.load());
    EXPECT_EQ(owner.count("update_con_info test-token"), 0u);
}
