// The transmitter processor going away or moving its stream to another session, against
// the fake coordinator and relay: neither waits on the network, whatever the session is
// doing, and a relay that answers still reads a normal close.

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "tests/support/silent_listener.h"
#include "tests/transmitter/plugin/tr_proc_fixture.h"

using namespace std::chrono_literals;

namespace
{

struct plugin_processor_removal_test : tr_proc_fixture_t
{
    void SetUp() override
    {
        // Longer than any bound below: a removal that lets a handshake run shows.
        close_grace = 5s;
        tr_proc_fixture_t::SetUp();
    }

    /// Signed in and sending blocks of a tone to the relay.
    bool streaming(tr_test_plugin_t& p)
    {
        if (!connect(p, 2, 480))
            return false;
        juce::AudioBuffer<float> buffer(2, 480);
        juce::MidiBuffer midi;
        play_head.playing = true;
        for (int b = 0; b < 20; ++b)
        {
            for (int i = 0; i < 480; ++i)
                buffer.setSample(0, i, 0.3f * std::sin(0.01f * float(play_head.samples + i)));
            p.processBlock(buffer, midi);
            play_head.samples += 480;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    /// The last connection the relay accepted, once closed: its close code and reason.
    bool last_closed_normally()
    {
        const bool closed = relay.wait_until(
            [](const fake_relay_t& r) { return !r.handshakes().empty() && r.handshakes().back().closed; }, 1s);
        const auto hs = relay.handshakes();
        return closed && hs.back().close_code == 1000 && hs.back().close_reason == "ws_client_t destroyed";
    }

    silent_listener_t silent;
};

TEST_F(plugin_processor_removal_test, removal_never_waits_on_the_network)
{
    struct case_t
    {
        const char* what;
        std::function<bool(plugin_processor_removal_test&, tr_test_plugin_t&)> set_up;
        bool relay_reads_the_close;
    };
    using self_t = plugin_processor_removal_test;
    const case_t cases[] = {
        {"idle", [](self_t&, tr_test_plugin_t&) { return true; }, false},
        {"streaming", [](self_t& f, tr_test_plugin_t& p) { return f.streaming(p); }, true},
        {"streaming to a relay that stops answering",
         [](self_t& f, tr_test_plugin_t& p)
         {
             if (!f.streaming(p))
                 return false;
             f.relay.pause();
             return true;
         },
         false},
        {"connecting to a relay that never answers the TLS handshake",
         [](self_t& f, tr_test_plugin_t& p)
         {
             f.coordinator.reply_to(
                 "login", fake_http_reply_t::json(
                              {{"code", 0},
                               {"access_token", "test-token"},
                               {"token_expires_in", 3600},
                               {"connection_info",
                                {{"proto", "wss"}, {"host", f.silent.host()}, {"ws_root", "connections/p2s/"}}}}));
             bool done = false;
             p.login("user@example.com", "secret", true, false, false, [&](const con_info_t&) { done = true; });
             return f.eventually([&] { return done && f.silent.has_connection(); });
         },
         false},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        reply_login(0);
        auto p = make(false);
        prepare(*p, 48000, 480);
        ASSERT_TRUE(c.set_up(*this, *p));
        const auto start = std::chrono::steady_clock::now();
        p.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        if (c.relay_reads_the_close)
            EXPECT_TRUE(last_closed_normally());
        relay.resume();
    }
}

// A sign-in to a coordinator that never answers: the request is left behind.
TEST_F(plugin_processor_removal_test, removal_while_signing_in_to_a_silent_coordinator_returns_at_once)
{
    write_config({{"host", "127.0.0.1"}, {"port", silent.port()}});
    auto p = make(false);
    prepare(*p, 48000, 480);
    p->login("user@example.com", "secret", true, false, false, {});
    ASSERT_TRUE(eventually([&] { return silent.has_connection(); }));
    const auto start = std::chrono::steady_clock::now();
    p.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Renaming the session moves the stream to a new connection on the message thread: the old
// one is let go without waiting for a relay that hangs, and closed normally once it answers.
TEST_F(plugin_processor_removal_test, a_session_rename_waits_for_no_relay)
{
    auto p = make(false);
    prepare(*p, 48000, 480);
    ASSERT_TRUE(streaming(*p));
    // Held on to here, as a block or the sender may for a moment: the close goes out anyway.
    const std::shared_ptr<ws_client_t> old = p->client();
    const size_t old_connection = relay.handshakes().size() - 1;
    relay.pause();

    const auto start = std::chrono::steady_clock::now();
    p->set_session_name("Renamed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_NE(p->client(), old);

    relay.resume();
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t& r) { return r.handshakes()[old_connection].closed; }, 1s));
    EXPECT_EQ(relay.handshakes()[old_connection].close_code, 1000);
    EXPECT_EQ(relay.handshakes()[old_connection].close_reason, "ws_client_t destroyed");
}

} // namespace
