// Blocks longer than the maximum a host promised in setupProcessing, handed to each bundle as
// built through its own IAudioProcessor. Hosts do send them; the bundles must take any length,
// audio and events continuous across the block, and never write past a buffer. The process runs
// with AddressSanitizer's runtime (see CMakeLists.txt): the wrapper's buffer copies go through
// memcpy and memset, which the runtime checks, so a write past a buffer of the bundle is reported
// even though the bundle itself is not instrumented.

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstevents.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/message_pump.h"
#include "tests/support/raw_vst3_process.h"
#include "tests/support/streaming_bundle.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

// Leaks are not what this process is checked for: the framework keeps some of its objects
// until the process ends.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=0";
}

using namespace sonvia::test;
using namespace std::chrono_literals;
namespace vst = Steinberg::Vst;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_max_block = 512; // what setupProcessing promised

/// A different ramp on each channel, so that frames swapped between pieces, or between
/// channels, show.
float ramp(int ch, int64_t frame)
{
    return (ch == 0 ? 1.0f : -1.0f) * float(frame % 8192 + 1) / 8192.0f;
}

/// The first frame of `channel` in [0, frames) that is not `expected(frame)`, or -1.
template <typename expected_fn>
int first_difference(const float* channel, int frames, expected_fn expected)
{
    for (int i = 0; i < frames; ++i)
        if (channel[i] != expected(i))
            return i;
    return -1;
}

struct bundle_t
{
    const char* binary;
    const char* name;
    bool passes_input; // a transmitter not signed in passes its input on; the receiver is silent
};

struct oversized_blocks : ::testing::TestWithParam<bundle_t>, bundle_home_t
{
};

TEST_P(oversized_blocks, are_processed_whole_and_in_order)
{
    const auto& b = GetParam();
    auto host = load_stereo_bundle(b.binary, c_rate, c_max_block);
    ASSERT_NE(host, nullptr);
    raw_vst3_processor_t raw(host->instance(), c_rate, c_max_block);
    ASSERT_TRUE(raw.ok());

    int64_t position = 0;
    for (const int frames : {513, 600, 1024, 4096, 512})
    {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const auto context = raw_context(c_rate, position, true, 120.0);
        raw.grow(frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
            {
                raw.input(0, ch)[i] = ramp(ch, position + i);
                raw.output(0, ch)[i] = 7.0f;
            }
        ASSERT_EQ(raw.process_raw(&context, frames, nullptr, nullptr), Steinberg::kResultOk);
        for (int ch = 0; ch < 2; ++ch)
        {
            const int bad = first_difference(raw.output(0, ch), frames,
                                             [&](int i) { return b.passes_input ? ramp(ch, position + i) : 0.0f; });
            EXPECT_EQ(bad, -1) << "channel " << ch;
        }
        position += frames;
    }
    host->release();
}

// A block put together by hand, for what no well-behaved host sends. Every channel's buffer is
// `frames` long plus a guard of marked frames that nothing may write.
struct hand_block_t
{
    static constexpr float marker = 7.0f;
    static constexpr int guard = 64;

    hand_block_t(int frames_in, const std::vector<int>& in, const std::vector<int>& out) : frames(frames_in)
    {
        add_buses(inputs, in);
        add_buses(outputs, out);
        for (size_t b = 0; b < in.size(); ++b)
            for (int ch = 0; ch < in[b]; ++ch)
                for (int i = 0; i < frames; ++i)
                    inputs[b].channelBuffers32[ch][i] = ramp(ch, i);
        data.processMode = vst::kRealtime;
        data.symbolicSampleSize = vst::kSample32;
        data.numSamples = frames;
        data.numInputs = Steinberg::int32(inputs.size());
        data.inputs = inputs.data();
        data.numOutputs = Steinberg::int32(outputs.size());
        data.outputs = outputs.data();
        data.processContext = &context;
    }

    void add_buses(std::vector<vst::AudioBusBuffers>& buses, const std::vector<int>& channel_counts)
    {
        for (const int n : channel_counts)
        {
            auto& ptrs = pointers.emplace_back();
            for (int ch = 0; ch < n; ++ch)
                ptrs.push_back(storage.emplace_back(size_t(frames + guard), marker).data());
            vst::AudioBusBuffers bus;
            bus.numChannels = n;
            bus.channelBuffers32 = ptrs.data();
            buses.push_back(bus);
        }
    }

    int frames;
    std::vector<std::vector<float>> storage;
    std::vector<std::vector<float*>> pointers; // one array per bus
    std::vector<vst::AudioBusBuffers> inputs, outputs;
    vst::ProcessContext context = raw_context(c_rate, 0, true, 120.0);
    vst::ProcessData data;
};

TEST(oversized_hostile_blocks, never_write_past_a_buffer)
{
    enum outputs_t
    {
        silent,   // every output channel the block hands over carries silence
        untouched // no output frame is written
    };
    using data_t = vst::ProcessData;
    struct hostile_case_t
    {
        const char* what;
        void (*spoil)(data_t&); // what is wrong with the block, if not its buses
        bool refused;
        outputs_t outputs;
        int frames = 1024;
        std::vector<int> in{2}, out{2}; // channels of each bus
    };
    const hostile_case_t cases[] = {
        {"no frames", nullptr, false, untouched, 0},
        {"a negative length", [](data_t& d) { d.numSamples = -1; }, true, untouched},
        {"no input buffers", [](data_t& d) { d.inputs = nullptr; }, false, silent},
        {"a negative input bus count", [](data_t& d) { d.numInputs = -1; }, false, silent},
        {"no output buffers", [](data_t& d) { d.outputs = nullptr; }, false, untouched},
        {"an input bus without channels", [](data_t& d) { d.inputs[0].channelBuffers32 = nullptr; }, false, silent},
        {"a null input channel", [](data_t& d) { d.inputs[0].channelBuffers32[1] = nullptr; }, false, silent},
        {"a null output channel", [](data_t& d) { d.outputs[0].channelBuffers32[1] = nullptr; }, false, silent},
        {"a negative input channel count", [](data_t& d) { d.inputs[0].numChannels = -2; }, false, silent},
        {"fewer channels than the layout", nullptr, false, silent, 1024, {1}, {1}},
        {"an output bus the plug-in does not have", nullptr, false, silent, 1024, {2}, {2, 2}},
        {"more buses than the wrapper takes", nullptr, true, silent, 1024, {2}, std::vector<int>(17, 1)},
        {"more channels than the wrapper takes", nullptr, true, silent, 1024, {2}, {200}},
    };

    bundle_home_t home;
    auto host = load_stereo_bundle(SONVIA_FX_BINARY, c_rate, c_max_block);
    ASSERT_NE(host, nullptr);
    raw_vst3_processor_t raw(host->instance(), c_rate, c_max_block);
    ASSERT_TRUE(raw.ok());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        hand_block_t block(c.frames, c.in, c.out);
        if (c.spoil)
            c.spoil(block.data);
        const auto result = raw.process_data(block.data);
        EXPECT_EQ(result, c.refused ? Steinberg::kResultFalse : Steinberg::kResultOk);

        for (size_t b = 0; b < block.pointers.size(); ++b)
            for (size_t ch = 0; ch < block.pointers[b].size(); ++ch)
            {
                const float* channel = block.pointers[b][ch];
                if (channel == nullptr || b < c.in.size())
                    continue; // an input, or a channel the block does not hand over
                const float want = c.outputs == silent ? 0.0f : hand_block_t::marker;
                const auto where = "output " + std::to_string(b - c.in.size()) + " channel " + std::to_string(ch);
                EXPECT_EQ(first_difference(channel, c.frames, [&](int) { return want; }), -1) << where;
                EXPECT_EQ(
                    first_difference(channel + c.frames, hand_block_t::guard, [](int) { return hand_block_t::marker; }),
                    -1)
                    << "past the end of " << where;
            }
    }
    host->release();
}

INSTANTIATE_TEST_SUITE_P(built, oversized_blocks,
                         ::testing::Values(bundle_t{SONVIA_FX_BINARY, "effect", true},
                                           bundle_t{SONVIA_INSTRUMENT_BINARY, "instrument", true},
                                           bundle_t{SONVIA_RECEIVER_BINARY, "receiver", false}),
                         [](const auto& p) { return std::string(p.param.name); });
// The instrument streaming: the notes of one long block reach the relay at their places in the
// block (those the host put before its start or past its end too, as a block that fits would
// have them), and the stream's clock and position run on through the block's pieces as if the
// host had sent blocks that fit.
struct oversized_block_stream : ::testing::Test, bundle_services_t
{
    void SetUp() override
    {
        const auto settings =
            stored_sign_in("long@example.com", shared::credentials_t::encode_password("pw-long-blocks", 2));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }
};

TEST_F(oversized_block_stream, carries_notes_clock_and_position_through_the_pieces)
{
    auto tx = load_streaming_transmitter(SONVIA_INSTRUMENT_BINARY, "Long blocks", "long-out", c_rate, c_max_block);
    ASSERT_NE(tx, nullptr);
    raw_vst3_processor_t raw(tx->instance(), c_rate, c_max_block);
    ASSERT_TRUE(raw.ok());

    int64_t position = 0;
    auto run_block = [&](int frames, raw_event_list_t* in)
    {
        const auto context = raw_context(c_rate, position, true, 120.0);
        raw.process_in_time(&context, frames, in);
        position += frames;
    };
    ASSERT_TRUE(play_until_relay_has(relay, "p2s_clock", [&] { run_block(c_max_block, nullptr); }))
        << "the instrument did not stream";
    for (int i = 0; i < 10; ++i)
        run_block(c_max_block, nullptr);

    const int frames = 4096;
    const int offsets[] = {-3, 0, 511, 512, 1500, 4095, 4100};
    raw_event_list_t in;
    for (size_t k = 0; k < std::size(offsets); ++k)
    {
        vst::Event e{};
        e.type = vst::Event::kNoteOnEvent;
        e.sampleOffset = offsets[k];
        e.noteOn.pitch = Steinberg::int16(60 + k);
        e.noteOn.velocity = 0.5f;
        in.events.push_back(e);
    }
    const int64_t long_block_at = position;
    const size_t resets_before = relay_messages(relay, "p2s_clock_rst_time").size();
    run_block(frames, &in);
    const auto sent_until = std::chrono::steady_clock::now() + 10s;
    while (relay_messages(relay, "p2s_midi").size() < std::size(offsets) &&
           std::chrono::steady_clock::now() < sent_until)
        run_block(c_max_block, nullptr);
    for (int i = 0; i < 5; ++i)
        run_block(c_max_block, nullptr);

    // The notes, in order, each at its offset from the first one.
    const auto notes = relay_messages(relay, "p2s_midi");
    ASSERT_EQ(notes.size(), std::size(offsets));
    const auto seconds = [](const nlohmann::json& m) { return m.value("sec", 0.0) + 1e-9 * m.value("nsec", 0.0); };
    for (size_t k = 0; k < notes.size(); ++k)
    {
        static const char digits[] = "0123456789abcdef";
        const int pitch = 60 + int(k);
        EXPECT_EQ(notes[k].value("bytes", "").substr(0, 4), std::string("90") + digits[pitch >> 4] + digits[pitch & 15])
            << "note " << k;
        EXPECT_NEAR((seconds(notes[k]) - seconds(notes[0])) * c_rate, offsets[k] - offsets[0], 0.01) << "note " << k;
    }

    // The stream's clock runs on without a new reference, one piece after the other.
    EXPECT_EQ(relay_messages(relay, "p2s_clock_rst_time").size(), resets_before);
    const auto clocks = relay_messages(relay, "p2s_clock");
    for (size_t k = 1; k < clocks.size(); ++k)
    {
        EXPECT_LE(clocks[k].value("bs", 0), c_max_block) << "clock " << k;
        EXPECT_EQ(clocks[k].value("smp", int64_t(0)),
                  clocks[k - 1].value("smp", int64_t(0)) + clocks[k - 1].value("bs", 0))
            << "clock " << k;
    }

    // Positions inside the long block go out with the beat that belongs to them.
    bool inside = false;
    for (const auto& sync : relay_messages(relay, "p2s_sync"))
    {
        const double at = sync.value("sec", 0.0);
        EXPECT_NEAR(sync.value("ppq", -1.0), at * 2.0, 1e-9) << "at " << at << " s";
        inside = inside || (at * c_rate > double(long_block_at) && at * c_rate < double(long_block_at + frames));
    }
    EXPECT_TRUE(inside) << "no position from inside the long block";

    // A stopped host gives one position block after block; so do the pieces of its long block.
    const size_t syncs_before = relay_messages(relay, "p2s_sync").size();
    const int64_t stopped_at = position;
    const auto stopped = raw_context(c_rate, stopped_at, false, 120.0);
    for (const int n : {c_max_block, c_max_block, frames, c_max_block, c_max_block})
        raw.process_in_time(&stopped, n);
    sonvia_test::pump_messages(300); // what the sender took last reaches the relay
    const auto syncs = relay_messages(relay, "p2s_sync");
    for (size_t k = syncs_before; k < syncs.size(); ++k)
        EXPECT_DOUBLE_EQ(syncs[k].value("sec", -1.0), double(stopped_at) / c_rate) << "sync " << k;

    tx->release();
    tx.reset();
}
} // namespace
