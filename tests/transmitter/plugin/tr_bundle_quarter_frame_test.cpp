// A MIDI time code quarter frame that a host hands the instrument bundle, as VST3 carries one (a
// LegacyMIDICCOutEvent of kCtrlQuarterFrame whose value is the whole data byte), streams to the
// relay as the two bytes F1 and that data byte, for each of the eight pieces. The events go in
// through the bundle's own IAudioProcessor (JUCE's hosting would make the event itself).

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstmidicontrollers.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/raw_vst3_process.h"
#include "tests/support/streaming_bundle.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace sonvia::test;
using namespace std::chrono_literals;
namespace vst = Steinberg::Vst;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;

struct tr_bundle_quarter_frame_test : ::testing::Test, bundle_services_t
{
    void SetUp() override
    {
        const auto settings =
            stored_sign_in("qf@example.com", shared::credentials_t::encode_password("pw-quarter-frames", 2));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }
};

/// The p2s_midi "bytes" texts the relay received, in order.
std::vector<std::string> midi_sent(const fake_relay_t& relay)
{
    std::vector<std::string> out;
    for (const auto& m : relay_messages(relay, "p2s_midi"))
        out.push_back(m.value("bytes", ""));
    return out;
}

TEST_F(tr_bundle_quarter_frame_test, quarter_frames_from_the_host_stream_with_their_piece_numbers)
{
    auto tx = load_streaming_transmitter(SONVIA_INSTRUMENT_BINARY, "Quarter frames", "qf-out", c_rate, c_block);
    ASSERT_NE(tx, nullptr);
    raw_vst3_processor_t raw(tx->instance(), c_rate, c_block);
    ASSERT_TRUE(raw.ok());

    int64_t position = 0;
    auto run_block = [&](raw_event_list_t* in)
    {
        const auto context = raw_context(c_rate, position);
        raw.process_in_time(&context, c_block, in);
        position += c_block;
    };
    ASSERT_TRUE(play_until_relay_has(relay, "p2s_audio_format", [&] { run_block(nullptr); }))
        << "the instrument did not stream";
    for (int i = 0; i < 10; ++i)
        run_block(nullptr);

    // The time 01:23:45:27 at 30 fps, one piece a block.
    const uint8_t pieces[8] = {0x0b, 0x11, 0x2d, 0x32, 0x47, 0x51, 0x61, 0x76};
    for (const uint8_t value : pieces)
    {
        raw_event_list_t in;
        vst::Event e{};
        e.type = vst::Event::kLegacyMIDICCOutEvent;
        e.sampleOffset = 100;
        e.midiCCOut.controlNumber = vst::kCtrlQuarterFrame;
        e.midiCCOut.channel = 0;
        e.midiCCOut.value = Steinberg::int8(value);
        in.events.push_back(e);
        run_block(&in);
    }
    const auto sent_until = std::chrono::steady_clock::now() + 10s;
    while (midi_sent(relay).size() < 8 && std::chrono::steady_clock::now() < sent_until)
        run_block(nullptr);

    const std::vector<std::string> sent = midi_sent(relay);
    ASSERT_EQ(sent.size(), 8u);
    for (int p = 0; p < 8; ++p)
    {
        static const char digits[] = "0123456789abcdef";
        const std::string expected = std::string("f1") + digits[pieces[p] >> 4] + digits[pieces[p] & 0xf];
        EXPECT_EQ(sent[size_t(p)], expected) << "piece " << p;
    }

    tx->release();
    tx.reset();
}
} // namespace
