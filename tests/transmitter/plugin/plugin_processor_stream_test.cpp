// The transmitter's audio callback streaming to a fake relay: transport, the
// stream sample counter across starts, jumps and loop wraps, clock and sync
// messages, raw float audio, MIDI and congestion dropping; and the quiet of
// its threads while nothing streams.

#include "tests/transmitter/plugin/tr_proc_fixture.h"
#include "transmitter/codec/encoder_mt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/thread_wakeups.h"

namespace
{
using set = juce::AudioChannelSet;
constexpr int c_block = 512;
constexpr size_t c_congestion_bytes = plugin_processor_t::c_congestion_bytes;
} // namespace

struct tr_stream : tr_proc_fixture_t
{
    std::unique_ptr<tr_test_plugin_t> p;
    juce::AudioBuffer<float> buffer{2, c_block};
    juce::MidiBuffer midi;

    void start(bool instrument = false)
    {
        p = make(instrument);
        ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
        prepare(*p, 48000, c_block);
        ASSERT_TRUE(connect(*p));
        settle(*p);
    }

    void block(bool playing, int64_t samples)
    {
        play_head.playing = playing;
        play_head.samples = samples;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < c_block; ++i)
                buffer.setSample(ch, i, float(ch + 1) * 0.001f * float(i % 100));
        p->processBlock(buffer, midi);
    }
    /// The displayed level of the right channel, as a window reads it.
    float right_level()
    {
        const std::unique_lock<std::mutex> lock = mtr::lock_for_reading(*p->meter);
        return p->meter->channels.at(1).level_db;
    }
    /// Plays blocks from `samples` on until a changed format is committed (the sender thread
    /// builds its encoder while the blocks hold their audio back); returns the next position.
    int64_t play_until_format_committed(int64_t samples)
    {
        for (int i = 0; i < 2000 && p->format_is_waiting(); ++i, samples += c_block)
        {
            block(true, samples);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return samples;
    }
};

TEST_F(tr_stream, transport_start_sends_transport_then_a_new_clock_reference_before_the_clock)
{
    start();
    for (int i = 0; i < 4; ++i)
        block(false, 0);
    settle(*p);
    const size_t from = relay.texts().size();
    for (int i = 0; i < 4; ++i)
        block(true, 480000 + int64_t(i) * c_block);
    settle(*p);

    const auto msgs = relay_clock_messages(from);
    ASSERT_GE(msgs.size(), 6u);
    EXPECT_EQ(msgs[0]["message_type"], "p2s_transport");
    EXPECT_EQ(msgs[0]["is_transport_started"], true);
    EXPECT_EQ(msgs[0]["is_transport_control_allowed"], false);
    EXPECT_DOUBLE_EQ(msgs[0]["transport_pos"].get<double>(), 10.0);
    EXPECT_EQ(msgs[1]["message_type"], "p2s_clock_rst_time");
    EXPECT_EQ(msgs[1]["smp"], 480000);
    EXPECT_EQ(msgs[1]["daw"], p->get_daw_tag());
    EXPECT_EQ(msgs[1]["sr"], 48000.0);
    EXPECT_EQ(msgs[1]["is_playing"], true);
    int64_t expected = 480000;
    for (size_t i = 2; i < msgs.size(); ++i)
    {
        if (msgs[i]["message_type"] != "p2s_clock")
            continue;
        EXPECT_EQ(msgs[i]["smp"], expected);
        EXPECT_EQ(msgs[i]["bs"], c_block);
        expected += c_block;
    }
    EXPECT_EQ(expected, 480000 + 4 * c_block);
}

// A host may pass positions that are not numbers (the framework divides by a rate of 0 when a
// block comes without a process context). Every message keeps numbers where it has them: such a
// position counts as not given.
TEST_F(tr_stream, positions_that_are_not_finite_count_as_not_given)
{
    start();
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    int64_t samples = 0;
    for (const double bad : {nan, inf, -inf})
    {
        SCOPED_TRACE(testing::Message() << bad);
        play_head.edit = [bad](juce::AudioPlayHead::PositionInfo& pos)
        {
            pos.setTimeInSeconds(bad);
            pos.setPpqPosition(bad);
            pos.setEditOriginTime(bad);
            pos.setBpm(bad);
            pos.setIsLooping(true);
            pos.setLoopPoints(juce::AudioPlayHead::LoopPoints{bad, bad});
        };
        const size_t from = relay.texts().size();
        samples += 8192; // a new sync step
        block(true, samples);
        block(false, samples + c_block);
        settle(*p);

        std::map<std::string, int> seen;
        for (const auto& m : relay_clock_messages(from))
        {
            const std::string type = m["message_type"];
            ++seen[type];
            for (const auto& [key, value] : m.items())
                EXPECT_FALSE(value.is_null()) << type << " " << key;
            if (type == "p2s_transport")
                EXPECT_EQ(m["transport_pos"], 0.0);
            if (type == "p2s_sync")
            {
                EXPECT_EQ(m["sec"], 0.0);
                EXPECT_FALSE(m.contains("ppq"));
                EXPECT_FALSE(m.contains("eo"));
            }
        }
        EXPECT_EQ(seen["p2s_transport"], 2);
        EXPECT_EQ(seen["p2s_sync"], 1);
        EXPECT_EQ(seen["p2s_clock_rst_time"], 2);
    }
}

// Only an open window draws the meter: streamed blocks leave it alone until one does.
TEST_F(tr_stream, a_streamed_level_is_metered_only_while_a_window_draws_it)
{
    start();
    for (int i = 0; i < 4; ++i)
        block(true, int64_t(i) * c_block);
    EXPECT_EQ(right_level(), mtr::c_floor_db);
    const mtr::reader_t window(p->meter.get());
    block(true, 4 * c_block);
    EXPECT_GT(right_level(), mtr::c_floor_db);
}

// The meter takes each block on the clock the windows' decay steps read: once blocks stop, a
// streamed level falls as time passes.
TEST_F(tr_stream, a_streamed_level_falls_on_the_windows_clock_once_blocks_stop)
{
    start();
    const mtr::reader_t window(p->meter.get());
    for (int i = 0; i < 4; ++i)
        block(true, int64_t(i) * c_block);
    const float streamed = right_level();
    ASSERT_GT(streamed, mtr::c_floor_db);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mtr::update_meters(*p->meter, nullptr, 2, 0, 1); // a window's decay step
    EXPECT_LT(right_level(), streamed - 1.0f);       // 11.8 dB a second
}

// Host positions per block and what the clock must show.
TEST_F(tr_stream, stream_sample_counter_runs_on_across_loop_wraps_and_resets_on_jumps)
{
    // 120 bpm at 48 kHz: 24000 samples per beat. Loop 1.024..2.048 ppq is
    // 24576..49152 samples, 48 blocks; its end falls on a block boundary.
    struct case_t
    {
        const char* what;
        bool looping;
        std::function<int64_t(int)> position; // host position of block i (i >= 1; block 0 is at 24576)
        int blocks;
        size_t new_references; // "p2s_clock_rst_time" after the start
    };
    const case_t cases[] = {
        {"loop wraps twice", true, [](int i) { return 24576 + int64_t(i % 48) * c_block; }, 120, 0},
        {"straight play", false, [](int i) { return 24576 + int64_t(i) * c_block; }, 60, 0},
        {"jump while playing", false,
         [](int i) { return i < 30 ? 24576 + int64_t(i) * c_block : 960000 + int64_t(i) * c_block; }, 60, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        start();
        play_head.looping = c.looping;
        play_head.loop_start_ppq = 1.024;
        play_head.loop_end_ppq = 2.048;
        block(false, 0);
        settle(*p);
        const size_t from = relay.texts().size();
        for (int i = 0; i < c.blocks; ++i)
            block(true, i == 0 ? 24576 : c.position(i));
        settle(*p);

        size_t resets = 0, clocks = 0;
        int64_t last = -1;
        bool steady = true;
        for (const auto& m : relay_clock_messages(from))
        {
            if (m["message_type"] == "p2s_clock_rst_time")
            {
                ++resets;
                last = -1;
            }
            if (m["message_type"] != "p2s_clock")
                continue;
            ++clocks;
            const int64_t smp = m["smp"].get<int64_t>();
            if (last >= 0 && smp != last + c_block)
                steady = false;
            last = smp;
        }
        EXPECT_EQ(clocks, size_t(c.blocks));
        EXPECT_EQ(resets, 1 + c.new_references);
        EXPECT_TRUE(steady);
        p.reset();
        play_head = {};
    }
}

TEST_F(tr_stream, sync_goes_out_once_per_2048_samples_and_never_while_sending_is_off)
{
    start();
    size_t from = relay.texts().size();
    for (int i = 0; i < 40; ++i) // positions 0 .. 19968: steps 1 to 9 begin
        block(true, int64_t(i) * c_block);
    settle(*p);
    std::vector<double> secs;
    for (const auto& m : relay_clock_messages(from))
        if (m["message_type"] == "p2s_sync")
            secs.push_back(m["sec"].get<double>());
    ASSERT_EQ(secs.size(), 9u);
    for (size_t k = 0; k < secs.size(); ++k)
        EXPECT_DOUBLE_EQ(secs[k], double((k + 1) * 2048) / 48000.0);

    p->enable_sending(false);
    settle(*p);
    from = relay.texts().size();
    const size_t binaries = binary_frames();
    for (int i = 40; i < 80; ++i)
        block(true, int64_t(i) * c_block);
    settle(*p);
    for (const auto& m : relay_clock_messages(from))
        EXPECT_NE(m["message_type"], "p2s_sync");
    EXPECT_EQ(binary_frames(), binaries);
}

TEST_F(tr_stream, raw_float_sends_one_message_per_channel_per_block_and_missing_channels_as_silence)
{
    start();
    p->change_quality({0, 32, 0});
    ASSERT_TRUE(eventually(
        [&]
        {
            block(false, 0);
            return !relay_messages("p2s_audio_format").empty() &&
                   relay_messages("p2s_audio_format").back()["bit_depth"] == 32;
        }));
    settle(*p);
    size_t from = relay.frames().size();
    for (int i = 0; i < 5; ++i)
        block(false, 0);
    settle(*p);
    auto frames = relay.frames();
    std::vector<std::string> raw;
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].binary)
            raw.push_back(frames[i].payload);
    ASSERT_EQ(raw.size(), 10u);
    for (size_t i = 0; i < raw.size(); ++i)
    {
        ASSERT_EQ(raw[i].size(), size_t(c_block) * 4);
        float sample = 0;
        std::memcpy(&sample, raw[i].data() + 4 * 37, 4);
        EXPECT_EQ(sample, float(i % 2 + 1) * 0.001f * 37.0f);
    }

    // A host that hands over fewer channels than its layout: the stream still
    // carries both, the missing one silent, and nothing past the array is read.
    juce::AudioBuffer<float> one(1, c_block);
    one.clear();
    from = relay.frames().size();
    p->processBlock(one, midi);
    settle(*p);
    frames = relay.frames();
    raw.clear();
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].binary)
            raw.push_back(frames[i].payload);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[1], std::string(size_t(c_block) * 4, '\0'));
}

TEST_F(tr_stream, midi_goes_out_from_the_instrument_only)
{
    for (const bool instrument : {true, false})
    {
        SCOPED_TRACE(instrument ? "instrument" : "effect");
        start(instrument);
        block(true, 96000); // transport start: the clock reference is this block
        settle(*p);
        const size_t before = relay_messages("p2s_midi").size();
        midi.addEvent(juce::MidiMessage::noteOn(1, 60, uint8_t(100)), 240);
        midi.addEvent(juce::MidiMessage::noteOff(1, 60), 480);
        block(true, 96000 + c_block);
        midi.clear();
        settle(*p);
        const auto sent = relay_messages("p2s_midi");
        if (!instrument)
        {
            EXPECT_EQ(sent.size(), before);
            EXPECT_EQ(p->last_midi_ms.load(), 0u);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 2);
        // (512 samples since the reference + 240) / 48000 s.
        EXPECT_EQ(sent[before]["bytes"], "903c64");
        EXPECT_EQ(sent[before]["sec"], 0);
        EXPECT_EQ(sent[before]["nsec"], int64_t((752.0 / 48000.0) * 1e9));
        EXPECT_EQ(sent[before + 1]["bytes"], "803c00");
        EXPECT_NE(p->last_midi_ms.load(), 0u);
        p.reset();
    }
}

TEST_F(tr_stream, a_congested_connection_drops_whole_blocks_and_warns_once_a_minute)
{
    start();
    for (int i = 0; i < 4; ++i)
        block(false, 0);
    settle(*p);
    const size_t binaries = binary_frames();
    ASSERT_GT(binaries, 0u);

    p->forced_queued_bytes = 300000;
    for (int i = 0; i < 20; ++i)
        block(false, 0);
    settle(*p);
    EXPECT_EQ(binary_frames(), binaries);
    ASSERT_EQ(p->warning_texts().size(), 1u);
    EXPECT_EQ(p->warning_texts()[0], "Internet connection unstable, not enough bandwith to send all channels");

    // 30 s after the last warning: nobody is told; 61 s after: told again.
    const auto c = p->client();
    c->last_slow_warning = int64_t(std::time(nullptr)) - 30;
    block(false, 0);
    settle(*p);
    EXPECT_EQ(p->warning_texts().size(), 1u);
    c->last_slow_warning = int64_t(std::time(nullptr)) - 61;
    block(false, 0);
    settle(*p);
    EXPECT_EQ(p->warning_texts().size(), 2u);

    // Drained: a pause of more than the latency, then the stream goes on.
    p->forced_queued_bytes.reset();
    block(false, 0);
    EXPECT_EQ(binary_frames(), binaries) << "held until the pause is over";
    tr_gate_clock_t::skip(std::chrono::seconds(1));
    block(false, 0); // two blocks hold at least one 960-frame Opus packet
    block(false, 0);
    settle(*p);
    EXPECT_GT(binary_frames(), binaries);
}

// A relay that stops reading for 40 s, simulated block by block: while the queue is over the
// ceiling the dropped blocks send no clock and no sync either, which would otherwise pile up
// without bound and reach the receivers in one stale burst. Transport changes, and the clock
// references they start, still go out. The first block let through starts a new reference where
// the host is, then its clock, a sync point at once and its audio.
TEST_F(tr_stream, a_congested_spell_sends_no_clock_or_sync_and_the_next_block_starts_a_new_reference)
{
    constexpr int c_spell = 40 * 48000 / c_block;
    constexpr int c_after = 4; // blocks let through after the spell
    const auto playing_on = [](int i) { return std::pair<bool, int64_t>{true, 480000 + int64_t(8 + i) * c_block}; };
    struct case_t
    {
        const char* what;
        std::function<std::pair<bool, int64_t>(int)> host; // playing and position of the i-th block from the spell
        bool reopen;                                       // the connection closes and opens again in the spell
        std::vector<std::string> spell;                    // what goes out inside the spell
        bool playing_at_end;
        bool host_position_at_end; // the new reference is the host's position (stopped: the free counter)
    };
    const case_t cases[] = {
        {"plays on", playing_on, false, {}, true, true},
        {"stops, then starts elsewhere",
         [&](int i)
         {
             if (i < 1000)
                 return playing_on(i);
             if (i < 2000)
                 return std::pair<bool, int64_t>{false, playing_on(1000).second};
             return std::pair<bool, int64_t>{true, 960000 + int64_t(i - 2000) * c_block};
         },
         false,
         {"transport off", "reset stopped", "transport on", "reset playing"},
         true,
         true},
        {"stops",
         [&](int i) {
             return i < 1000 ? playing_on(i) : std::pair<bool, int64_t>{false, 0};
         },
         false,
         {"transport off", "reset stopped"},
         false,
         false},
        // A new connection is told the transport state as it opens, and gets its reference.
        {"the connection opens again", playing_on, true, {"transport on", "reset playing"}, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        start();
        for (int i = 0; i < 8; ++i)
            block(true, 480000 + int64_t(i) * c_block);
        settle(*p);
        const size_t from = relay.texts().size();
        const size_t frames_from = relay.frames().size();
        const size_t binaries = binary_frames();

        p->forced_queued_bytes = c_congestion_bytes + 1;
        int i = 0;
        const auto next = [&]
        {
            const auto [playing, samples] = c.host(i++);
            block(playing, samples);
        };
        while (i < c_spell)
        {
            if (c.reopen && i == c_spell / 2)
            {
                const auto client = p->client();
                const size_t opened = relay.handshakes().size();
                relay.close_transmitters();
                ASSERT_TRUE(eventually(
                    [&]
                    {
                        next();
                        return relay.handshakes().size() > opened && client->connected.load() &&
                               client->format_sent.load();
                    }));
            }
            next();
        }
        settle(*p);
        const size_t spell_binaries = binary_frames();
        // Drained: sending resumes once a pause of more than the latency has passed.
        p->forced_queued_bytes.reset();
        next();
        tr_gate_clock_t::skip(std::chrono::seconds(1));
        const int64_t resumed_at = c.host(i).second;
        for (int k = 0; k < c_after; ++k)
            next();
        settle(*p);

        EXPECT_EQ(spell_binaries, binaries) << "audio in the spell";
        const auto msgs = relay_clock_messages(from);
        // Inside the spell only transport changes and their references (the instrument's notes
        // are timed against them); the spell ends at the reference its first clock follows.
        size_t at = 0;
        std::vector<std::string> spell;
        for (; at < msgs.size(); ++at)
        {
            const auto& m = msgs[at];
            if (m["message_type"] == "p2s_transport")
                spell.push_back(m["is_transport_started"] == true ? "transport on" : "transport off");
            else if (m["message_type"] != "p2s_clock_rst_time" ||
                     (at + 1 < msgs.size() && msgs[at + 1]["message_type"] == "p2s_clock"))
                break;
            else
                spell.push_back(m["is_playing"] == true ? "reset playing" : "reset stopped");
        }
        EXPECT_EQ(spell, c.spell);
        ASSERT_GE(msgs.size(), at + 3);
        const auto& reset = msgs[at];
        ASSERT_EQ(reset["message_type"], "p2s_clock_rst_time");
        EXPECT_EQ(reset["is_playing"], c.playing_at_end);
        ASSERT_EQ(msgs[at + 1]["message_type"], "p2s_clock");
        EXPECT_EQ(msgs[at + 1]["smp"], reset["smp"]);
        if (c.host_position_at_end)
            EXPECT_EQ(reset["smp"], resumed_at);
        EXPECT_EQ(msgs[at + 2]["message_type"], "p2s_sync") << "a sync point at once";
        size_t resets = 0, clocks = 0;
        for (size_t k = at; k < msgs.size(); ++k)
        {
            resets += msgs[k]["message_type"] == "p2s_clock_rst_time" ? 1 : 0;
            clocks += msgs[k]["message_type"] == "p2s_clock" ? 1 : 0;
        }
        EXPECT_EQ(resets, 1u);
        EXPECT_EQ(clocks, size_t(c_after)) << "clocks of the blocks let through, none of the spell";

        // The audio comes after its reference, clock and sync point.
        const auto frames = relay.frames();
        size_t first_binary = frames.size(), reset_frame = frames.size();
        for (size_t k = frames_from; k < frames.size(); ++k)
        {
            if (frames[k].binary && first_binary == frames.size())
                first_binary = k;
            if (!frames[k].binary && reset_frame == frames.size() &&
                frames[k].payload.find("\"p2s_clock_rst_time\"") != std::string::npos)
                reset_frame = k;
        }
        EXPECT_LT(reset_frame, first_binary);
        EXPECT_LT(first_binary, frames.size()) << "no audio after the spell";
        p.reset();
        play_head = {};
    }
}

// The same against a relay that really stops reading for 30 s, with a TCP window small enough
// that what waits for it waits on this side: in the WebSocket library's queue, or unsent in the
// socket's kernel buffer, which the kernel grows to megabytes before the library's queue grows at
// all. Blocks are played as fast as the sender thread keeps up. For each kind of stream the bytes
// waiting stay under the ceiling instead of growing with the block count (the stream is held once
// what waits is late, usually well before the ceiling); when the relay reads again it gets at most
// about the ceiling's worth of the stream from before the stall (its own small receive buffer
// aside), then a new reference, its clock, a sync point and the audio that follows.
TEST_F(tr_stream, a_relay_that_stops_reading_gets_at_most_the_limit_of_stale_stream_then_a_new_reference)
{
    struct case_t
    {
        const char* name;
        quality_options quality;
        int bit_depth; // announced; -1: any
    };
    const case_t cases[] = {
        {"raw float", {shared::c_codec_raw, 32, 0}, 32},
        {"PCM 16", {shared::c_codec_raw, 16, 0}, 16},
        {"Opus 128 kbit/s", {shared::c_codec_opus, 0, 128000}, -1},
    };
    constexpr int c_stall_blocks = 30 * 48000 / c_block;
    // The relay's own receive buffer (the kernel doubles what it is given), the last block sent
    // before the stream was held, and what the relay had read into its own buffers.
    constexpr size_t c_slack = 64 * 1024;
    relay.set_receive_buffer(16 * 1024);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        start();
        p->change_quality(c.quality);
        ASSERT_TRUE(eventually(
            [&]
            {
                block(false, 0);
                const auto formats = relay_messages("p2s_audio_format");
                return !formats.empty() && formats.back()["codec"] == shared::get_codec_int_name(c.quality.codec) &&
                       (c.bit_depth < 0 || formats.back()["bit_depth"] == c.bit_depth) && !p->format_is_waiting();
            }));
        int64_t samples = 480000;
        const auto next = [&]
        {
            block(true, samples);
            samples += c_block;
            return p->sender_caught_up();
        };
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(next());
        settle(*p);
        const int64_t paused_at = samples;
        const auto queued = [&] { return p->plugin_processor_t::queued_send_bytes(); };

        relay.pause();
        const size_t from = relay.texts().size();
        const size_t frames_from = relay.frames().size();
        int before_held = 0; // blocks queued before the stream was held: the last that added a block's worth
        size_t most = 0, last = queued();
        for (int i = 0; i < c_stall_blocks; ++i)
        {
            ASSERT_TRUE(next());
            const size_t q = queued();
            if (q > last + 512)
                before_held = i + 1;
            last = q;
            most = std::max(most, q);
        }
        ASSERT_LT(before_held, c_stall_blocks / 2) << "30 s of stream never held";
        EXPECT_LE(most, c_congestion_bytes + 32 * 1024)
            << "waiting over the stall, after " << before_held << " blocks before the stream was held";

        relay.resume();
        const int64_t resumed_at = samples;
        const auto reached = [&]
        {
            for (const auto& m : relay_clock_messages(from))
                if (m.contains("smp") && m["smp"].get<int64_t>() >= resumed_at)
                    return true;
            return false;
        };
        ASSERT_TRUE(eventually([&] { return next() && reached(); }));
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(next());
        settle(*p);

        // From the stall: the clocks queued before the stream was held (it resumes only once what
        // waited has drained, so no block slips through with a reference of its own). How much
        // of it there is, is bounded below.
        const auto msgs = relay_clock_messages(from);
        size_t stale_resets = 0, at = 0;
        for (; at < msgs.size(); ++at)
        {
            if (!msgs[at].contains("smp"))
                continue;
            const int64_t smp = msgs[at]["smp"].get<int64_t>();
            if (smp >= resumed_at)
                break;
            EXPECT_GE(smp, paused_at);
            stale_resets += msgs[at]["message_type"] == "p2s_clock_rst_time" ? 1 : 0;
        }
        ASSERT_LT(at + 2, msgs.size());
        EXPECT_EQ(msgs[at]["message_type"], "p2s_clock_rst_time");
        EXPECT_EQ(msgs[at + 1]["message_type"], "p2s_clock");
        EXPECT_EQ(msgs[at + 1]["smp"], msgs[at]["smp"]);
        EXPECT_EQ(msgs[at + 2]["message_type"], "p2s_sync");

        // What reached the relay from the stall, up to the new reference.
        const auto frames = relay.frames();
        const auto is_new_reference = [&](const fake_relay_frame_t& f)
        {
            if (f.binary || f.payload.find("\"p2s_clock_rst_time\"") == std::string::npos)
                return false;
            return nlohmann::json::parse(f.payload)["smp"].get<int64_t>() >= resumed_at;
        };
        size_t stale_bytes = 0, k = frames_from;
        for (; k < frames.size() && !is_new_reference(frames[k]); ++k)
            stale_bytes += frames[k].payload.size();
        ASSERT_LT(k, frames.size()) << "no new reference";
        RecordProperty(std::string(c.name) + ": stale bytes", int(stale_bytes));
        EXPECT_LE(stale_bytes, c_congestion_bytes + c_slack)
            << before_held << " blocks before the stream was held, " << stale_resets << " references in the stall";
        EXPECT_TRUE(std::any_of(frames.begin() + long(k), frames.end(), [](const auto& f) { return f.binary; }))
            << "audio after the new reference";
        p.reset();
    }
}

// When a connection opens, the client rebuilds the encoder for its format
// announcement while the audio thread keeps running. No clock may go out
// before that announcement, and the first clock reset must already carry the
// AAC encoder's delay: a reset with delay 0 followed by clocks with the real
// delay would put every receiver off by that delay for the whole connection.
TEST_F(tr_stream, a_reopened_aac_connection_clocks_with_the_encoder_delay_from_the_start)
{
    start();
    p->change_quality({2, 0, 128000});
    for (int i = 0; i < 4; ++i)
        block(false, 0);
    settle(*p);
    const auto c = p->client();
    ASSERT_TRUE(c && c->current_encoder);
    ASSERT_GT(c->current_encoder->sample_delay(c_block), 0);

    const size_t from = relay.texts().size();
    {
        // The encoder is being rebuilt for the new connection's announcement.
        std::unique_lock<std::shared_mutex> rebuilding(c->encoder_lock);
        relay.close_transmitters();
        ASSERT_TRUE(eventually([&] { return !c->connected.load(); }));
        ASSERT_TRUE(eventually([&] { return c->connected.load(); }));
        for (int i = 0; i < 3; ++i)
            block(false, 0);
        // Time for the sender to hand on whatever those blocks queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(eventually([&] { return c->format_sent.load(); }));
    for (int i = 0; i < 6; ++i)
        block(false, 0);
    settle(*p);

    std::vector<nlohmann::json> msgs;
    const auto texts = relay.texts();
    for (size_t i = from; i < texts.size(); ++i)
    {
        const auto js = nlohmann::json::parse(texts[i], nullptr, false);
        const std::string type = js.is_object() ? js.value("message_type", "") : "";
        if (type == "p2s_audio_format" || type == "p2s_clock" || type == "p2s_clock_rst_time" || type == "p2s_sync")
            msgs.push_back(js);
    }
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front()["message_type"], "p2s_audio_format");
    EXPECT_EQ(msgs.front()["codec"], "aac");

    // Every clock after a reset moves on by one block from the reset's position.
    size_t resets = 0, clocks = 0;
    int64_t expected = 0;
    for (const auto& m : msgs)
    {
        if (m["message_type"] == "p2s_clock_rst_time")
        {
            ++resets;
            expected = m["smp"];
        }
        else if (m["message_type"] == "p2s_clock")
        {
            ++clocks;
            EXPECT_EQ(m["smp"], expected) << "clock " << clocks;
            expected += c_block;
        }
    }
    EXPECT_EQ(resets, 1u);
    EXPECT_GE(clocks, 6u);
}

namespace
{
bool avcodec_mapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libavcodec.so") != std::string::npos)
            return true;
    return false;
}
} // namespace

// AAC wider than stereo is encoded on a worker thread: its messages leave one
// block later than inline, and the clocks carry that block in their delay.
TEST_F(tr_stream, aac_clocks_carry_the_delay_of_the_encoder_where_it_runs)
{
    struct case_t
    {
        int channels;
        bool on_worker;
    };
    for (const case_t& c : {case_t{2, false}, case_t{8, true}})
    {
        SCOPED_TRACE(c.channels);
        p = make(false);
        const set channels = c.channels == 2 ? set::stereo() : set::discreteChannels(c.channels);
        ASSERT_TRUE(p->setBusesLayout(layout(channels, channels)));
        prepare(*p, 48000, c_block);
        ASSERT_TRUE(connect(*p, c.channels));
        p->change_quality({2, 0, 128000});
        juce::AudioBuffer<float> audio(c.channels, c_block);
        auto run = [&](bool playing, int64_t samples)
        {
            play_head.playing = playing;
            play_head.samples = samples;
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < c_block; ++i)
                    audio.setSample(ch, i, 0.3f * std::sin(float(i + samples) * 0.05f * float(ch + 1)));
            p->processBlock(audio, midi);
        };
        // The new format is committed once the old one's audio has left.
        auto client = p->client();
        ASSERT_TRUE(client);
        ASSERT_TRUE(eventually(
            [&]
            {
                run(false, 0);
                std::shared_lock<std::shared_mutex> lock(client->encoder_lock);
                return client->current_encoder && client->current_encoder->format.codec == 2;
            }));
        settle(*p);

        auto* worker = dynamic_cast<encoder_mt_t*>(client->current_encoder.get());
        EXPECT_EQ(worker != nullptr, c.on_worker);

        const size_t from = relay.texts().size();
        const size_t audio_from = binary_frames();
        for (int i = 0; i < 40; ++i)
        {
            run(true, 480000 + int64_t(i) * c_block);
            if (worker) // the time it has between blocks in a host
                worker->wait_idle();
        }
        settle(*p);

        // 512-frame blocks: one block's wait for a whole AAC frame, the
        // codec's 1024 frames, and on the worker one block more.
        const int64_t delay = 512 + 1024 + (c.on_worker ? c_block : 0);
        int64_t expected = 480000 - delay;
        size_t clocks = 0;
        for (const auto& m : relay_clock_messages(from))
        {
            if (m["message_type"] == "p2s_clock_rst_time")
                EXPECT_EQ(m["smp"], 480000 - delay);
            if (m["message_type"] != "p2s_clock")
                continue;
            EXPECT_EQ(m["smp"], expected);
            expected += c_block;
            ++clocks;
        }
        EXPECT_EQ(clocks, 40u);
        EXPECT_GE(binary_frames() - audio_from, 18u); // 40 blocks are 20 AAC cycles

        // A host removing the plug-in right after it streamed: the connection
        // closes with its reason and the host is not held up. The processor
        // waits for every other holder of its client, so this copy goes first.
        worker = nullptr;
        client.reset();
        const auto destroying = std::chrono::steady_clock::now();
        p.reset();
        const auto took = std::chrono::steady_clock::now() - destroying;
        EXPECT_LT(took, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        ASSERT_TRUE(relay.wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        const auto hs = relay.handshakes();
        ASSERT_FALSE(hs.empty());
        EXPECT_EQ(hs.back().close_code, 1000);
        EXPECT_EQ(hs.back().close_reason, "ws_client_t destroyed");
        play_head = {};
    }
}

// libavcodec is opened by the first AAC stream, not by loading the plug-in: a
// host that streams Opus and PCM only never maps it. Run in a process of its
// own, since a library once mapped stays mapped; this binary links no
// libavcodec itself.
TEST_F(tr_stream, a_host_streaming_opus_and_pcm_never_maps_libavcodec)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = avcodec_mapped() ? 1 : 0;
            if (code == 0)
            {
                start();
                for (const quality_options q : {quality_options{3, 0, 256000}, quality_options{0, 16, 0},
                                                quality_options{0, 24, 0}, quality_options{0, 32, 0}})
                {
                    p->change_quality(q);
                    const int64_t from = play_until_format_committed(0);
                    for (int i = 0; i < 8; ++i)
                        block(true, from + int64_t(i) * c_block);
                    settle(*p);
                }
                code = binary_frames() == 0 ? 2 : avcodec_mapped() ? 3 : 0;
            }
            if (code == 0)
            {
                p->change_quality({2, 0, 128000});
                code = avcodec_mapped() ? 0 : 4;
                const size_t audio_from = binary_frames();
                const int64_t from = play_until_format_committed(0);
                for (int i = 0; i < 16; ++i)
                    block(true, from + int64_t(i) * c_block);
                settle(*p);
                if (code == 0 && binary_frames() == audio_from)
                    code = 5;
            }
            std::fflush(nullptr);
            std::_Exit(code);
        },
        testing::ExitedWithCode(0), "");
}

namespace
{
// Our own threads (named "sv-...") that woke over a second, with how often.
std::map<std::string, uint64_t> own_wakeups_over_a_second()
{
    const auto before = sonvia::test::read_thread_activity();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = sonvia::test::read_thread_activity();
    std::map<std::string, uint64_t> woke;
    for (const auto& [name, a] : sonvia::test::activity_by_name(before, after))
        if (name.rfind("sv-", 0) == 0 && a.voluntary != 0)
            woke[name] = a.voluntary;
    return woke;
}
} // namespace

// With nothing to do, the sender, the HTTP worker and the rest wait for an event rather than
// look at an interval: signed out, and connected once the stream has stopped, none of them wakes.
TEST_F(tr_stream, own_threads_do_not_wake_while_nothing_is_to_do)
{
    p = make(false);
    ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
    prepare(*p, 48000, c_block);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(own_wakeups_over_a_second(), (std::map<std::string, uint64_t>{})) << "signed out";

    p.reset();
    start();
    for (int i = 0; i < 20; ++i)
        block(false, 0);
    settle(*p);
    // The sender watches a stream for a moment after its last block.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(own_wakeups_over_a_second(), (std::map<std::string, uint64_t>{})) << "connected, no block";
    EXPECT_TRUE(p->client() && p->client()->connected.load());
}
