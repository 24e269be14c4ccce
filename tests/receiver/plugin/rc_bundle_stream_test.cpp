// The bundles as built, end to end in one headless host: the transmitter,
// restored signed in, streams through the fake relay to receivers restored
// onto its session link.
// - 24-bit PCM: two receivers play exactly its input, later; a third, whose
//   link leads to a relay with an untrusted certificate, plays silence.
// - Opus and AAC: the receiver plays the input within the codec's noise, one
//   stream latency later.
// - A transmitter that goes away and comes back: the receiver plays the new
//   stream without being touched.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "common/shared_utils.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_ca.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr int c_channels = 2;
constexpr int c_signal_blocks = 250; // about 2.7 s of signal
const char* const c_user = "e2e@example.com";
const char* const c_password = "pw-e2e";
const char* const c_session = "E2E session";
const char* const c_output_id = "e2e-out";

using channels_t = std::vector<std::vector<float>>; // channel, samples

// Noise on whole 24-bit steps: it survives the 24-bit stream unchanged, and
// unlike a sine it correlates with itself at one lag only.
std::vector<float> noise(uint32_t seed, size_t n)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-3355443, 3355443); // +-0.4
    std::vector<float> v(n);
    for (auto& s : v)
        s = float(d(rng)) / 8388608.0f;
    return v;
}

// A chord of tones a perceptual codec keeps well, with frequencies that share
// no short period, so the correlation still peaks at one lag.
std::vector<float> chord(uint32_t seed, size_t n)
{
    const double hz[] = {211.3, 347.9, 533.1, 1009.7, 2203.9};
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
    {
        double s = 0;
        for (size_t k = 0; k < std::size(hz); ++k)
            s += 0.08 * std::sin(2.0 * M_PI * hz[k] * double(i) / c_rate + double(seed * (k + 1)));
        v[i] = float(s);
    }
    return v;
}

// Where `signal` starts in `out`: the first audible sample narrows the search
// to +-`radius`, cross-correlation over 0.1 s picks the offset. -1 when
// nothing arrived.
long align(const std::vector<float>& signal, const std::vector<float>& out, long radius = 256)
{
    size_t first = 0;
    while (first < out.size() && std::abs(out[first]) < 1e-4f)
        ++first;
    if (first == out.size())
        return -1;
    long best = -1;
    double best_score = 0;
    for (long o = std::max(0L, long(first) - radius); o <= long(first) + radius; ++o)
    {
        double score = 0;
        for (size_t i = 0; i < 4800 && size_t(o) + i < out.size(); ++i)
            score += double(out[size_t(o) + i]) * double(signal[i]);
        if (score > best_score)
        {
            best_score = score;
            best = o;
        }
    }
    return best;
}

// Signal to error ratio in dB of `out` from `at` against `signal`, over
// `length` samples from `from`.
double snr_db(const std::vector<float>& signal, const std::vector<float>& out, long at, size_t from, size_t length)
{
    double s2 = 0, e2 = 0;
    for (size_t i = from; i < from + length; ++i)
    {
        const double e = double(out[size_t(at) + i]) - double(signal[i]);
        s2 += double(signal[i]) * double(signal[i]);
        e2 += e * e;
    }
    return 10.0 * std::log10(s2 / std::max(e2, 1e-30));
}

shared::audio_format pcm24()
{
    return {c_rate, 24, false, c_channels, 0, 0, 0};
}

// Bundles stay loaded from one test to the next: one authority for them all.
struct rc_bundle_stream_test : ::testing::Test, bundle_services_t
{
    rc_bundle_stream_test() : bundle_services_t(authority_t::per_process) {}

    // A coordinator of its own sends a receiver to a relay nobody trusts.
    test_ca_t stranger_ca;
    fake_coordinator_t stranger_coordinator{{true, ca.issue()}};
    fake_relay_t stranger{{stranger_ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};

    // What runs in the host: the transmitter (while there is one), the
    // receivers, what each receiver played and the signal fed from `start`.
    std::unique_ptr<headless_host_t> tx;
    std::vector<std::unique_ptr<headless_host_t>> rx;
    std::vector<channels_t> out;
    channels_t signal;
    int64_t n = 0;      // samples played so far
    int64_t start = -1; // first sample of the signal
    // Once streaming, the binary frames the relay must have near enough: one
    // per packet (a PCM block, a 20 ms Opus packet, an AAC frame of 1024).
    int64_t streamed_from = -1;
    size_t frames_at_stream = 0;
    double frames_per_block = 1.0;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    // Samples of wall-clock time that stalls skipped: a receiver times its start on the wall
    // clock, so a stall in this loop shortens the delay counted in samples by as much.
    int64_t stalled_samples = 0;

    void SetUp() override
    {
        point_receivers_at(coordinator, relay.host());
        point_receivers_at(stranger_coordinator, stranger.host());

        const auto settings = stored_sign_in(c_user, shared::credentials_t::encode_password(c_password, 4));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }

    void TearDown() override
    {
        for (auto& h : rx)
            h->release();
        rx.clear();
        drop_transmitter();
    }

    static juce::MemoryBlock transmitter_state(const shared::audio_format& format)
    {
        return as_host_state(tr_host_state_block(streaming_transmitter_state(c_session, format, 0.5, c_output_id, 2)));
    }

    // A receiver state saved a second ago while connected to `link`.
    static juce::MemoryBlock receiver_state(const std::string& link)
    {
        rc_host_state_t s;
        s.link = link;
        s.connected = true;
        s.save_time = int64_t(std::time(nullptr)) - 1;
        return as_host_state(rc_host_state_block(s));
    }

    static std::string link_to(const fake_coordinator_t& c, const std::string& session_id)
    {
        return "https://127.0.0.1:" + std::to_string(c.port()) + "/sessions/?sess_id=" + session_id + "#" + c_output_id;
    }

    size_t binary_frames() const
    {
        const auto hs = relay.handshakes();
        size_t n = 0;
        for (const auto& f : relay.frames())
            n += f.binary && size_t(f.connection) < hs.size() && !hs[size_t(f.connection)].receiver;
        return n;
    }

    void load_transmitter(const shared::audio_format& format)
    {
        tx = load_stereo_bundle(SONVIA_FX_BINARY, c_rate, c_block);
        ASSERT_NE(tx, nullptr);
        tx->set_state(transmitter_state(format));
        frames_per_block = format.codec == shared::c_codec_opus  ? c_block / 960.0
                           : format.codec == shared::c_codec_aac ? c_block / 1024.0
                                                                 : 1.0;
    }

    void drop_transmitter()
    {
        if (tx)
            tx->release();
        tx.reset();
        streamed_from = -1;
    }

    void add_receiver(const std::string& link)
    {
        rx.push_back(load_stereo_bundle(SONVIA_RECEIVER_BINARY, c_rate, c_block));
        ASSERT_NE(rx.back(), nullptr);
        rx.back()->set_state(receiver_state(link));
        out.emplace_back(c_channels);
    }

    // One block of the host, at the pace of real time: the transmitter (with
    // the signal from `start`), then every receiver.
    void run_block()
    {
        juce::AudioBuffer<float> tb(c_channels, c_block), rb(c_channels, c_block);
        play_head_state_t ph;
        ph.is_playing = true;
        ph.time_in_samples = n;
        ph.time_in_seconds = double(n) / c_rate;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        if (tx)
        {
            for (int ch = 0; ch < c_channels; ++ch)
                for (int i = 0; i < c_block; ++i)
                {
                    const int64_t k = n + i - start;
                    tb.setSample(ch, i,
                                 start >= 0 && k >= 0 && k < int64_t(signal[0].size()) ? signal[size_t(ch)][size_t(k)]
                                                                                       : 0.0f);
                }
            juce::MidiBuffer midi;
            tx->process(tb, midi, ph);
        }
        for (size_t r = 0; r < rx.size(); ++r)
        {
            // What comes in on a receiver's input must not reach its output.
            for (int ch = 0; ch < c_channels; ++ch)
                juce::FloatVectorOperations::fill(rb.getWritePointer(ch), 0.25f, c_block);
            juce::MidiBuffer rmidi;
            rx[r]->process(rb, rmidi, ph);
            for (int ch = 0; ch < c_channels; ++ch)
                out[r][size_t(ch)].insert(out[r][size_t(ch)].end(), rb.getReadPointer(ch),
                                          rb.getReadPointer(ch) + c_block);
        }
        n += c_block;
        if (streamed_from >= 0)
        {
            // A busy machine must not make the transmitter drop blocks for congestion:
            // stay at most a few blocks ahead of what the relay has received.
            const size_t sent = frames_at_stream + size_t(double((n - streamed_from) / c_block) * frames_per_block);
            if (binary_frames() + 8 < sent)
                relay.wait_until([&](const fake_relay_t&) { return binary_frames() + 8 >= sent; }, 5s);
        }
        next += std::chrono::microseconds(int64_t(1e6 * c_block / c_rate));
        std::this_thread::sleep_until(next);
        const auto now = std::chrono::steady_clock::now();
        if (now > next + 200ms)
        {
            // A stall: no burst to catch up.
            stalled_samples += int64_t(std::chrono::duration<double>(now - next).count() * c_rate);
            next = now;
        }
    }

    // Runs blocks until the relay has audio from the transmitter loaded last.
    bool stream_from_transmitter()
    {
        const size_t before = binary_frames();
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (binary_frames() == before && std::chrono::steady_clock::now() < until)
            run_block();
        if (binary_frames() == before)
            return false;
        frames_at_stream = binary_frames();
        streamed_from = n;
        return true;
    }

    // The session id the relay saw on the transmitter's first connection.
    std::string session_id() const
    {
        const auto hs = relay.handshakes();
        const std::string prefix = "/connections/p2s/";
        if (hs.empty() || hs[0].resource.rfind(prefix, 0) != 0)
            return {};
        return hs[0].resource.substr(prefix.size(), hs[0].resource.find('/', prefix.size()) - prefix.size());
    }

    bool wait_for_receivers(size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (relay.open_receivers() < count && std::chrono::steady_clock::now() < until)
            run_block();
        return relay.open_receivers() == count;
    }

    // Feeds `s` from the next block and plays it through with a tail. Returns
    // where it starts in every receiver's output.
    size_t play_signal(channels_t s)
    {
        signal = std::move(s);
        start = n;
        const size_t at = out.empty() ? 0 : out[0][0].size();
        for (int i = 0; i < c_signal_blocks + 150; ++i)
            run_block();
        return at;
    }

    // Receiver r's channel from the sample the signal went in at.
    std::vector<float> heard(size_t r, int ch, size_t from) const
    {
        const auto& o = out[r][size_t(ch)];
        return std::vector<float>(o.begin() + long(from), o.end());
    }
};

TEST_F(rc_bundle_stream_test, two_receivers_play_the_transmitters_input_and_an_untrusted_relay_stays_silent)
{
    load_transmitter(pcm24());
    ASSERT_TRUE(stream_from_transmitter()) << "the transmitter did not stream";
    EXPECT_EQ(session_id(), shared::gen_session_id(c_user, c_session));

    for (int r = 0; r < 3; ++r)
        add_receiver(link_to(r < 2 ? coordinator : stranger_coordinator, session_id()));
    ASSERT_TRUE(wait_for_receivers(2)) << "the receivers did not connect";
    for (int i = 0; i < 20; ++i)
        run_block();

    const size_t from_block =
        play_signal({noise(1, size_t(c_signal_blocks) * c_block), noise(2, size_t(c_signal_blocks) * c_block)});
    for (size_t r = 0; r < 2; ++r)
        for (int ch = 0; ch < c_channels; ++ch)
        {
            SCOPED_TRACE("receiver " + std::to_string(r) + " channel " + std::to_string(ch));
            const auto o = heard(r, ch, from_block);
            const auto& s = signal[size_t(ch)];
            const long at = align(s, o);
            ASSERT_GE(at, 0) << "nothing arrived";
            // A full second of the signal, sample for sample, starting 0.1 s in.
            const size_t from = 4800, length = 48000;
            ASSERT_GE(o.size(), size_t(at) + from + length);
            for (size_t i = from; i < from + length; ++i)
                ASSERT_NEAR(o[size_t(at) + i], s[i], 1.01 / 8388608.0) << "sample " << i << " at offset " << at;
        }

    // The TLS handshake with the untrusted relay fails: it never accepts the receiver, which plays silence.
    EXPECT_FALSE(stranger.server_names().empty());
    EXPECT_EQ(stranger.open_receivers(), 0u);
    for (int ch = 0; ch < c_channels; ++ch)
        for (const float v : out[2][size_t(ch)])
            ASSERT_EQ(v, 0.0f);
}

TEST_F(rc_bundle_stream_test, codec_streams_play_within_the_codec_noise_one_latency_later)
{
    struct case_t
    {
        const char* what;
        shared::audio_format format;
    };
    const case_t cases[] = {
        {"opus", {c_rate, 0, false, c_channels, shared::c_codec_opus, 128000, 0}},
        {"aac", {c_rate, 0, false, c_channels, shared::c_codec_aac, 256000, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        load_transmitter(c.format);
        ASSERT_TRUE(stream_from_transmitter()) << "the transmitter did not stream";
        stalled_samples = 0;
        add_receiver(link_to(coordinator, session_id()));
        ASSERT_TRUE(wait_for_receivers(1)) << "the receiver did not connect";
        for (int i = 0; i < 20; ++i)
            run_block();

        const size_t from_block =
            play_signal({chord(1, size_t(c_signal_blocks) * c_block), chord(2, size_t(c_signal_blocks) * c_block)});
        for (int ch = 0; ch < c_channels; ++ch)
        {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const auto o = heard(0, ch, from_block);
            const auto& s = signal[size_t(ch)];
            // Encoder and decoder delays, and pre-echo before the onset, widen the search.
            const long at = align(s, o, 4096);
            ASSERT_GE(at, 0) << "nothing arrived";
            const size_t from = 4800, length = 48000;
            ASSERT_GE(o.size(), size_t(at) + from + length);
            EXPECT_GE(snr_db(s, o, at, from, length), 30.0) << "at offset " << at;
            // One stream latency (0.5 s) after the input, plus what blocks, packets, the
            // codec and the loopback add; never less than the latency (less what stalls of
            // this loop skipped).
            EXPECT_GE(at + stalled_samples, long(0.5 * c_rate)) << stalled_samples << " samples stalled";
            EXPECT_LE(at, long(0.75 * c_rate));
        }

        for (auto& h : rx)
            h->release();
        rx.clear();
        out.clear();
        drop_transmitter();
        relay.wait_until([](const fake_relay_t& r) { return r.open_receivers() == 0 && r.open_connections() == 0; });
    }
}

TEST_F(rc_bundle_stream_test, a_receiver_resumes_when_its_transmitter_comes_back)
{
    load_transmitter(pcm24());
    ASSERT_TRUE(stream_from_transmitter()) << "the transmitter did not stream";
    add_receiver(link_to(coordinator, session_id()));
    ASSERT_TRUE(wait_for_receivers(1)) << "the receiver did not connect";
    for (int i = 0; i < 20; ++i)
        run_block();
    play_signal({noise(3, size_t(c_signal_blocks) * c_block), noise(4, size_t(c_signal_blocks) * c_block)});

    // The transmitter goes away for two seconds while the receiver plays on.
    drop_transmitter();
    start = -1;
    for (int i = 0; i < 190; ++i)
        run_block();
    EXPECT_EQ(relay.open_receivers(), 1u);

    load_transmitter(pcm24());
    ASSERT_TRUE(stream_from_transmitter()) << "the transmitter did not stream again";
    for (int i = 0; i < 20; ++i)
        run_block();
    const size_t from_block =
        play_signal({noise(5, size_t(c_signal_blocks) * c_block), noise(6, size_t(c_signal_blocks) * c_block)});
    for (int ch = 0; ch < c_channels; ++ch)
    {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto o = heard(0, ch, from_block);
        const auto& s = signal[size_t(ch)];
        const long at = align(s, o);
        ASSERT_GE(at, 0) << "nothing arrived after the transmitter came back";
        const size_t from = 4800, length = 48000;
        ASSERT_GE(o.size(), size_t(at) + from + length);
        for (size_t i = from; i < from + length; ++i)
            ASSERT_NEAR(o[size_t(at) + i], s[i], 1.01 / 8388608.0) << "sample " << i << " at offset " << at;
    }
}

} // namespace
