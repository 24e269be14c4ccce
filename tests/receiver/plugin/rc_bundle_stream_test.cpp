// The bundles as built, end to end in one headless host: the transmitter,
// restored signed in, streams 24-bit PCM through the fake relay; two
// receivers, restored onto its session link, play exactly its input, later.
// A third receiver, whose link leads to a relay with an untrusted
// certificate, plays silence.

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
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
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

struct scoped_env_t
{
    std::string name;
    std::optional<std::string> old;
    scoped_env_t(const std::string& n, const std::string& value) : name(n)
    {
        if (const char* v = std::getenv(n.c_str()))
            old = v;
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~scoped_env_t() { old ? (void)setenv(name.c_str(), old->c_str(), 1) : (void)unsetenv(name.c_str()); }
};

// A VST3 host keeps the component's bytes as Base64 inside its own XML.
juce::MemoryBlock as_host_state(const std::string& component_state)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")
        ->addTextElement(juce::MemoryBlock(component_state.data(), component_state.size()).toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(state, out);
    return out;
}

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

// Where `signal` starts in `out`: the first audible sample narrows the search,
// cross-correlation over 0.1 s picks the offset. -1 when nothing arrived.
long align(const std::vector<float>& signal, const std::vector<float>& out)
{
    size_t first = 0;
    while (first < out.size() && std::abs(out[first]) < 1e-4f)
        ++first;
    if (first == out.size())
        return -1;
    long best = -1;
    double best_score = 0;
    for (long o = std::max(0L, long(first) - 256); o <= long(first) + 256; ++o)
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

test_ca_t& shared_ca()
{
    static test_ca_t ca;
    return ca;
}

struct rc_bundle_stream_test : ::testing::Test
{
    tr_temp_home_t home;
    test_ca_t& ca = shared_ca();
    // The bundles' HTTP and WebSocket clients trust the test CA through the standard variable.
    scoped_env_t cert_env{"SSL_CERT_FILE", write_pem_file(ca.cert_pem(), "ca")};
    scoped_env_t state_env{"XDG_STATE_HOME", (home.path / "state").string()};
    scoped_env_t runtime_env{"XDG_RUNTIME_DIR", (home.path / "run").string()};
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};
    // A coordinator of its own sends the third receiver to a relay nobody trusts.
    test_ca_t stranger_ca;
    fake_coordinator_t stranger_coordinator{{true, ca.issue()}};
    fake_relay_t stranger{{stranger_ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};

    void SetUp() override
    {
        std::filesystem::create_directories(home.path / "run");
        const auto dir = home.path / ".config" / "com.kestrova.sonvia";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.json")
            << json({{"host", "localhost"}, {"port", coordinator.port()}, {"use_https", true}}).dump();
        coordinator.reply_to(
            "login",
            fake_http_reply_t::json(
                {{"code", 0},
                 {"access_token", "test-token"},
                 {"token_expires_in", 3600},
                 {"connection_info", {{"proto", "wss"}, {"host", relay.host()}, {"ws_root", "connections/p2s/"}}}}));
        coordinator.reply_to("find_agent",
                             fake_http_reply_t::json({{"http_status", 200}, {"host", relay.host()}, {"tracker", "t"}}));
        stranger_coordinator.reply_to(
            "find_agent", fake_http_reply_t::json({{"http_status", 200}, {"host", stranger.host()}, {"tracker", "t"}}));

        tr_settings_t s;
        s.creds.username = c_user;
        s.creds.enc_password = shared::credentials_t::encode_password(c_password, 4);
        s.creds.keep_signed_in = true;
        s.creds.auto_login = true;
        home.write_settings(tr_settings_to_json(s).dump(4));
    }

    static juce::MemoryBlock transmitter_state()
    {
        tr_host_state_t s;
        s.session_name = c_session;
        s.format = {c_rate, 24, false, c_channels, 0, 0, 0};
        s.latency = 0.5;
        s.output_id = c_output_id;
        s.output_base_num = 1;
        s.output_name = "Main";
        s.has_connection_state = true;
        s.is_logged_in = true;
        s.transmits = true;
        s.save_time = int64_t(std::time(nullptr)) - 2;
        return as_host_state(tr_host_state_block(s));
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
};

TEST_F(rc_bundle_stream_test, two_receivers_play_the_transmitters_input_and_an_untrusted_relay_stays_silent)
{
    auto tx = load_bundle(SONVIA_FX_BINARY);
    ASSERT_NE(tx, nullptr);
    const auto stereo = make_layout({juce::AudioChannelSet::stereo()}, {juce::AudioChannelSet::stereo()});
    ASSERT_TRUE(tx->set_layout(stereo));
    tx->prepare(c_rate, c_block);
    tx->set_state(transmitter_state());

    // Blocks at the pace of real time, as a host plays them.
    std::vector<std::unique_ptr<headless_host_t>> rx;
    std::vector<std::vector<std::vector<float>>> out; // receiver, channel, samples
    juce::AudioBuffer<float> tb(c_channels, c_block), rb(c_channels, c_block);
    std::vector<std::vector<float>> signal = {noise(1, size_t(c_signal_blocks) * c_block),
                                              noise(2, size_t(c_signal_blocks) * c_block)};
    int64_t n = 0;
    int64_t start = -1; // first sample of the signal
    // Once streaming, one binary frame per block: the count the relay must have near enough.
    int64_t streamed_from = -1;
    size_t frames_at_stream = 0;
    auto next = std::chrono::steady_clock::now();
    auto run_block = [&]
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
        play_head_state_t ph;
        ph.is_playing = true;
        ph.time_in_samples = n;
        ph.time_in_seconds = double(n) / c_rate;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        tx->process(tb, midi, ph);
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
            const size_t sent = frames_at_stream + size_t((n - streamed_from) / c_block);
            if (binary_frames() + 8 < sent)
                relay.wait_until([&](const fake_relay_t&) { return binary_frames() + 8 >= sent; }, 5s);
        }
        next += std::chrono::microseconds(int64_t(1e6 * c_block / c_rate));
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() > next + 200ms)
            next = std::chrono::steady_clock::now(); // a stall: no burst to catch up
    };

    const auto until = std::chrono::steady_clock::now() + 15s;
    while (binary_frames() == 0 && std::chrono::steady_clock::now() < until)
        run_block();
    ASSERT_GT(binary_frames(), 0u) << "the transmitter did not stream";
    frames_at_stream = binary_frames();
    streamed_from = n;

    // The session id the relay saw on the transmitter's connection.
    const auto hs = relay.handshakes();
    ASSERT_FALSE(hs.empty());
    const std::string prefix = "/connections/p2s/";
    ASSERT_EQ(hs[0].resource.rfind(prefix, 0), 0u);
    const std::string session_id =
        hs[0].resource.substr(prefix.size(), hs[0].resource.find('/', prefix.size()) - prefix.size());
    EXPECT_EQ(session_id, shared::gen_session_id(c_user, c_session));

    for (int r = 0; r < 3; ++r)
    {
        rx.push_back(load_bundle(SONVIA_RECEIVER_BINARY));
        ASSERT_NE(rx.back(), nullptr);
        ASSERT_TRUE(rx.back()->set_layout(stereo));
        rx.back()->prepare(c_rate, c_block);
        rx.back()->set_state(receiver_state(link_to(r < 2 ? coordinator : stranger_coordinator, session_id)));
        out.emplace_back(c_channels);
    }
    while (relay.open_receivers() < 2 && std::chrono::steady_clock::now() < until + 10s)
        run_block();
    ASSERT_EQ(relay.open_receivers(), 2u) << "the receivers did not connect";
    for (int i = 0; i < 20; ++i)
        run_block();

    start = n;
    for (int i = 0; i < c_signal_blocks + 150; ++i)
        run_block();

    for (size_t r = 0; r < 2; ++r)
        for (int ch = 0; ch < c_channels; ++ch)
        {
            SCOPED_TRACE("receiver " + std::to_string(r) + " channel " + std::to_string(ch));
            const auto& o = out[r][size_t(ch)];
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

    for (auto& h : rx)
        h->release();
    rx.clear();
    tx->release();
    tx.reset();
}

} // namespace
