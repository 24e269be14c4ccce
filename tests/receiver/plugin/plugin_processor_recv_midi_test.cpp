// The receiver processor's MIDI paths in-process: MIDI relayed from a session
// comes out of processBlock at its place in the block, late MIDI raises the
// windows' error state once; the time code follows the session bound to it and
// only while that session is connected; the host state carries the MIDI port
// number and the time code settings.

#include <nlohmann/json.hpp>

#include "tests/receiver/core/rc_null_window.h"
#include "tests/receiver/plugin/rc_proc_fixture.h"

namespace
{

// A window stand-in: counts what the MIDI paths tell the windows.
struct midi_listener_t : rc_null_window_t
{
    std::atomic<int> midi_errors{0};
    std::atomic<int> frames{0};
    std::mutex mx;
    std::vector<std::string> device_errors;
    std::atomic<double> last_frame_s{-1}; // at 25 frames per second

    void midi_error_state_changed() override { ++midi_errors; }
    void mtc_frame_changed(const shared::timecode_t& t) override
    {
        last_frame_s.store(t.hours * 3600.0 + t.minutes * 60.0 + t.seconds + t.frames / 25.0);
        ++frames;
    }
    void mtc_open_midi_device_error(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(mx);
        device_errors.push_back(name);
    }
};

struct plugin_processor_recv_midi_test : rc_proc_fixture_t
{
    // A transmitter that streams, so the relay has outputs and a format for receivers.
    std::unique_ptr<tr_test_plugin_t> tx;

    void SetUp() override
    {
        rc_proc_fixture_t::SetUp();
        tx = make(false);
        prepare(*tx, 48000, 480);
        ASSERT_TRUE(connect(*tx, 2, 480));
    }

    void TearDown() override
    {
        tx.reset();
        rc_proc_fixture_t::TearDown();
    }

    // Switches the receiver's time code on at 25 frames per second to the given output.
    static mtc_generator_t& time_code_on(plugin_processor_recv_t& rx, mtc_output_t output)
    {
        mtc_generator_t& gen = *rx.get_mtc_generator();
        mtc_settings_t on = gen.settings();
        on.is_on = true;
        on.fps = mtc_fps_25;
        on.output = output;
        gen.update_settings(on);
        return gen;
    }

    // The time code to the host, bound to a new session of the stream, running.
    void bind_time_code_to_the_stream(plugin_processor_recv_t& rx)
    {
        mtc_generator_t& gen = time_code_on(rx, mtc_out_daw);
        const uint32_t id = rx.accept_session_link(link(), "");
        rx.set_mtcg_session_id(id);
        rx.start_connection(id);
        ASSERT_TRUE(eventually([&] { return connected(rx) && gen.is_running(); }));
    }

    // Both hosts play `blocks` blocks in real time from the sender's position 100 s; the
    // receiver's host leaves out block i when `receiver_skips(i)`.
    template <typename F>
    void play_in_real_time(plugin_processor_recv_t& rx, int blocks, F receiver_skips)
    {
        juce::AudioBuffer<float> b(2, 480);
        juce::MidiBuffer midi;
        play_head.playing = true;
        play_head.samples = 100 * 48000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i)
        {
            tx->processBlock(b, midi);
            play_head.samples += 480;
            midi.clear();
            if (!receiver_skips(i))
                rx.processBlock(b, midi);
            midi.clear();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
        }
    }

    // Full-frame messages (F0 7F 7F 01 01 hr mn sc fr F7) sent on an output.
    std::vector<std::vector<uint8_t>> full_frames(const juce::String& identifier)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : midi_devices->sent_on(identifier))
            if (m.bytes.size() == 10 && m.bytes[0] == 0xF0)
                out.push_back(m.bytes);
        return out;
    }
};

TEST_F(plugin_processor_recv_midi_test, relayed_midi_lands_at_its_offset_and_late_midi_raises_the_error_once)
{
    test_clock_t clock;
    clock.frozen = true;
    clock.fixed = 1800000000.0;
    auto rx = make_receiver({}, clock.fn());
    prepare_rc(*rx, 48000, 480);
    midi_listener_t listener;
    rx->add_listener(&listener);
    const uint32_t id = rx->accept_session_link(link(), "");
    rx->start_connection(id);
    ASSERT_TRUE(eventually([&] { return connected(*rx); }));

    // The sender's MIDI clock reference, 0.3 s of network between us: the delay
    // is max(0.1, (0.3 + 480 / 48000) * 1.1) = 0.341 s after the sender's time.
    const int64_t ref_sec = 1799999000;
    relay.send_text_to_receivers(nlohmann::json{
        {"message_type", "s2b_clock_rst_time"},
        {"daw", "sender"},
        {"sec", ref_sec},
        {"nsec", 500000000},
        {"net_lat_sec", 0},
        {"net_lat_nsec", 300000000},
        {"sr", 48000},
        {"is_midi", true}}.dump());
    const long double delay = 0.341L;

    struct case_t
    {
        const char* what;
        const char* hex;
        double lead_s; // due time minus our clock when the message arrives
        int offset;
        int midi_errors;
    };
    const case_t cases[] = {
        {"due 120.5 samples into the block", "903c64", 120.5 / 48000, 120, 0},
        {"due in the next block: waits", "903d64", 600.0 / 48000, -1, 0},
        {"late on arrival: at once, error raised", "803c00", -0.010, 0, 1},
        {"late again: the error is not raised twice", "803d00", -0.020, 0, 1},
    };
    int sender_second = 10;
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        sender_second += 10;
        const long double due = ref_sec + 0.5L + sender_second + delay;
        clock.fixed = double(due - c.lead_s);
        relay.send_text_to_receivers(
            nlohmann::json{{"message_type", "p2s_midi"}, {"bytes", c.hex}, {"sec", sender_second}, {"nsec", 0}}.dump());
        ASSERT_TRUE(eventually([&] { return rx->queued_daw_midi() == 1; }));

        juce::AudioBuffer<float> b(2, 480);
        juce::MidiBuffer midi;
        rx->processBlock(b, midi);
        if (c.offset < 0)
        {
            EXPECT_TRUE(midi.isEmpty());
            clock.fixed = clock.fixed + 0.010; // the next block's span holds it
            rx->processBlock(b, midi);
        }
        ASSERT_EQ(midi.getNumEvents(), 1);
        const auto event = *midi.begin();
        const juce::MidiMessage message = event.getMessage();
        EXPECT_EQ(juce::String::toHexString(message.getRawData(), message.getRawDataSize(), 0), c.hex);
        if (c.offset >= 0)
        {
            EXPECT_EQ(event.samplePosition, c.offset);
        }
        EXPECT_EQ(listener.midi_errors.load(), c.midi_errors);
        EXPECT_EQ(rx->queued_daw_midi(), 0u);
    }
    rx->remove_listener(&listener);
}

TEST_F(plugin_processor_recv_midi_test, time_code_follows_the_bound_session_while_it_is_connected)
{
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    mtc_generator_t& gen = time_code_on(*rx, mtc_out_int_device);
    const juce::String port = rx->get_midi_port_info().identifier;
    ASSERT_TRUE(port.isNotEmpty());

    // Bound before it connects: the code starts with the connection.
    const uint32_t a = rx->accept_session_link(link(), "");
    rx->set_mtcg_session_id(a);
    EXPECT_FALSE(gen.is_running());
    rx->start_connection(a);
    ASSERT_TRUE(eventually([&] { return connected(*rx) && gen.is_running(); }));
    ASSERT_TRUE(eventually([&] { return !full_frames(port).empty(); })) << "every start sends a full frame";

    // Only the bound session moves the code: a jump of another session is not heard;
    // the bound session's stop freezes it at 01:01:01:12 (25 fps, hour byte 1 << 5 | 1).
    rx->schedule_mtc_event(a + 1000, true, false, 7200.0, double(wall_clock_now()), 0);
    rx->set_mtc_time_for_next_audio_buffer(a + 1000, 7200.0, double(wall_clock_now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // several frames' time to show a jump
    // The generator's thread may hold its state just then: asked again, as blocks do.
    ASSERT_TRUE(
        eventually([&] { return rx->schedule_mtc_event(a, true, false, 3661.48, double(wall_clock_now()), 0); }));
    const std::vector<uint8_t> frozen = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x01, 0x01, 0x0C, 0xF7};
    ASSERT_TRUE(eventually(
        [&]
        {
            const auto f = full_frames(port);
            return std::find(f.begin(), f.end(), frozen) != f.end();
        }));
    for (const auto& f : full_frames(port))
        EXPECT_NE(f[5] & 0x1F, 2) << "relocated by a session the code is not bound to";

    // To the host: the code goes out with the next block.
    mtc_settings_t to_host = gen.settings();
    to_host.output = mtc_out_daw;
    gen.update_settings(to_host);
    ASSERT_TRUE(
        eventually([&] { return rx->schedule_mtc_event(a, true, false, 3600.0, double(wall_clock_now()), 0); }));
    const std::vector<uint8_t> hour_one = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x00, 0x00, 0x00, 0xF7};
    juce::AudioBuffer<float> b(2, 480);
    EXPECT_TRUE(eventually(
        [&]
        {
            juce::MidiBuffer midi;
            rx->processBlock(b, midi);
            for (const auto event : midi)
            {
                const juce::MidiMessage m = event.getMessage();
                if (std::vector<uint8_t>(m.getRawData(), m.getRawData() + m.getRawDataSize()) == hour_one)
                    return true;
            }
            return false;
        }));

    // Unbound, the code stops; bound again to a connected session, it starts at once.
    rx->set_mtcg_session_id(0);
    EXPECT_FALSE(gen.is_running());
    rx->set_mtcg_session_id(a);
    EXPECT_TRUE(gen.is_running());
    // Removing the source session stops it and unbinds it.
    rx->remove_session(a);
    EXPECT_FALSE(gen.is_running());
    EXPECT_EQ(rx->get_mtcg_session_id(), 0u);
}

// The time code names the sender's play-head position of the block that plays now, also
// after the host restarted (a second prepareToPlay after a minute of audio).
TEST_F(plugin_processor_recv_midi_test, time_code_follows_the_senders_play_head_after_a_host_restart)
{
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    juce::AudioBuffer<float> b(2, 480);
    juce::MidiBuffer midi;
    for (int i = 0; i < 6000; ++i) // a minute of audio, nothing connected
        rx->processBlock(b, midi);

    midi_listener_t listener;
    rx->add_listener(&listener);
    ASSERT_NO_FATAL_FAILURE(bind_time_code_to_the_stream(*rx));
    prepare_rc(*rx, 48000, 480); // the host restarts
    play_in_real_time(*rx, 300, [](int) { return false; });
    // What plays now left the sender a stream latency ago: the code is behind the sender by
    // that, and never ahead of it (a play clock that kept the minute before the restart would
    // put it a minute behind; one anchored to the whole second, up to a second ahead).
    const double sender_s = double(play_head.samples) / 48000.0, shown = listener.last_frame_s.load();
    EXPECT_LE(shown, sender_s + 0.05);
    EXPECT_GE(shown, sender_s - 1.0);
    rx->remove_listener(&listener);
}

// A host that stops calling for a while (its transport stopped, the machine slept) leaves the
// play clock behind the wall clock: the time code restarts it and still names what plays now.
TEST_F(plugin_processor_recv_midi_test, time_code_follows_the_senders_play_head_after_the_host_paused)
{
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    midi_listener_t listener;
    rx->add_listener(&listener);
    ASSERT_NO_FATAL_FAILURE(bind_time_code_to_the_stream(*rx));
    // From block 100 on, the receiver's host is silent for 2 s while the sender plays on.
    play_in_real_time(*rx, 500, [](int i) { return i >= 100 && i < 300; });
    const double sender_s = double(play_head.samples) / 48000.0, shown = listener.last_frame_s.load();
    EXPECT_LE(shown, sender_s + 0.05);
    EXPECT_GE(shown, sender_s - 1.0);
    rx->remove_listener(&listener);
}

TEST_F(plugin_processor_recv_midi_test, host_state_carries_the_port_number_and_the_time_code_settings)
{
    // Another receiver of the machine has port 1; the external synth's identifier
    // changed since the state was saved.
    midi_devices->sources.push_back(juce::MidiDeviceInfo("Sonvia MIDI Port 1", "other-1"));
    midi_devices->outputs.push_back(juce::MidiDeviceInfo("Synth", "synth-new"));

    auto first = make_receiver();
    ASSERT_EQ(first->get_midi_port_num(), 2);
    mtc_settings_t st;
    st.is_on = true;
    st.fps = mtc_fps_25;
    st.output = mtc_out_ext_device;
    st.output_device_name = "Synth";
    st.output_device_id = "synth-old";
    st.offset_frames = -30;
    first->get_mtc_generator()->update_settings(st);
    juce::MemoryBlock saved;
    first->getStateInformation(saved);
    const auto doc =
        nlohmann::json::parse(std::string(static_cast<const char*>(saved.getData()) + 8, saved.getSize() - 8));
    EXPECT_EQ(doc.at("midi_port_num"), 2);
    EXPECT_EQ(doc.at("mtc"), nlohmann::json({{"fps", "25"},
                                             {"is_on", true},
                                             {"offset_frames", -30},
                                             {"output", "mtc_out_ext_device"},
                                             {"output_device_id", "synth-old"},
                                             {"output_device_name", "Synth"}}));

    // While the first instance lives, a second one starts on port 3; restored once
    // port 2 is free again, it takes the saved number.
    auto second = make_receiver();
    ASSERT_EQ(second->get_midi_port_num(), 3);
    first.reset();
    second->setStateInformation(saved.getData(), int(saved.getSize()));
    EXPECT_EQ(second->get_midi_port_num(), 2);
    EXPECT_EQ(second->get_midi_port_info().name, "Sonvia MIDI Port 2");

    const mtc_settings_t got = second->get_mtc_generator()->settings();
    EXPECT_FALSE(got.is_on) << "a restore never switches the time code on";
    EXPECT_EQ(got.fps, mtc_fps_25);
    EXPECT_EQ(got.output, mtc_out_ext_device);
    EXPECT_EQ(got.offset_frames, -30);
    EXPECT_EQ(got.output_device_name, "Synth");
    EXPECT_EQ(got.output_device_id, "synth-new") << "the device found by name, with its identifier now";
}

} // namespace
