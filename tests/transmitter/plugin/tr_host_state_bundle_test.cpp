// The transmitter bundles as built, in the headless host: a host state saved
// moments ago signs in with the stored credentials and streams to the relay;
// an old state, or one without a stored password, does not.

#include <gtest/gtest.h>

#include <opus/opus_multistream.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "common/shared_utils.h"
#include "tests/support/adts_test_decoder.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/transmitter/codec/encoder_test_util.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
// One block of 512 samples at 48000 Hz lasts about 10.67 ms. The expected positions, clock steps
// and MIDI times below are all worked out from these two values.
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr int c_channels = 2;
const char* const c_user = "e2e@example.com";
const char* const c_password = "pw-e2e";
const char* const c_session = "E2E session";
const char* const c_output_id = "e2e-out";

// The hosting side keeps a VST3 plug-in's state as XML holding the
// component's own bytes in Base64; these convert between the two.

std::string component_state_of(const juce::MemoryBlock& host_state)
{
    // Data that is not JUCE's binary XML gives a null pointer here. The memory block then stays
    // empty and the result is an empty string.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(host_state.getData(), int(host_state.getSize()));
    juce::MemoryBlock mem;
    if (xml)
        if (const auto* c = xml->getChildByName("IComponent"))
            mem.fromBase64Encoding(c->getAllSubText());
    // The size is passed explicitly because the component's bytes may contain zeros, which would
    // end a plain C string early.
    return std::string(static_cast<const char*>(mem.getData()), mem.getSize());
}

// One run of the streaming test. The compressed cases leave the bit depth at 0 and the PCM cases
// leave the bitrate at 0, so a check on either must look at the codec first.
struct codec_case_t
{
    const char* name;
    bool instrument;
    int32_t codec; // 0 raw PCM, 2 AAC, 3 Opus
    int32_t bit_depth;
    double bitrate;
};

// Input channel c at global sample n: silence before `start`, then a sine.
float input_sample(int c, int64_t n, int64_t start)
{
    if (n < start)
        return 0.0f;
    // Each channel has its own frequency, so swapped or mixed channels fail the comparison with
    // the reference.
    const double f = c == 0 ? 441.0 : 662.0;
    // The phase counts from `start`, so the sine begins at zero without a click, and the reference
    // can be rebuilt later from the same function.
    return float(0.5 * std::sin(2.0 * M_PI * f * double(n - start) / c_rate));
}

// Bundles stay loaded from one test to the next: one authority for them all.
struct bundle_fixture_t : ::testing::Test, bundle_services_t
{
    bundle_fixture_t() : bundle_services_t(authority_t::per_process) {}

    // Without a password the settings still name the user, but the stored password is an empty
    // string.
    void write_settings(bool with_password)
    {
        const auto settings = stored_sign_in(
            c_user, with_password ? shared::credentials_t::encode_password(c_password, 4) : std::string());
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }

    // Builds what a host would hand back on loading a project: the transmitter's state block,
    // saved `age_s` seconds ago, wrapped in the host's format. component_state_of() undoes that
    // wrapping.
    static juce::MemoryBlock host_state(const codec_case_t& c, int64_t age_s)
    {
        const shared::audio_format format{c_rate, c.bit_depth, false, c_channels, c.codec, c.bitrate, 0};
        return as_host_state(
            tr_host_state_block(streaming_transmitter_state(c_session, format, 0.75, c_output_id, age_s)));
    }

    // Parsing does not throw: a malformed text becomes a discarded value and keeps its place.
    // Indices here therefore match those of relay.texts(), which the streaming test needs to tell
    // messages from before and after the transport start.
    std::vector<json> relay_texts() const
    {
        std::vector<json> out;
        for (const auto& t : relay.texts())
            out.push_back(json::parse(t, nullptr, false));
        return out;
    }

    // The object check comes first because value() throws on any other JSON type.
    bool relay_has(const std::string& type) const
    {
        for (const auto& js : relay_texts())
            if (js.is_object() && js.value("message_type", "") == type)
                return true;
        return false;
    }

    size_t binary_frames() const { return relay_binary_frames(relay); }
};

// The parameter comes from a separate interface, so the plain fixture can also serve the test
// below that takes none.
class tr_host_state_bundle : public bundle_fixture_t, public ::testing::WithParamInterface<codec_case_t>
{
};

// Runs in phases: sign-in, stopped blocks of silence until the stream is up, 200 playing blocks
// with the sine, then 30 stopped ones. Only after that are the relay's handshake, texts and audio
// frames checked against what was fed in.
TEST_P(tr_host_state_bundle, recent_state_signs_in_and_streams)
{
    const codec_case_t c = GetParam();
    write_settings(true);
    auto host = load_stereo_bundle(c.instrument ? SONVIA_INSTRUMENT_BINARY : SONVIA_FX_BINARY, c_rate, c_block);
    ASSERT_NE(host, nullptr);
    host->set_state(host_state(c, 2));

    // Sign-in with the stored credentials.
    ASSERT_TRUE(coordinator.wait_for_requests(1));
    const auto login = coordinator.requests()[0].json();
    EXPECT_EQ(login["message_type"], "login");
    EXPECT_EQ(login["login"], c_user);
    EXPECT_EQ(login["password"], c_password);

    // Blocks run in real time-ish; the signal starts once the stream is up.
    juce::AudioBuffer<float> buffer(c_channels, c_block);
    play_head_state_t ph;
    int64_t n = 0;                                                   // global sample index of the next block
    int64_t start = -1;                                              // first sample of the sine
    int64_t play_from = -1;                                          // first sample of the playing transport
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> midi_sent; // global sample, bytes
    const int64_t host_offset = 480000; // the host's position when the transport starts: 10 s
    size_t frames_at_start = 0;         // PCM: one binary message per block from `start` on
    auto run_block = [&]
    {
        // While `start` is negative the sine is placed at INT64_MAX, which makes each sample
        // silent.
        for (int ch = 0; ch < c_channels; ++ch)
            for (int i = 0; i < c_block; ++i)
                buffer.setSample(ch, i, input_sample(ch, n + i, start < 0 ? INT64_MAX : start));
        juce::MidiBuffer midi;
        // Every seventh block carries a note, which gives 28 or 29 events over the 200 playing
        // blocks.
        if (c.instrument && play_from >= 0 && (n / c_block) % 7 == 0)
        {
            // The offset changes with the block number and stays below 300, inside the 512-sample
            // block. Events thus fall at different places within blocks, and a time rounded to the
            // block start would be noticed.
            const int pos = int((n / c_block) % 300);
            const uint8_t note = uint8_t(40 + (n / c_block) % 40);
            midi.addEvent(juce::MidiMessage::noteOn(1, note, uint8_t(100)), pos);
            midi_sent.push_back({n + pos, {0x90, note, 100}});
        }
        ph.is_playing = play_from >= 0;
        ph.time_in_samples = ph.is_playing ? host_offset + (n - play_from) : 0;
        ph.time_in_seconds = double(ph.time_in_samples) / c_rate;
        // Two quarter notes a second, which is 120 bpm.
        ph.ppq_position = ph.time_in_seconds * 2.0;
        host->process(buffer, midi, ph);
        n += c_block;
        // `n` has already moved on, so the count includes the block just processed: after the
        // first sine block it is frames_at_start + 1. The other codecs do not send one message per
        // block, so they are paced by a short sleep instead.
        if (c.codec == 0 && start >= 0)
        {
            // A busy machine must not make the bundle drop blocks for congestion: stay
            // at most a few blocks ahead of what the relay has received.
            const size_t sent = frames_at_start + size_t((n - start) / c_block);
            relay.wait_until([&](const fake_relay_t&) { return binary_frames() + 8 >= sent; }, 5s);
        }
        else
            std::this_thread::sleep_for(2ms);
    };
    // The blocks keep running while the connection comes up, and the loop ends once both the
    // format and some audio have arrived, or after 15 seconds.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!(relay_has("p2s_audio_format") && binary_frames() > 0) && std::chrono::steady_clock::now() < until)
        run_block();
    ASSERT_TRUE(relay_has("p2s_audio_format")) << "the bundle did not announce its format";
    ASSERT_GT(binary_frames(), 0u);
    for (int i = 0; i < 10; ++i)
        run_block();
    // Everything of the stopped blocks has arrived before the transport starts.
    relay.wait_until([&](const fake_relay_t&) { return false; }, 300ms);
    // Taken after the wait above, so that late messages of the stopped blocks are not counted as
    // answers to the sine blocks.
    frames_at_start = binary_frames();
    // The sine and the transport start on the same sample.
    start = play_from = n;
    const size_t texts_before_play = relay.texts().size();
    for (int i = 0; i < 200; ++i)
        run_block();
    const int64_t stop_at = n;
    // Only the transport stops. `start` keeps its value, so the sine runs on and gives a codec
    // with delay enough input to push out the last samples compared.
    play_from = -1;
    for (int i = 0; i < 30; ++i)
        run_block();
    // The predicate never holds, so this simply gives late messages 300 ms to arrive.
    relay.wait_until([&](const fake_relay_t&) { return false; }, 300ms);

    // The relay connection and its headers.
    const auto hs = relay.handshakes();
    ASSERT_FALSE(hs.empty());
    EXPECT_TRUE(hs[0].accepted);
    EXPECT_EQ(hs[0].resource, "/connections/p2s/" + shared::gen_session_id(c_user, c_session) + "/" + c_output_id);
    EXPECT_EQ(hs[0].header("Authorization"), "Bearer test-token");
    EXPECT_EQ(hs[0].header("QV-Plugin-Version"), "648");
    // The bundle is loaded into the test's own process, so both have the same process id.
    EXPECT_EQ(hs[0].header("QV-Pid"), std::to_string(::getpid()));
    EXPECT_EQ(hs[0].header("QV-Can-Video"), "1");
    EXPECT_EQ(hs[0].header("QV-Machine-Id").size(), 12u);

    // The announcement.
    json format, output;
    // Clock, sync, transport and reset messages count only from the transport start on. Format,
    // output and MIDI are taken from the whole stream, so a stray MIDI message would upset the
    // count below.
    std::vector<json> clocks, syncs, transports, rst, midis;
    const auto texts = relay_texts();
    for (size_t i = 0; i < texts.size(); ++i)
    {
        const json& js = texts[i];
        ASSERT_TRUE(js.is_object());
        const std::string type = js.value("message_type", "");
        if (type == "p2s_audio_format")
            format = js;
        else if (type == "p2s_output")
            output = js;
        else if (i >= texts_before_play && type == "p2s_clock")
            clocks.push_back(js);
        else if (i >= texts_before_play && type == "p2s_sync")
            syncs.push_back(js);
        else if (i >= texts_before_play && type == "p2s_transport")
            transports.push_back(js);
        else if (i >= texts_before_play && type == "p2s_clock_rst_time")
            rst.push_back(js);
        else if (type == "p2s_midi")
            midis.push_back(js);
    }
    EXPECT_EQ(format["codec"], shared::get_codec_int_name(c.codec));
    EXPECT_EQ(format["num_channels"], c_channels);
    EXPECT_EQ(format["sample_rate"], c_rate);
    if (c.codec == 0)
    {
        EXPECT_EQ(format["bit_depth"], c.bit_depth);
    }
    EXPECT_EQ(output["output"]["id"], c_output_id);
    EXPECT_EQ(output["output"]["flags"], c.instrument ? "0x3" : "0x1");

    // Transport, clock and sync follow the play-head.
    ASSERT_GE(transports.size(), 2u);
    EXPECT_TRUE(transports.front()["is_transport_started"].get<bool>());
    EXPECT_DOUBLE_EQ(transports.front()["transport_pos"].get<double>(), host_offset / c_rate);
    EXPECT_FALSE(transports.back()["is_transport_started"].get<bool>());
    ASSERT_GE(rst.size(), 1u);
    EXPECT_TRUE(rst.front()["is_playing"].get<bool>());
    EXPECT_EQ(rst.front()["sr"], c_rate);
    // Only the first 150 clocks are compared, well within the 200 playing blocks, because the
    // position falls back to 0 when the transport stops.
    ASSERT_GE(clocks.size(), 150u);
    for (size_t i = 1; i < 150; ++i)
    {
        EXPECT_EQ(clocks[i]["bs"], c_block);
        EXPECT_EQ(clocks[i]["smp"].get<int64_t>() - clocks[i - 1]["smp"].get<int64_t>(), c_block) << "clock " << i;
        EXPECT_EQ(clocks[i]["daw"], clocks[0]["daw"]);
    }
    // "p2s_sync" at the first block of every new 2048-sample step of the host position.
    std::vector<int64_t> sync_at{host_offset};
    // For example, 480000 lies in step 234 and step 235 begins at 481280, between two blocks, so
    // the next sync is due at 481536. From there one comes every four blocks, and the fortieth
    // falls on block 155, still while playing.
    for (int64_t s = host_offset; sync_at.size() < 40; s += c_block)
        if (s / 2048 != sync_at.back() / 2048)
            sync_at.push_back(s);
    ASSERT_GE(syncs.size(), sync_at.size());
    for (size_t i = 0; i < sync_at.size(); ++i)
        EXPECT_DOUBLE_EQ(syncs[i]["sec"].get<double>(), double(sync_at[i]) / c_rate) << "sync " << i;

    // The audio: everything the relay received, decoded, against the input.
    std::vector<std::vector<float>> decoded(c_channels);
    OpusMSDecoder* opus = nullptr;
    sonvia::test::adts_test_decoder_t aac(c_channels);
    if (c.codec == 3)
    {
        // Two streams, none of them coupled: each channel is its own mono stream.
        unsigned char mapping[2] = {0, 1};
        int error = 0;
        opus = opus_multistream_decoder_create(48000, c_channels, c_channels, 0, mapping, &error);
        ASSERT_EQ(error, OPUS_OK);
    }
    // Room for 5760 samples per channel, 120 ms at 48 kHz, the longest packet Opus allows.
    std::vector<float> pcm(5760 * c_channels);
    for (const auto& f : relay.frames())
    {
        if (!f.binary)
            continue;
        const auto* b = reinterpret_cast<const uint8_t*>(f.payload.data());
        if (c.codec == 0)
        {
            const size_t bytes = size_t(c.bit_depth / 8);
            ASSERT_EQ(f.payload.size(), bytes * c_channels * c_block);
            for (int ch = 0; ch < c_channels; ++ch)
                for (int i = 0; i < c_block; ++i)
                {
                    // PCM messages are planar: the whole block of one channel, then the next. In
                    // 16 bits, channel 1 starts at byte 1024.
                    const uint8_t* s = b + (size_t(ch) * c_block + size_t(i)) * bytes;
                    // Samples are little-endian. A 24-bit one is shifted to the top of the word
                    // and back so that its sign spreads: ff ff ff becomes ffffff00, then -1.
                    int32_t v = bytes == 2 ? int16_t(s[0] | (s[1] << 8))
                                           : (int32_t(uint32_t(s[0] | (s[1] << 8) | (s[2] << 16)) << 8) >> 8);
                    decoded[size_t(ch)].push_back(float(v) / (bytes == 2 ? 32768.0f : 8388608.0f));
                }
        }
        else if (c.codec == 3)
        {
            const int frames = opus_multistream_decode_float(opus, b, int(f.payload.size()), pcm.data(), 5760, 0);
            ASSERT_EQ(frames, 960);
            for (int i = 0; i < frames; ++i)
                for (int ch = 0; ch < c_channels; ++ch)
                    decoded[size_t(ch)].push_back(pcm[size_t(i * c_channels + ch)]);
        }
        else
            aac.decode_message(f.payload);
    }
    if (opus)
        opus_multistream_decoder_destroy(opus);
    if (c.codec == 2)
        decoded = aac.decoded;

    // Where the sine starts in the decoded stream fixes the alignment.
    const auto& d0 = decoded[0];
    // The second sine sample of channel 0 is already about 0.029, so in PCM the onset is one
    // sample after the true start.
    size_t onset = 0;
    while (onset < d0.size() && std::fabs(d0[onset]) < 0.02f)
        ++onset;
    ASSERT_LT(onset, d0.size()) << "no signal arrived";
    const int64_t sine_len = stop_at - start;
    for (int ch = 0; ch < c_channels; ++ch)
    {
        SCOPED_TRACE("channel " + std::to_string(ch));
        std::vector<float> reference(size_t(sine_len) + 4096, 0.0f);
        for (int64_t i = 0; i < sine_len; ++i)
            reference[size_t(i)] = input_sample(ch, start + i, start);
        // decoded[k] ~ reference[k - base]: the sine starts `base` samples into the stream.
        const int64_t base = int64_t(onset) - 64;
        // Starting 64 samples before the onset leaves the alignment a small positive lag to find,
        // 63 for PCM. The cut comes from channel 0 and is used for both, so a shift between
        // channels is not hidden.
        std::vector<float> d(decoded[size_t(ch)].begin() + std::max<int64_t>(base, 0), decoded[size_t(ch)].end());
        if (c.codec == 0)
        {
            int lag = -1;
            encoder_test::aligned_snr_db(reference, d, 0, 4096, 128, &lag);
            ASSERT_GE(lag, 0);
            // One quantisation step. The slight excess in the tolerance below allows for float
            // rounding.
            const double step = c.bit_depth == 16 ? 1.0 / 32768 : 1.0 / 8388608;
            // Keeps the index in the next loop within the decoded samples.
            ASSERT_GE(int64_t(d.size()) - lag, sine_len);
            for (int64_t i = 0; i < sine_len; ++i)
                ASSERT_NEAR(d[size_t(i + lag)], reference[size_t(i)], step * 1.01) << "sample " << i;
            // Before the sine and after it the stream carried the silence it was given.
            for (size_t i = 0; i + 64 < size_t(std::max<int64_t>(base, 0)) + size_t(lag); ++i)
                ASSERT_EQ(decoded[size_t(ch)][i], 0.0f);
        }
        else
        {
            // Lossy audio is judged by its signal-to-noise ratio, leaving out 4800 samples, 0.1 s,
            // at either end of the sine.
            const double snr = encoder_test::aligned_snr_db(reference, d, 4800, int(sine_len) - 9600, 4096);
            EXPECT_GE(snr, 30.0);
        }
    }

    // MIDI: every event, in order, timed by the stream clock.
    if (c.instrument)
    {
        ASSERT_GE(midi_sent.size(), 20u);
        ASSERT_EQ(midis.size(), midi_sent.size());
        auto t_of = [](const json& m)
        { return double(m["sec"].get<int64_t>()) + double(m["nsec"].get<int64_t>()) / 1e9; };
        for (size_t i = 0; i < midis.size(); ++i)
        {
            char hex[7];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x", midi_sent[i].second[0], midi_sent[i].second[1],
                          midi_sent[i].second[2]);
            EXPECT_EQ(midis[i]["bytes"], hex) << "event " << i;
            if (i > 0)
            {
                // Comparing differences avoids having to know the clock's origin. Two notes seven
                // blocks apart usually lie 3584 + 7 = 3591 samples, or 74.8125 ms, from each
                // other. The tolerance is far below one sample, about 20.8 µs.
                EXPECT_NEAR(t_of(midis[i]) - t_of(midis[i - 1]),
                            double(midi_sent[i].first - midi_sent[i - 1].first) / c_rate, 1e-6)
                    << "event " << i;
            }
        }
    }
    host->release();
    host.reset();
}

INSTANTIATE_TEST_SUITE_P(built, tr_host_state_bundle,
                         ::testing::Values(codec_case_t{"pcm16", false, 0, 16, 0},
                                           codec_case_t{"pcm24", false, 0, 24, 0},
                                           codec_case_t{"opus", false, 3, 0, 128000},
                                           codec_case_t{"aac", false, 2, 0, 256000},
                                           codec_case_t{"instrument_pcm16_midi", true, 0, 16, 0}),
                         [](const ::testing::TestParamInfo<codec_case_t>& p) { return std::string(p.param.name); });

TEST_F(bundle_fixture_t, old_state_or_no_stored_password_does_not_sign_in)
{
    const codec_case_t pcm{"pcm16", false, 0, 16, 0};
    // Each case breaks one condition only: the first has the password but an older state, the
    // second a recent state but no password.
    const struct
    {
        const char* name;
        bool password;
        int64_t age;
    } cases[] = {{"saved 10 s ago", true, 10}, {"no stored password", false, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        write_settings(c.password);
        auto host = load_bundle(SONVIA_FX_BINARY);
        ASSERT_NE(host, nullptr);
        host->prepare(c_rate, c_block);
        host->set_state(host_state(pcm, c.age));
        juce::AudioBuffer<float> buffer(c_channels, c_block);
        // With 5 ms between blocks, an unwanted sign-in has at least half a second to show up
        // before the checks for its absence.
        for (int i = 0; i < 100; ++i)
        {
            juce::MidiBuffer midi;
            buffer.clear();
            host->process(buffer, midi, {});
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(coordinator.requests().empty());
        EXPECT_TRUE(relay.handshakes().empty());
        // The settings still came back.
        const std::string saved = component_state_of(host->get_state());
        // Reads the bundle's saved state back, to show that refusing to sign in does not lose the
        // session settings. Only the login flag has to be false.
        const tr_host_state_read_t r = tr_host_state_read(saved.data(), int(saved.size()));
        ASSERT_EQ(r.result, tr_host_state_read_e::ok);
        EXPECT_EQ(r.state.session_name, c_session);
        EXPECT_EQ(r.state.output_id, c_output_id);
        EXPECT_EQ(r.state.latency, 0.75);
        EXPECT_EQ(r.state.is_logged_in, false);
        host->release();
        host.reset();
    }
}
} // namespace
