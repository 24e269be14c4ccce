// The receiver processor in-process: buses, channel mapping and a stream from
// an in-process transmitter through the fake relay.

#include <algorithm>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/meter_info.h"
#include "tests/receiver/plugin/rc_proc_fixture.h"
#include "receiver/core/rc_gui_settings.h"
#include "tests/receiver/core/rc_null_window.h"
#include "tests/support/alloc_counter.h"

using set = juce::AudioChannelSet;

namespace
{

struct plugin_processor_recv_test : rc_proc_fixture_t
{
    /// A transmitter streaming stereo 24-bit PCM at 48 kHz and a receiver at `rate` joined to
    /// its session; `rx` stays empty when either does not connect.
    struct streaming_t
    {
        std::unique_ptr<tr_test_plugin_t> tx;
        std::unique_ptr<plugin_processor_recv_t> rx;
        uint32_t id = 0; ///< the receiver's session
    };
    streaming_t stream_pcm24(double rate)
    {
        streaming_t s;
        s.tx = make(false);
        prepare(*s.tx, 48000, 480);
        if (!connect(*s.tx, 2, 480))
            return s;
        s.tx->change_quality({0, 24, 0});
        auto rx = make_receiver();
        prepare_rc(*rx, rate, 480);
        s.id = rx->accept_session_link(link(), "");
        rx->start_connection(s.id);
        if (eventually([&] { return connected(*rx); }))
            s.rx = std::move(rx);
        return s;
    }

    // Runs the transmitter on a sine while the receiver plays; returns the
    // receiver's first channel and the transmitter's input over `blocks`.
    void run(tr_test_plugin_t& tx, plugin_processor_recv_t& rx, int blocks, std::vector<float>& in,
             std::vector<float>& out, int tx_channels = 2, int rx_channels = 2)
    {
        constexpr int block = 480;
        juce::AudioBuffer<float> tb(tx_channels, block), rb(rx_channels, block);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < tx_channels; ++ch)
                for (int i = 0; i < block; ++i)
                {
                    const size_t k = in.size() / size_t(tx_channels) * 0 + size_t(b) * block + size_t(i);
                    tb.setSample(ch, i, 0.4f * std::sin(0.0137f * float(k) * float(ch + 1)) * (ch < 2 ? 1.f : 0.5f));
                }
            for (int i = 0; i < block; ++i)
                in.push_back(tb.getSample(0, i));
            play_head.playing = true;
            tx.processBlock(tb, midi);
            play_head.samples += block;
            rb.clear();
            rx.processBlock(rb, midi);
            for (int i = 0; i < block; ++i)
                out.push_back(rb.getSample(0, i));
            if (rx_channels > 1)
                for (int i = 0; i < block; ++i)
                    right_max = std::max(right_max, std::abs(rb.getSample(1, i)));
            std::this_thread::sleep_for(std::chrono::microseconds(9000)); // a little under real time
        }
    }
    float right_max = 0;

    // Best lag of `out` against `in` and the largest error there.
    static std::pair<long, float> align(const std::vector<float>& in, const std::vector<float>& out)
    {
        size_t first = 0;
        while (first < out.size() && std::abs(out[first]) < 1e-4f)
            ++first;
        long best_lag = -1;
        float best_err = 1e9f;
        for (long lag = 0; lag <= long(first) && lag < long(in.size()); ++lag)
        {
            float err = 0;
            size_t count = 0;
            for (size_t i = first + 4800; i < out.size() && i - lag < in.size() && count < 4800; ++i, ++count)
                err = std::max(err, std::abs(out[i] - in[i - size_t(lag)]));
            if (count > 1000 && err < best_err)
            {
                best_err = err;
                best_lag = lag;
            }
        }
        return {best_lag, best_err};
    }
};

TEST_F(plugin_processor_recv_test, buses)
{
    auto p = make_receiver();
    struct case_t
    {
        const char* what;
        juce::AudioProcessor::BusesLayout layout;
        bool accepted;
    };
    juce::AudioProcessor::BusesLayout no_input;
    no_input.outputBuses.add(set::stereo());
    const case_t cases[] = {
        {"no input bus", no_input, true},
        {"disabled input", layout(set::disabled(), set::stereo()), true},
        {"stereo", layout(set::stereo(), set::stereo()), true},
        {"8 in 8 out", layout(set::discreteChannels(8), set::discreteChannels(8)), true},
        {"18 in 18 out", layout(set::discreteChannels(18), set::discreteChannels(18)), false},
        {"2 in 4 out", layout(set::stereo(), set::discreteChannels(4)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p->isBusesLayoutSupported(c.layout), c.accepted) << c.what;
}

// The saved-session menu addresses entries by name: the first entry of a name wins.
TEST_F(plugin_processor_recv_test, saved_sessions_by_name)
{
    auto p = make_receiver();
    p->set_session_list({{"A", "LA"}, {"B", "LB1"}, {"B", "LB2"}, {"C", "LC"}});
    EXPECT_EQ(p->saved_session_link("B"), "LB1");
    EXPECT_EQ(p->saved_session_link("b"), "");
    EXPECT_TRUE(p->erase_saved_session("B"));
    EXPECT_FALSE(p->erase_saved_session("missing"));
    using list_t = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(p->get_session_list(), (list_t{{"A", "LA"}, {"B", "LB2"}, {"C", "LC"}}));
    EXPECT_EQ(p->saved_session_link("B"), "LB2");
}

TEST_F(plugin_processor_recv_test, missing_session_snapshot_and_silence)
{
    auto p = make_receiver();
    const uint32_t id = p->accept_session_link(link(), "");
    EXPECT_GT(id, 0u);
    EXPECT_EQ(p->session_link(id), link());
    p->remove_session(id);
    const rc_uistate_t st = p->uistate(id);
    EXPECT_EQ(st.outputs_count, 1);
    EXPECT_EQ(st.latency, 0.5);
    EXPECT_TRUE(st.muted && st.is_authorized && st.disconnected);
    EXPECT_EQ(st.status, "");

    prepare_rc(*p, 48000, 512);
    juce::AudioBuffer<float> b(2, 512);
    juce::MidiBuffer midi;
    b.applyGain(0.f);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill(b.getWritePointer(ch), 0.5f, 512);
    p->processBlock(b, midi);
    EXPECT_EQ(b.getMagnitude(0, 512), 0.f);
}

TEST_F(plugin_processor_recv_test, pcm24_stream_plays_the_transmitters_input)
{
    auto [tx, rx, id] = stream_pcm24(48000);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->uistate(id).status.rfind("connected", 0), 0u);

    std::vector<float> in, out;
    run(*tx, *rx, 250, in, out);
    const auto [lag, err] = align(in, out);
    ASSERT_GE(lag, 0);
    EXPECT_LT(err, 2.0f / 8388608.0f) << "lag " << lag;

    rx->stop_connection(id);
    EXPECT_FALSE(rx->get_ws(id));
}

// Only an open window draws the meter: without one the blocks leave it alone, with one each
// playing block leaves its extremes, and once the window goes they stop again.
TEST_F(plugin_processor_recv_test, the_meter_is_fed_only_while_a_window_draws_it)
{
    auto [tx, rx, id] = stream_pcm24(48000);
    ASSERT_TRUE(rx);
    mtr::meter_info_t& meter = *rx->get_meter();

    std::vector<float> in, out;
    run(*tx, *rx, 100, in, out);
    ASSERT_GT(*std::max_element(out.begin(), out.end()), 0.1f);
    EXPECT_EQ(meter.pending_written.load(), 0u);
    {
        const mtr::reader_t window(&meter);
        run(*tx, *rx, 20, in, out);
        EXPECT_EQ(meter.pending_written.load(), 20u);
        const std::unique_lock<std::mutex> lock = mtr::lock_for_reading(meter);
        EXPECT_GT(meter.channels.at(0).level_db, -20.0f);
    }
    run(*tx, *rx, 5, in, out);
    EXPECT_EQ(meter.pending_written.load(), 20u);
}

TEST_F(plugin_processor_recv_test, six_channel_stream_into_stereo_and_mono_stream)
{
    for (const int channels : {6, 1})
    {
        auto tx = make(false);
        juce::AudioProcessor::BusesLayout l =
            layout(set::canonicalChannelSet(channels), set::canonicalChannelSet(channels));
        ASSERT_TRUE(tx->setBusesLayout(l)) << channels;
        prepare(*tx, 48000, 480);
        ASSERT_TRUE(connect(*tx, channels, 480)) << channels;
        tx->change_quality({0, 24, 0});

        auto rx = make_receiver();
        prepare_rc(*rx, 48000, 480);
        rx->start_connection(rx->accept_session_link(link(), ""));
        ASSERT_TRUE(eventually([&] { return connected(*rx); })) << channels;
        std::vector<float> in, out;
        right_max = 0;
        run(*tx, *rx, 200, in, out, channels, 2);
        const auto [lag, err] = align(in, out);
        EXPECT_GE(lag, 0) << channels;
        EXPECT_LT(err, 1e-5f) << channels;
        if (channels == 1)
            EXPECT_EQ(right_max, 0.f);
        else
            EXPECT_GT(right_max, 0.1f);
        rx.reset();
        tx.reset();
        relay.stop();
        relay.start();
    }
}

TEST_F(plugin_processor_recv_test, untrusted_relay_reports_an_error_and_plays_silence)
{
    test_ca_t other_ca;
    fake_relay_t stranger{{other_ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};
    coordinator.reply_to("find_agent",
                         fake_http_reply_t::json({{"http_status", 200}, {"host", stranger.host()}, {"tracker", "t"}}));
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    const uint32_t id = rx->accept_session_link(link(), "");
    rx->start_connection(id);
    std::vector<std::string> errors;
    // The TLS handshake fails: the relay never sees an accepted receiver and the block stays silent.
    EXPECT_TRUE(eventually([&] { return !stranger.server_names().empty(); }));
    juce::AudioBuffer<float> b(2, 480);
    juce::MidiBuffer midi;
    for (int i = 0; i < 20; ++i)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(b.getWritePointer(ch), 0.5f, 480);
        rx->processBlock(b, midi);
        EXPECT_EQ(b.getMagnitude(0, 480), 0.f);
    }
    EXPECT_EQ(stranger.open_receivers(), 0u);
    const rc_uistate_t st = rx->uistate(id);
    EXPECT_FALSE(st.connected);
    EXPECT_TRUE(st.connecting);
}

// The authorisation the windows are told, in order.
struct auth_window_t : rc_null_window_t
{
    std::mutex mx;
    std::vector<bool> authorized;
    void handle_auth_message(uint32_t, const nlohmann::json& m) override
    {
        std::lock_guard<std::mutex> lock(mx);
        authorized.push_back(m.at("is_authorized").get<bool>());
    }
    std::vector<bool> taken()
    {
        std::lock_guard<std::mutex> lock(mx);
        return std::exchange(authorized, {});
    }
};

TEST_F(plugin_processor_recv_test, chat_messages_set_the_identity_and_the_authorisation_and_answer_the_server)
{
    auth_window_t window; // outlives the receiver, which may still call it when a case fails
    auto rx = make_receiver();
    rx->add_listener(&window);
    prepare_rc(*rx, 48000, 480);
    const uint32_t id = rx->accept_session_link(link(), "");
    // The password makes the client answer a password demand: that answer marks the end of each case.
    rx->set_sess_password(id, "pw");
    rx->start_connection(id);
    ASSERT_TRUE(eventually([&] { return relay.open_receivers() == 1; }));

    using json = nlohmann::json;
    const json null;
    struct case_t
    {
        const char* what;
        std::string user_id, user_name; // before
        json message;
        json reply; // null: none
        std::string user_id_after, user_name_after;
        std::vector<bool> authorized;
    };
    const case_t cases[] = {
        {"introduce: a listener without id takes the server's and answers with its name",
         "",
         "Ann",
         {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "u1"}, {"auth_status", true}},
         {{"message_type", "b2s_chat_introduce"}, {"user_web_id", "u1"}, {"user_meta", {{"display_name", "Ann"}}}},
         "u1",
         "Ann",
         {true}},
        {"introduce: a listener with an id of its own sends it along",
         "mine",
         "Ann",
         {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "u2"}, {"auth_status", false}},
         {{"message_type", "b2s_chat_introduce"},
          {"new_user_web_id", "mine"},
          {"user_web_id", "u2"},
          {"user_meta", {{"display_name", "Ann"}}}},
         "mine",
         "Ann",
         {false}},
        {"introduce: the listener's own id with a name: the name is taken, nothing is sent",
         "u1",
         "Ann",
         {{"message_type", "s2a_chat_introduce"},
          {"user_web_id", "u1"},
          {"user_meta", {{"display_name", "Bob"}}},
          {"auth_status", true}},
         null,
         "u1",
         "Bob",
         {true}},
        {"introduce: another id with a name: the name is taken and the listener answers",
         "u1",
         "Ann",
         {{"message_type", "s2a_chat_introduce"},
          {"user_web_id", "u9"},
          {"user_meta", {{"display_name", "Cy"}}},
          {"auth_status", false},
          {"for_authorization", true}},
         {{"message_type", "b2s_chat_introduce"},
          {"new_user_web_id", "u1"},
          {"user_web_id", "u9"},
          {"user_meta", {{"display_name", "Cy"}}}},
         "u1",
         "Cy",
         {false}},
        {"alter_user for another listener changes nothing",
         "u1",
         "Ann",
         {{"message_type", "s2a_chat_alter_user"},
          {"user_web_id", "other"},
          {"new_user_web_id", "x"},
          {"auth_status", true}},
         null,
         "u1",
         "Ann",
         {}},
        {"alter_user: new id and name; for_authorization false authorises whatever auth_status says",
         "u1",
         "Ann",
         {{"message_type", "s2a_chat_alter_user"},
          {"user_web_id", "u1"},
          {"new_user_web_id", "u7"},
          {"user_meta", {{"display_name", "Dee"}}},
          {"for_authorization", false},
          {"auth_status", false}},
         null,
         "u7",
         "Dee",
         {true, true}},
        {"alter_user with a mistyped field is dropped and the connection stays",
         "u1",
         "Ann",
         {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "u1"}, {"user_meta", "not an object"}},
         null,
         "u1",
         "Ann",
         {}},
    };
    const auto receiver_texts = [&]
    {
        std::vector<std::string> texts;
        const auto hs = relay.handshakes();
        for (const auto& f : relay.frames())
            if (!f.binary && size_t(f.connection) < hs.size() && hs[size_t(f.connection)].receiver)
                texts.push_back(f.payload);
        return texts;
    };
    const auto is_verify = [](const std::string& t)
    { return json::parse(t).value("message_type", "") == "b2s_session_verify_password"; };
    const auto set_identity = [&](const std::string& user_id, const std::string& user_name)
    {
        rc_gui_settings_t identity;
        identity.user_id = user_id;
        identity.user_name = user_name;
        ASSERT_TRUE(rc_gui_settings_write(gui_settings_path(), identity));
        rx->load_gui_settings();
    };
    {
        // What the client sends on its own as it connects (its telemetry, a password answer to
        // the relay's greeting) goes out before its answer to this introduction, on the same
        // connection: once that answer is in, the cases see only their own.
        set_identity("", "Ann");
        relay.send_text_to_receivers(
            json{{"message_type", "s2a_chat_introduce"}, {"user_web_id", "settled"}, {"auth_status", true}}.dump());
        ASSERT_TRUE(relay.wait_until(
            [&](const fake_relay_t&)
            {
                for (const auto& t : receiver_texts())
                    if (t.find("\"settled\"") != std::string::npos)
                        return true;
                return false;
            }));
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        set_identity(c.user_id, c.user_name);
        window.taken();
        const size_t before = receiver_texts().size();

        relay.send_text_to_receivers(c.message.dump());
        relay.send_text_to_receivers(R"({"message_type": "s2b_requires_password", "requires": true})");
        std::vector<std::string> sent;
        ASSERT_TRUE(relay.wait_until(
            [&](const fake_relay_t&)
            {
                const auto texts = receiver_texts();
                sent.assign(texts.begin() + long(before), texts.end());
                return !sent.empty() && is_verify(sent.back());
            }));
        // The password answer only marks the end of the case.
        sent.erase(std::remove_if(sent.begin(), sent.end(), is_verify), sent.end());
        if (c.reply.is_null())
            EXPECT_TRUE(sent.empty()) << sent.front();
        else
        {
            ASSERT_EQ(sent.size(), 1u) << sent.front();
            EXPECT_EQ(json::parse(sent[0]), c.reply);
        }
        EXPECT_EQ(rx->get_user_id(), c.user_id_after);
        EXPECT_EQ(rx->get_user_name(), c.user_name_after);
        EXPECT_EQ(window.taken(), c.authorized);
    }
    EXPECT_EQ(relay.open_receivers(), 1u);
    rx->remove_listener(&window);
}

// Every state a block meets while a session plays: a window open (a listener of the core), received
// MIDI flowing to the host, the sender's time tags reaching playback (the time code bound to the
// session and switched on, the window's time report filled). The audio thread neither allocates
// nor frees, so it never waits in the allocator for another thread.
TEST_F(plugin_processor_recv_test, no_heap_allocation_in_process_block_after_warm_up)
{
    auto [tx, rx, id] = stream_pcm24(44100);
    ASSERT_TRUE(rx);
    std::vector<float> in, out;
    run(*tx, *rx, 100, in, out);

    // Received MIDI flows too: one note a block from a sender whose MIDI clock
    // reference is now, each due 0.1 s (the least MIDI delay) after it was sent.
    const long double ref = wall_clock_now();
    relay.send_text_to_receivers(nlohmann::json{
        {"message_type", "s2b_clock_rst_time"},
        {"daw", "sender"},
        {"sec", int64_t(ref)},
        {"nsec", int64_t((ref - int64_t(ref)) * 1e9L)},
        {"net_lat_sec", 0},
        {"net_lat_nsec", 0},
        {"sr", 48000},
        {"is_midi", true}}.dump());
    // A window is open, and the time code follows this session to the host.
    rc_null_window_t window;
    rx->add_listener(&window);
    const mtr::reader_t meter_reader(rx->get_meter());
    rx->set_mtcg_session_id(rx->current_session());
    mtc_settings_t code = rx->get_mtc_generator()->settings();
    code.is_on = true;
    code.output = mtc_out_daw;
    rx->get_mtc_generator()->update_settings(code);
    auto send_sync = [&](int i)
    {
        relay.send_text_to_receivers(
            nlohmann::json{{"message_type", "s2b_sync"}, {"sec", 10.0 + 0.01 * i}, {"eo", 0.0}, {"frate", {{"b", 25}}}}
                .dump());
    };
    auto send_note = [&]
    {
        const long double t = wall_clock_now() - ref;
        relay.send_text_to_receivers(nlohmann::json{{"message_type", "p2s_midi"},
                                                    {"bytes", "903c64"},
                                                    {"sec", int64_t(t)},
                                                    {"nsec", int64_t((t - int64_t(t)) * 1e9L)}}
                                         .dump());
    };

    juce::AudioBuffer<float> b(2, 480), t(2, 480);
    juce::MidiBuffer midi, rx_midi;
    rx_midi.ensureSize(4096); // as hosts do: the plug-in's events fit without growing
    std::vector<std::string> allocations, frees;
    uint64_t time_seen = 0;
    bool time_reported = false;
    float heard = 0;
    int notes = 0;
    for (int i = 0; i < 70; ++i)
    {
        const bool counted = i >= 20; // the first blocks warm the MIDI buffer up
        // The transmitter keeps the stream coming; only the receiver's block is counted.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(t.getWritePointer(ch), 0.25f, 480);
        tx->processBlock(t, midi);
        play_head.samples += 480; // no jump: the sender keeps its clock reference
        send_note();
        send_sync(i);
        b.clear();
        rx_midi.clear();
        if (counted)
            alloc_counter::start();
        rx->processBlock(b, rx_midi);
        if (counted)
        {
            const auto got = alloc_counter::stop();
            allocations.insert(allocations.end(), got.begin(), got.end());
            const auto freed = alloc_counter::frees();
            frees.insert(frees.end(), freed.begin(), freed.end());
            time_report_t report;
            time_reported = rx->take_time_report(time_seen, report) || time_reported;
            heard = std::max(heard, b.getMagnitude(0, 480));
            notes += rx_midi.getNumEvents();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(9));
    }
    EXPECT_TRUE(allocations.empty()) << allocations.size() << " allocations, first: " << allocations.front();
    EXPECT_TRUE(frees.empty()) << frees.size() << " frees, first: " << frees.front();
    EXPECT_GT(heard, 0.f);
    EXPECT_GT(notes, 20) << "received MIDI did not reach the host";
    EXPECT_TRUE(time_reported) << "the sender's time never reached the window's report";
    EXPECT_GE(rx->get_meter()->pending_written.load(), 50u) << "the window's meter was not fed";
    rx->remove_listener(&window);
}

} // namespace
