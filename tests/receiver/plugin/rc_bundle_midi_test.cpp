// The bundles as built, end to end in one headless host: the instrument,
// restored signed in, sends time-stamped MIDI through the fake relay; the
// receiver, restored onto its session with a MIDI latency equal to the
// stream's latency, hands every note to its host that much later, within one
// block, with its bytes unchanged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "receiver/midi/wall_clock.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr double c_latency = 0.5; // the stream's latency, seconds
const char* const c_user = "midi@example.com";
const char* const c_password = "pw-midi";
const char* const c_output_id = "midi-out";

struct rc_bundle_midi_test : ::testing::Test, bundle_services_t
{
    void SetUp() override
    {
        point_receivers_at(coordinator, relay.host());
        const auto settings = stored_sign_in(c_user, shared::credentials_t::encode_password(c_password, 2));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }

    static juce::MemoryBlock instrument_state()
    {
        return as_host_state(tr_host_state_block(
            streaming_transmitter_state("MIDI session", {c_rate, 24, false, 2, 0, 0, 0}, c_latency, c_output_id, 2)));
    }

    // Saved a second ago while connected; MIDI to the host, as late as the audio.
    juce::MemoryBlock receiver_state(const std::string& session_id) const
    {
        rc_host_state_t s;
        s.link = "https://127.0.0.1:" + std::to_string(coordinator.port()) + "/sessions/?sess_id=" + session_id + "#" +
                 c_output_id;
        s.connected = true;
        s.save_time = int64_t(std::time(nullptr)) - 1;
        s.enable_midi_out = true;
        s.daw_midi_out = true;
        s.midi_user_latency = c_latency;
        return as_host_state(rc_host_state_block(s));
    }
};

TEST_F(rc_bundle_midi_test, instrument_notes_reach_the_receivers_host_one_stream_latency_later)
{
    auto tx = load_stereo_bundle(SONVIA_INSTRUMENT_BINARY, c_rate, c_block);
    ASSERT_NE(tx, nullptr);
    tx->set_state(instrument_state());

    std::unique_ptr<headless_host_t> rx;
    int64_t n = 0;             // global sample index of the next block
    int64_t play_from = -1;    // the transport runs from here
    long double play_wall = 0; // wall clock when the block at play_from was processed
    // Each note at the wall-clock time it stands for: for the sender, its clock
    // reference plus the note's place in the stream; for the receiver's host, the
    // block's wall clock plus the note's offset in it.
    std::vector<std::pair<long double, std::vector<uint8_t>>> sent, received;
    juce::AudioBuffer<float> tb(2, c_block), rb(2, c_block);
    auto next = std::chrono::steady_clock::now();
    // Blocks at the pace of real time, as a host plays them.
    auto run_block = [&](std::optional<uint8_t> note = {})
    {
        tb.clear();
        juce::MidiBuffer midi;
        if (note)
        {
            const int at = 100;
            midi.addEvent(juce::MidiMessage::noteOn(1, *note, uint8_t(90)), at);
            sent.push_back({play_wall + (long double)(n + at - play_from) / c_rate, {0x90, *note, 90}});
        }
        play_head_state_t ph;
        ph.is_playing = play_from >= 0;
        ph.time_in_samples = ph.is_playing ? n - play_from : 0;
        ph.time_in_seconds = double(ph.time_in_samples) / c_rate;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        if (n == play_from)
            play_wall = wall_clock_now(); // the instrument takes its clock reference in this block
        tx->process(tb, midi, ph);
        if (rx)
        {
            rb.clear();
            juce::MidiBuffer out;
            const long double block_wall = wall_clock_now();
            rx->process(rb, out, ph);
            for (const auto event : out)
            {
                const juce::MidiMessage m = event.getMessage();
                received.push_back({block_wall + (long double)(event.samplePosition) / c_rate,
                                    std::vector<uint8_t>(m.getRawData(), m.getRawData() + m.getRawDataSize())});
            }
        }
        n += c_block;
        next += std::chrono::microseconds(int64_t(1e6 * c_block / c_rate));
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() > next + 200ms)
            next = std::chrono::steady_clock::now(); // a stall: no burst to catch up
    };

    const auto until = std::chrono::steady_clock::now() + 15s;
    auto has_text = [&](const char* type)
    {
        for (const auto& t : relay.texts())
            if (t.find(type) != std::string::npos)
                return true;
        return false;
    };
    while (!has_text("p2s_audio_format") && std::chrono::steady_clock::now() < until)
        run_block();
    ASSERT_TRUE(has_text("p2s_audio_format")) << "the instrument did not stream";

    const auto hs = relay.handshakes();
    ASSERT_FALSE(hs.empty());
    const std::string prefix = "/connections/p2s/";
    const std::string session_id =
        hs[0].resource.substr(prefix.size(), hs[0].resource.find('/', prefix.size()) - prefix.size());
    rx = load_stereo_bundle(SONVIA_RECEIVER_BINARY, c_rate, c_block);
    ASSERT_NE(rx, nullptr);
    rx->set_state(receiver_state(session_id));
    while (relay.open_receivers() < 1 && std::chrono::steady_clock::now() < until + 10s)
        run_block();
    ASSERT_EQ(relay.open_receivers(), 1u) << "the receiver did not connect";
    for (int i = 0; i < 20; ++i)
        run_block();

    // The transport starts: the instrument takes a fresh clock reference, which
    // the relay hands on as the receiver's MIDI reset point; a note every 10
    // blocks, then time for the last one to come out.
    play_from = n;
    for (int i = 0; i < 100; ++i)
        run_block(i % 10 == 5 ? std::optional<uint8_t>(uint8_t(50 + i / 10)) : std::nullopt);
    for (int i = 0; i < int(2 * c_latency * c_rate / c_block); ++i)
        run_block();

    ASSERT_EQ(sent.size(), 10u);
    ASSERT_EQ(received.size(), sent.size()) << "every note once";
    for (size_t i = 0; i < sent.size(); ++i)
    {
        SCOPED_TRACE("note " + std::to_string(i));
        EXPECT_EQ(received[i].second, sent[i].second);
        EXPECT_NEAR(double(received[i].first - sent[i].first), c_latency, c_block / c_rate);
    }

    rx->release();
    rx.reset();
    tx->release();
    tx.reset();
}

} // namespace
