// The receiver processor going away or leaving a session, against the fake
// coordinator and relay: removal never waits on the network, whatever the
// session is doing, and a session left behind closes its relay connection at
// once.

#include <chrono>
#include <functional>
#include <thread>

#include "receiver/core/rc_host_state.h"
#include "tests/receiver/plugin/rc_proc_fixture.h"
#include "tests/support/silent_listener.h"

namespace
{

// Each test brings a receiver into a state through a table of lambdas, then bounds what follows by
// one second. The fake relay and coordinator answer normally, while the silent listener takes a
// connection and leaves it waiting.
struct plugin_processor_recv_removal_test : rc_proc_fixture_t
{
    void SetUp() override
    {
        // Longer than any bound below: a removal that lets a handshake run shows.
        receiver_close_grace = std::chrono::seconds(5);
        // The grace is assigned before the base set-up runs, so that set-up already finds it. Five
        // seconds stands well clear of the one-second bounds below.
        rc_proc_fixture_t::SetUp();
    }

    void answer_find_agent_with(const std::string& relay_host)
    {
        coordinator.reply_to("find_agent",
                             fake_http_reply_t::json({{"http_status", 200}, {"host", relay_host}, {"tracker", "t"}}));
    }

    /// A transmitter streaming to the fake relay, made on first use.
    bool transmitting()
    {
        if (tx)
            return true;
        // Kept local until it connects: a failed attempt leaves tx empty, so the next call starts
        // over instead of taking a dead transmitter for a streaming one.
        auto t = make(false);
        prepare(*t, 48000, 480);
        if (!connect(*t, 2, 480))
            return false;
        tx = std::move(t);
        return true;
    }

    /// Blocks as a host plays them: the receiver's audio thread holds its session's client.
    void play(plugin_processor_recv_t& rx, int blocks)
    {
        juce::AudioBuffer<float> tb(2, 480), rb(2, 480);
        juce::MidiBuffer midi;
        play_head.playing = true;
        for (int b = 0; b < blocks; ++b)
        {
            if (tx)
            {
                for (int i = 0; i < 480; ++i)
                    tb.setSample(0, i, 0.3f * std::sin(0.01f * float(play_head.samples + i)));
                tx->processBlock(tb, midi);
                play_head.samples += 480;
            }
            rb.clear();
            rx.processBlock(rb, midi);
            // A block lasts 10 ms at 48 kHz, so this runs up to twice as fast as real time; 20
            // blocks take at least 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    /// The receiver joined to the transmitter's session, playing it.
    bool playing(plugin_processor_recv_t& rx)
    {
        if (!transmitting())
            return false;
        rx.start_connection(rx.accept_session_link(link(), ""));
        if (!eventually([&] { return connected(rx); }))
            return false;
        play(rx, 20);
        return true;
    }

    std::unique_ptr<tr_test_plugin_t> tx;
    silent_listener_t silent;
};

TEST_F(plugin_processor_recv_removal_test, removal_never_waits_on_the_network)
{
    struct case_t
    {
        const char* what;
        // Returns false when the state was not reached, so the test stops there instead of timing
        // the removal of a receiver in some other state.
        std::function<bool(plugin_processor_recv_removal_test&, plugin_processor_recv_t&)> set_up;
    };
    using self_t = plugin_processor_recv_removal_test;
    const case_t cases[] = {
        {"idle", [](self_t&, plugin_processor_recv_t&) { return true; }},
        {"playing", [](self_t& f, plugin_processor_recv_t& rx) { return f.playing(rx); }},
        {"recording",
         [](self_t& f, plugin_processor_recv_t& rx)
         {
             if (!f.playing(rx))
                 return false;
             rx.get_recorder()->set_record_request(true);
             f.play(rx, 20);
             return true;
         }},
        {"connecting to a relay that never answers the TLS handshake",
         [](self_t& f, plugin_processor_recv_t& rx)
         {
             // The coordinator still answers, but names the silent host as the relay, so the
             // lookup succeeds and the connection stalls one step later.
             f.answer_find_agent_with(f.silent.host());
             rx.start_connection(rx.accept_session_link(f.link(), ""));
             const bool waiting = f.eventually([&] { return f.silent.has_connection(); });
             f.play(rx, 20);
             return waiting;
         }},
        {"asking a coordinator that never answers",
         [](self_t& f, plugin_processor_recv_t& rx)
         {
             // Here the link itself points at the silent host, so the lookup stalls and the reply
             // set on the fake coordinator plays no part.
             rx.start_connection(rx.accept_session_link("https://" + f.silent.host() + "/sessions/?sess_id=s#o", ""));
             const bool waiting = f.eventually([&] { return f.silent.has_connection(); });
             f.play(rx, 20);
             return waiting;
         }},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Set anew for each case, as the TLS case replaces the relay's host in this reply.
        answer_find_agent_with(relay.host());
        auto rx = make_receiver();
        prepare_rc(*rx, 48000, 480);
        ASSERT_TRUE(c.set_up(*this, *rx));
        // The clock starts after the set-up, so only the destructor is timed. Waiting out the 5 s
        // grace would miss the 1 s bound.
        const auto start = std::chrono::steady_clock::now();
        rx.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

// A preset or project change, a new link, a reconnection or a disconnection: the relay
// sees the old connection closed normally within a second, while the instance lives on.
TEST_F(plugin_processor_recv_removal_test, a_session_left_behind_closes_its_connection_at_once)
{
    struct case_t
    {
        const char* what;
        std::function<void(plugin_processor_recv_t&, const std::string& other_link)> change;
    };
    const case_t cases[] = {
        {"a host state naming another session",
         [](plugin_processor_recv_t& rx, const std::string& other)
         {
             rc_host_state_t s;
             s.link = other;
             const std::string block = rc_host_state_block(s);
             rx.setStateInformation(block.data(), int(block.size()));
         }},
        {"a new link",
         [](plugin_processor_recv_t& rx, const std::string& other) { rx.accept_session_link(other, ""); }},
        {"reconnected",
         [](plugin_processor_recv_t& rx, const std::string&) { rx.start_connection(rx.current_session()); }},
        {"disconnected",
         [](plugin_processor_recv_t& rx, const std::string&) { rx.stop_connection(rx.current_session()); }},
    };
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(playing(*rx));
        const auto handshakes = relay.handshakes();
        // The size stands for not found. The last match wins: with a transmitter at 0, a closed
        // receiver at 1 and an open one at 2, old becomes 2. The index is used again after the
        // change, which relies on the relay adding new handshakes behind the old ones.
        size_t old = handshakes.size();
        for (size_t i = 0; i < handshakes.size(); ++i)
            if (handshakes[i].receiver && handshakes[i].accepted && !handshakes[i].closed)
                old = i;
        ASSERT_LT(old, handshakes.size());

        c.change(*rx, link("another", "out1"));
        // Blocks go on after the change, as in a host, so the audio thread runs with it before the
        // wait for the close begins.
        play(*rx, 5);
        ASSERT_TRUE(relay.wait_until([&](const fake_relay_t& r) { return r.handshakes()[old].closed; },
                                     std::chrono::seconds(1)));
        const fake_relay_handshake_t closed = relay.handshakes()[old];
        // 1000 is the WebSocket code for a normal closure. Together with the reason it shows that
        // the client closed the connection itself, not that the socket just dropped.
        EXPECT_EQ(closed.close_code, 1000);
        EXPECT_EQ(closed.close_reason, "ws_client_recv_t destroyed");
    }
}

} // namespace
