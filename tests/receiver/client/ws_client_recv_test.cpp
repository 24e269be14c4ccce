// ws_client_recv_t against the loopback fake coordinator (discovery) and fake relay:
// connection request, discovery guard and retries, reconnection, TLS refusals, message
// handling and the audio handed to the host.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"
#include "tests/receiver/codec/decoder_test_util.h"
#include "tests/support/held_resolver.h"
#include "tests/support/silent_listener.h"
#include "tests/support/thread_names.h"
#include "transmitter/codec/encoder.h"

using namespace std::chrono_literals;
using nlohmann::json;
using sonvia::test::threads_named;

using namespace rc_client_test;

TEST_F(ws_client_recv_test, discovery_and_connection_request)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options());

    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1 && (client->state_bits.load() & rc_state_open); }));
    const auto requests = coordinator->requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/coord/login/");
    EXPECT_EQ(requests[0].json(), coord_recv_t::find_agent_request(coord_recv_t::client_e::receiver, "S1"));

    const auto handshake = relay.handshakes().at(0);
    EXPECT_EQ(handshake.resource, "/connections/b2s/S1/O1/");
    EXPECT_TRUE(handshake.receiver);
    EXPECT_EQ(handshake.header("QV-Plugin-Version"), "648");
    EXPECT_EQ(handshake.header("QV-Machine-Id"), "0123456789ab");
    EXPECT_EQ(handshake.header("QV-Pid"), std::to_string(::getpid()));
    EXPECT_EQ(handshake.header("QV-Login-Tracker"), "trk-1");
    EXPECT_EQ(handshake.header("QV-Can-Video"), "");
    EXPECT_EQ(handshake.header("Authorization"), "");
    EXPECT_EQ(relay.server_names().at(0), "127.0.0.1");

    ASSERT_TRUE(relay.wait_until([](const fake_relay_t& r) { return !r.texts().empty(); }));
    const json telemetry = json::parse(relay.texts().at(0));
    EXPECT_EQ(telemetry["message_type"], "b2s_telemetry");
    EXPECT_EQ(telemetry["login_tracker"], "trk-1");
    EXPECT_EQ(telemetry["telemetry"]["os_kind"], "linux");

    // The client keeps the connection alive.
    EXPECT_TRUE(relay.wait_until([](const fake_relay_t& r) { return r.pings() >= 1; }, 3s));
}

// The relay's name goes to the bundle's lookup service, not to a resolver thread of the
// client's (which would carry the network thread's name): a client whose lookup never comes
// back (name servers out of reach) is destroyed at once, and the lookup is given up.
TEST_F(ws_client_recv_test, a_relay_name_lookup_that_never_returns_holds_up_no_removal)
{
    sonvia::test::held_resolver_scope_t held;
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent",
                          fake_http_reply_t::json({{"http_status", 200}, {"host", relay.host("localhost")}}));
    make_client(client_options());
    ASSERT_TRUE(pump_until([&] { return held.resolver->pending() == 1; }));
    EXPECT_EQ(threads_named("sv-rc-ws-net"), 1);
    EXPECT_EQ(threads_named("sv-lookup"), 1);

    const auto started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(held.resolver->abandoned_count(), 1);
    EXPECT_EQ(threads_named("sv-lookup"), 0);
    EXPECT_TRUE(relay.handshakes().empty());
}

TEST_F(ws_client_recv_test, only_the_latest_discovery_reaches_the_client)
{
    fake_relay_t relay(relay_options());
    int asked = 0;
    std::mutex asked_mx;
    coordinator->set_handler(
        [&](const fake_http_request_t&) -> std::optional<fake_http_reply_t>
        {
            std::lock_guard<std::mutex> lock(asked_mx);
            // The first answer names a relay that does not exist.
            json reply = ++asked == 1 ? json{{"http_status", 200}, {"host", "127.0.0.1:1"}, {"tracker", "first"}}
                                      : agent_reply(relay, "second");
            return fake_http_reply_t::json(reply);
        });
    ws_client_recv_t::session_t session{coordinator->base_url(), "S1", "O1", "O1"};
    client = std::make_shared<ws_client_recv_t>(7, config, &owner, session, client_options());
    client->start_connection();
    client->start_connection();
    client->start_network_thread();
    ASSERT_TRUE(coordinator->wait_for_requests(2));
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    EXPECT_EQ(client->discovery().tracker, "second");
    for (const auto& handshake : relay.handshakes())
        EXPECT_EQ(handshake.header("QV-Login-Tracker"), "second");

    // A client destroyed while its discovery is in flight ignores the reply.
    client->start_connection();
    ASSERT_TRUE(coordinator->wait_for_requests(3));
    client.reset();
    std::this_thread::sleep_for(100ms);
    dispatcher->run_pending();
}

TEST_F(ws_client_recv_test, waiting_for_transmitter_then_connects)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json({{"http_status", 404}}));
    make_client(client_options());

    ASSERT_TRUE(pump_until([&] { return coordinator->requests().size() >= 3; }));
    EXPECT_TRUE(client->discovery().waiting);
    EXPECT_EQ(client->discovery().error_text, "Waiting for Transmitter");
    EXPECT_GE(owner.status(), 2);
    EXPECT_EQ(relay.handshakes().size(), 0u);

    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    ASSERT_TRUE(pump_until([&] { return client->state_bits.load() & rc_state_open; }));
    // Once open, the retries stop (a request already on its way may still land).
    pump_until([] { return false; }, 400ms);
    const size_t asked = coordinator->requests().size();
    pump_until([] { return false; }, 800ms);
    EXPECT_EQ(coordinator->requests().size(), asked);
}

// An owner that must not wait for the relay begins the close and destroys the client once
// the loop is done: an open connection closes normally first; one still being made, or none
// at all, ends the loop at once. Destroying waits for no handshake then, nor for a connection
// still being made when the destructor closes by itself.
TEST_F(ws_client_recv_test, closing_waits_only_for_an_open_connection_handshake)
{
    fake_relay_t relay(relay_options());
    silent_listener_t silent;
    struct case_t
    {
        const char* what;
        json agent; // the discovery reply
        std::function<bool()> reached;
        bool begin_close;
    };
    const case_t cases[] = {
        {"open", agent_reply(relay), [&] { return (client->state_bits.load() & rc_state_open) != 0; }, true},
        {"connecting to a relay that never answers",
         {{"http_status", 200}, {"host", silent.host()}, {"tracker", "t"}},
         [&] { return silent.has_connection(); },
         true},
        {"waiting for a transmitter", {{"http_status", 404}}, [&] { return client->discovery().waiting; }, true},
        {"connecting, destroyed at once",
         {{"http_status", 200}, {"host", silent.host()}, {"tracker", "t"}},
         [&] { return silent.has_connection(); },
         false},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        coordinator->reply_to("find_agent", fake_http_reply_t::json(c.agent));
        auto options = client_options();
        options.close_grace = 5s; // longer than any bound here
        make_client(options);
        ASSERT_TRUE(pump_until(c.reached));
        if (c.begin_close)
        {
            client->begin_close();
            EXPECT_TRUE(pump_until([&] { return client->close_done(); }, 1s));
        }
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    ASSERT_TRUE(relay.wait_until([](const fake_relay_t& r) { return r.handshakes().at(0).closed; }, 1s));
    const auto handshakes = relay.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].close_code, 1000);
    EXPECT_EQ(handshakes[0].close_reason, "ws_client_recv_t destroyed");
}

TEST_F(ws_client_recv_test, reconnects_after_server_close)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options());
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    relay.send_text_to_receivers(pcm_format(2, 48000, 0.2).dump());
    relay.send_text_to_receivers(outputs_message().dump());
    relay.send_text_to_receivers(R"({"message_type":"s2b_limit_connections_reached"})");
    ASSERT_TRUE(pump_until([&] { return connected() && (client->state_bits.load() & rc_state_listener_limit); }));
    ASSERT_TRUE(client->decoder());

    const size_t asked = coordinator->requests().size();
    relay.close_receivers(1001, "bye");
    ASSERT_TRUE(pump_until([&] { return !(client->state_bits.load() & rc_state_open); }));
    EXPECT_EQ(client->state_bits.load() & rc_state_connection_bits, 0u);
    EXPECT_TRUE(client->state_bits.load() & rc_state_listener_limit);
    EXPECT_FALSE(client->decoder());

    // A fresh discovery, then a new connection (which clears the listener-limit bit).
    ASSERT_TRUE(
        pump_until([&] { return relay.handshakes().size() == 2 && (client->state_bits.load() & rc_state_open); }));
    EXPECT_GT(coordinator->requests().size(), asked);
    EXPECT_FALSE(client->state_bits.load() & rc_state_listener_limit);
}

TEST_F(ws_client_recv_test, untrusted_or_misnamed_relay_is_refused)
{
    const test_ca_t stranger("Stranger CA");
    const std::vector<test_cert_t> certificates = {stranger.issue(), trusted_ca().issue({"other.invalid"}, {})};
    for (const auto& cert : certificates)
    {
        fake_relay_t relay(relay_options(cert));
        coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
        fake_owner_t local_owner;
        ws_client_recv_t::session_t session{coordinator->base_url(), "S1", "O1", "O1"};
        auto refused = std::make_shared<ws_client_recv_t>(7, config, &local_owner, session, client_options());
        refused->start_connection();
        refused->start_network_thread();
        // Two failed attempts: the discovery and the TLS handshake, twice over.
        ASSERT_TRUE(pump_until([&] { return local_owner.status() >= 2; }));
        EXPECT_FALSE(refused->state_bits.load() & rc_state_open);
        EXPECT_TRUE(relay.handshakes().empty()); // no request, so no tracker or header went out
        EXPECT_TRUE(relay.frames().empty());
        refused.reset();
    }
}

TEST_F(ws_client_recv_test, relayed_transmitter_state_and_password)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options());
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));

    // No proof stored: the owner is asked.
    relay.send_text_to_receivers(R"({"message_type":"s2b_requires_password"})");
    ASSERT_TRUE(pump_until(
        [&]
        {
            std::lock_guard<std::mutex> lock(owner.mx);
            return owner.password_requests == 1;
        }));
    client->set_password("secret");
    ASSERT_TRUE(relay.wait_until(
        [&](const fake_relay_t& r)
        {
            for (const auto& text : r.texts())
                if (json::parse(text)["message_type"] == "b2s_session_verify_password")
                    return json::parse(text)["enc_pwd"] == rc_msg::password_proof("secret", "S1");
            return false;
        }));

    // Hostile and malformed messages are dropped; the connection and the state stay.
    for (const char* text : {"not json", "[1,2]", R"({"message_type":"p2s_audio_format","sample_rate":"x"})",
                             R"({"message_type":"p2s_audio_format","sample_rate":48000,"bit_depth":16,
                                 "is_float":false,"num_channels":0,"codec":"raw","bitrate":0})",
                             R"({"message_type":"s2b_latency","latency":1e9})",
                             R"({"message_type":"s2b_channel_names","channel_names":[{"index":99,"name":"x"}]})",
                             R"({"message_type":"s2b_clock","daw":"d","sec":-5,"nsec":0,"smp":1,"bs":64})",
                             R"({"message_type":"s2b_unknown"})", R"({"message_type":"p2s_transport"})"})
        relay.send_text_to_receivers(text);
    relay.send_text_to_receivers(pcm_format(2, 48000, 0.2).dump());
    relay.send_text_to_receivers(outputs_message().dump());
    relay.send_text_to_receivers(R"({"message_type":"s2b_session_name","session_name":"Mix"})");
    relay.send_text_to_receivers(R"({"message_type":"p2s_midi","bytes":"903C7F","sec":1,"nsec":0})");
    relay.send_text_to_receivers(R"({"message_type":"s2b_requires_password","requires":true})");
    relay.send_text_to_receivers(R"({"message_type":"s2b_measure_latency","sec":5,"nsec":6})");
    ASSERT_TRUE(pump_until([&] { return connected() && client->session_name() == "Mix"; }));
    EXPECT_EQ(client->latency.load(), 0.2);
    EXPECT_EQ(client->format().num_channels, 2);
    ASSERT_TRUE(relay.wait_until(
        [](const fake_relay_t& r)
        {
            int proofs = 0;
            bool latency = false;
            for (const auto& text : r.texts())
            {
                const json m = json::parse(text);
                proofs += m["message_type"] == "b2s_session_verify_password";
                // Answered at once, pretty-printed, with the receiver's clock.
                latency = latency || (m["message_type"] == "b2s_measure_latency" && m["sec"] == 5 &&
                                      m["br_sec"].get<int64_t>() > 0 && text.find("\n    ") != std::string::npos);
            }
            return proofs == 2 && latency;
        }));
    {
        std::lock_guard<std::mutex> lock(owner.mx);
        EXPECT_EQ(owner.password_requests, 1);
        EXPECT_EQ(owner.output_lists.back(), std::vector<std::string>{"O1"});
        ASSERT_EQ(owner.midi.size(), 1u);
        EXPECT_EQ(owner.midi[0], (std::vector<uint8_t>{0x90, 0x3c, 0x7f}));
    }

    // The same latency twice rebuilds the decoder once.
    const auto before = client->decoder();
    relay.send_text_to_receivers(R"({"message_type":"s2b_latency","latency":0.3})");
    relay.send_text_to_receivers(R"({"message_type":"s2b_latency","latency":0.3})");
    ASSERT_TRUE(pump_until(
        [&]
        {
            std::lock_guard<std::mutex> lock(owner.mx);
            return !owner.latencies.empty();
        }));
    pump_until([] { return false; }, 200ms);
    EXPECT_NE(client->decoder(), before);
    EXPECT_EQ(client->decoder()->latency, 0.3);
    std::lock_guard<std::mutex> lock(owner.mx);
    EXPECT_EQ(owner.latencies, std::vector<double>{0.3});
}

TEST_F(ws_client_recv_test, select_output_ignores_clocks_until_confirmed)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    auto options = client_options();
    options.use_sync = true;
    make_client(options);
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    relay.send_text_to_receivers(pcm_format(2, 48000, 0.2).dump());
    ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));
    const auto dec = client->decoder();
    auto stamp = [&]
    {
        std::lock_guard<std::mutex> lock(dec->stamp_mutex);
        return dec->stamp_time_us;
    };
    auto clock = [&](int sec)
    {
        relay.send_text_to_receivers(json{
            {"message_type", "s2b_clock"}, {"daw", "d1"}, {"sec", sec}, {"nsec", 0}, {"smp", sec * 48000}, {"bs", 512}}
                                         .dump());
    };
    clock(100);
    ASSERT_TRUE(pump_until([&] { return stamp() != 0; }));

    client->select_output("O2");
    clock(200);
    relay.send_text_to_receivers(R"({"message_type":"s2b_session_name","session_name":"after"})");
    ASSERT_TRUE(pump_until([&] { return client->session_name() == "after"; }));
    EXPECT_EQ(stamp(), 100000000u); // the clock was ignored
    relay.send_text_to_receivers(R"({"message_type":"s2b_output_changed"})");
    clock(300);
    ASSERT_TRUE(pump_until([&] { return stamp() != 100000000u; }));

    EXPECT_EQ(client->output_id(), "O2");
    ASSERT_TRUE(relay.wait_until(
        [](const fake_relay_t& r)
        {
            for (const auto& text : r.texts())
                if (json::parse(text) == json{{"id", "O2"}, {"message_type", "b2s_change_output"}})
                    return true;
            return false;
        }));
    client->select_output("../x"); // never goes into the URL
    EXPECT_EQ(client->output_id(), "O2");
}

// ---- Audio handed to the host -------------------------------------------------------------

namespace
{

struct stream_case_t
{
    const char* name;
    int codec;
    double host_rate;
    double min_snr_db; // 0: sample-exact
};

std::string pcm16_block(const std::vector<std::vector<float>>& channels, size_t from, size_t frames)
{
    std::string bytes;
    for (const auto& channel : channels)
        for (size_t i = 0; i < frames; ++i)
        {
            const int16_t v = int16_t(std::lrint(channel[from + i] * 32767.0f));
            bytes.push_back(char(v & 0xff));
            bytes.push_back(char((v >> 8) & 0xff));
        }
    return bytes;
}

} // namespace

class ws_client_recv_audio_test : public ws_client_recv_test, public ::testing::WithParamInterface<stream_case_t>
{
};

TEST_P(ws_client_recv_audio_test, plays_the_sine_one_latency_after_arrival)
{
    const stream_case_t c = GetParam();
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options(c.host_rate));
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));

    const double rate = 48000, latency = 0.5, freq = 1000;
    const size_t total = 24000; // one latency: a burst that comes at once plays whole up to that
    std::vector<std::vector<float>> sine(2, std::vector<float>(total));
    for (size_t i = 0; i < total; ++i)
        sine[0][i] = sine[1][i] = float(0.5 * std::sin(2 * M_PI * freq * double(i) / rate));

    json format = pcm_format(2, rate, latency);
    std::vector<std::string> messages;
    if (c.codec == 0)
    {
        for (size_t at = 0; at < total; at += 480)
            messages.push_back(pcm16_block(sine, at, 480));
    }
    else
    {
        shared::audio_format f = decoder_test::make_format(c.codec, rate, 2, 0, c.codec == 3 ? 64000 : 128000);
        const auto enc = encoder_create(f);
        format["codec"] = c.codec == 3 ? "opus" : "aac";
        format["sample_rate"] = enc->format.sample_rate;
        format["bit_depth"] = enc->format.bit_depth;
        for (size_t at = 0; at < total; at += 480)
        {
            const float* ptrs[2] = {sine[0].data() + at, sine[1].data() + at};
            enc->encode_samples(ptrs, 480);
            if (!enc->has_data_to_send())
                continue;
            enc->data_lock();
            size_t offset = 0;
            for (const int32_t size : enc->packet_sizes)
            {
                messages.emplace_back(reinterpret_cast<const char*>(enc->out_bytes.data()) + offset, size_t(size));
                offset += size_t(size);
            }
            enc->data_was_sent();
        }
    }
    relay.send_text_to_receivers(format.dump());
    ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));

    // Nothing plays before the first message, nor during the latency after it.
    std::vector<std::vector<float>> out(2, std::vector<float>(512, 1.0f));
    float* out_ptrs[2] = {out[0].data(), out[1].data()};
    client->take_audio(out_ptrs, 2, 512, {});
    for (const auto& message : messages)
        relay.send_binary_to_receivers(message);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return client->burst_start_us.load() != 0; }));
    client->take_audio(out_ptrs, 2, 512, {});
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(out[1][511], 0.0f);

    // Give the decoder all of it, wait out the latency, then take it.
    std::this_thread::sleep_until(sent + 900ms);
    const size_t want = size_t(0.45 * c.host_rate);
    std::vector<std::vector<float>> got(2, std::vector<float>(want));
    for (size_t at = 0; at < want; at += 512)
    {
        const unsigned n = unsigned(std::min<size_t>(512, want - at));
        float* ptrs[2] = {got[0].data() + at, got[1].data() + at};
        client->take_audio(ptrs, 2, n, {});
    }
    if (c.min_snr_db == 0)
    {
        for (size_t i = 0; i < want; ++i)
            ASSERT_NEAR(got[0][i], std::lrint(sine[0][i] * 32767.0f) / 32768.0f, 1e-7) << i;
    }
    else
    {
        // Skip the codec's and the converter's start-up.
        const size_t skip = size_t(0.1 * c.host_rate);
        double amplitude = 0;
        const double snr =
            decoder_test::sine_fit_snr_db(got[1].data() + skip, want - skip, freq, c.host_rate, &amplitude);
        EXPECT_GT(snr, c.min_snr_db) << c.name;
        EXPECT_NEAR(amplitude, 0.5, 0.05) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(streams, ws_client_recv_audio_test,
                         ::testing::Values(stream_case_t{"pcm", 0, 48000, 0}, stream_case_t{"opus", 3, 48000, 20},
                                           stream_case_t{"aac", 2, 48000, 20},
                                           stream_case_t{"opus_to_44k1", 3, 44100, 20},
                                           stream_case_t{"pcm_to_44k1", 0, 44100, 40}),
                         [](const ::testing::TestParamInfo<stream_case_t>& param_info)
                         { return param_info.param.name; });

// A burst whose first messages come with more than a latency behind them (the sender's side
// fell behind and caught up, or the network held the stream and let it go at once) plays from
// one latency after its newest message, not late by the backlog; a burst of no more than a
// latency and a message plays whole. Each message carries its number (plus one) in every sample.
TEST_F(ws_client_recv_test, a_burst_that_comes_with_a_backlog_plays_one_latency_behind_its_newest_message)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options(48000));
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    constexpr double latency = 0.1;
    constexpr size_t frames = 480; // a message and a host block
    relay.send_text_to_receivers(pcm_format(2, 48000, latency).dump());
    ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));

    int next = 0; // the next message's number
    // Relays `count` messages at once; returns the start of the burst they belong to.
    const auto send = [&](int count)
    {
        const size_t target = owner.binary_messages.load() + size_t(count);
        for (int i = 0; i < count; ++i, ++next)
        {
            std::string bytes;
            const int16_t v = int16_t((next + 1) * 16);
            for (size_t k = 0; k < frames * 2; ++k)
            {
                bytes.push_back(char(v & 0xff));
                bytes.push_back(char((v >> 8) & 0xff));
            }
            relay.send_binary_to_receivers(bytes);
        }
        EXPECT_TRUE(relay.wait_until([&](const fake_relay_t&) { return owner.binary_messages.load() >= target; }));
        return client->burst_start_us.load();
    };
    // The numbers of the messages a block at `now_us` plays, first and last (-1: silence).
    const auto take = [&](uint64_t now_us)
    {
        std::vector<float> l(frames), r(frames);
        float* out[2] = {l.data(), r.data()};
        ws_client_recv_time_t time;
        time.now_us = now_us;
        client->take_audio(out, 2, unsigned(frames), time);
        const auto number = [](float v) { return int(std::lrint(v * 2048.0f)) - 1; };
        return std::make_pair(number(l.front()), number(l.back()));
    };
    const uint64_t latency_us = uint64_t(latency * 1e6);
    // Messages in one latency and one more: a clean burst's most at its first block.
    const int clean = int(latency * 48000 / frames) + 1;

    // Plays the burst that began at `burst` from its first block on: each block is the next
    // message, from `from` to the last one sent, and then silence.
    const auto plays = [&](uint64_t burst, int from)
    {
        for (int m = from; m <= next; ++m)
            EXPECT_EQ(take(burst + latency_us + uint64_t(m - from) * 10000),
                      m < next ? std::make_pair(m, m) : std::make_pair(-1, -1))
                << "message " << m;
    };

    // The stream's first burst, 30 messages (0.3 s) at once: it plays from the newest one
    // latency and a message before the last, and then on without a gap.
    plays(send(30), 30 - clean);
    // A pause longer than the latency, then what the sender owes for it at once.
    std::this_thread::sleep_for(std::chrono::microseconds(latency_us) + 50ms);
    plays(send(25), 55 - clean);
    // A clean burst after another pause: all of it plays, from its first message.
    std::this_thread::sleep_for(std::chrono::microseconds(latency_us) + 50ms);
    plays(send(clean), 55);
}

// A sender's clock reset reaches the time code when playback reaches it. When the time code
// cannot take it just then (its thread holds its state), the next block reports it again with
// the same offset (the jump stays where it was, a stopped code freezes where it would have),
// and once taken it is not reported twice.
TEST_F(ws_client_recv_test, a_clock_reset_the_time_code_refused_is_reported_again_next_block)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options(48000));
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    relay.send_text_to_receivers(pcm_format(2, 48000, 0.5).dump());
    ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));

    // The reset comes between two stretches of audio: it is due once the first has played.
    const std::vector<std::vector<float>> level(2, std::vector<float>(480, 0.25f));
    for (int i = 0; i < 5; ++i)
        relay.send_binary_to_receivers(pcm16_block(level, 0, 480));
    relay.send_text_to_receivers(json{
        {"message_type", "s2b_clock_rst_time"},
        {"daw", "sender"},
        {"sec", 100},
        {"nsec", 0},
        {"net_lat_sec", 0},
        {"net_lat_nsec", 0},
        {"sr", 48000},
        {"smp", 0},
        {"is_playing", true}}.dump());
    for (int i = 0; i < 15; ++i)
        relay.send_binary_to_receivers(pcm16_block(level, 0, 480));
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return client->burst_start_us.load() != 0; }));
    std::this_thread::sleep_for(600ms); // all of it arrived, and the latency's pre-roll is over

    owner.refuse_mtc_resets = 1;
    std::vector<float> l(480), r(480);
    float* out[2] = {l.data(), r.data()};
    int blocks = 0;
    for (; blocks < 40 && owner.mtc_resets.load() == 0; ++blocks)
        client->take_audio(out, 2, 480, {});
    ASSERT_EQ(owner.mtc_resets.load(), 1) << "the reset never reached the time code";
    EXPECT_GE(blocks, 5) << "the reset came before the audio ahead of it played";
    client->take_audio(out, 2, 480, {});
    EXPECT_EQ(owner.mtc_resets.load(), 2) << "a refused reset was not reported again";
    ASSERT_EQ(owner.mtc_reset_offsets.size(), 2u);
    EXPECT_EQ(owner.mtc_reset_offsets[1], owner.mtc_reset_offsets[0]) << "the retried reset moved";
    client->take_audio(out, 2, 480, {});
    EXPECT_EQ(owner.mtc_resets.load(), 2) << "a taken reset was reported again";
}
