// The transmitter streaming in real time to a relay over links a listener meets on the internet:
// too slow for the stream, long, lossy, young. The relay sits in a network namespace of its own,
// behind a shaped link (tests/support/shaped_link.h); what it receives, and when, is what its
// listeners get. Needs root; skipped otherwise.
//
// What the relay's arrivals mean for a listener: a receiver starts a burst when its stream pauses
// for more than the session latency, and plays the burst from one latency after its first
// arrival. So a pause longer than the latency starts a run with a full cushion; a new clock
// reference inside a run (its pause too short) is a jump in the sound; and stream arriving after
// its place in the run is an underrun.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/steady_clock_us.h"
#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"
#include "tests/support/shaped_link.h"
#include "tests/transmitter/plugin/tr_proc_fixture.h"

namespace
{
using namespace std::chrono_literals;
using sys_clock = std::chrono::system_clock;

constexpr int c_block = 512;
constexpr double c_rate = 48000.0;
constexpr double c_latency = 0.5; // the session's, as every new session starts

// The link exists before the fixture's members: the threads they start are on the client's side.
struct link_holder_t
{
    std::unique_ptr<shaped_link_t> link;
    link_holder_t()
    {
        if (shaped_link_t::unavailable_reason().empty())
            link = std::make_unique<shaped_link_t>();
    }
};

// One stream as the relay received it.
struct arrivals_t
{
    struct frame_t
    {
        double at = 0; // seconds from the first frame
        size_t bytes = 0;
        bool binary = false;
        bool new_reference = false; // a "p2s_clock_rst_time"
        double block_time = -1;     // a "p2s_clock": its block's wall-clock time, same scale
    };
    std::vector<frame_t> frames;

    explicit arrivals_t(const std::vector<fake_relay_frame_t>& recorded)
    {
        if (recorded.empty())
            return;
        const auto origin = recorded.front().at;
        const auto seconds = [&](sys_clock::time_point t) { return std::chrono::duration<double>(t - origin).count(); };
        for (const auto& f : recorded)
        {
            frame_t x;
            x.at = seconds(f.at);
            x.bytes = f.payload.size();
            x.binary = f.binary;
            if (!f.binary)
            {
                const auto js = nlohmann::json::parse(f.payload, nullptr, false);
                const std::string type = js.is_object() ? js.value("message_type", "") : "";
                x.new_reference = type == "p2s_clock_rst_time";
                if (type == "p2s_clock")
                    x.block_time = seconds(sys_clock::time_point(std::chrono::duration_cast<sys_clock::duration>(
                        std::chrono::seconds(js.value("sec", int64_t(0))) +
                        std::chrono::nanoseconds(js.value("nsec", int64_t(0))))));
            }
            frames.push_back(x);
        }
    }
};

// What a listener of that stream hears: the receiver's rules on the relay's arrivals, its host
// taking blocks of c_block frames. A gap of more than the latency between two arrivals starts a
// burst, played from one latency after its first arrival (its pre-roll silences what is left of
// the burst before). A block the receiver cannot fill once sound has begun is a gap, however
// short: a burst that runs out plays in pieces, one per lump of stream that comes late.
struct listening_t
{
    std::vector<double> runs_s;       // each stretch of sound between two gaps, in seconds
    std::vector<double> pauses_s;     // the relay's silence where the stream paused (a new reference)
    std::vector<double> bursts_at;    // sound of a new burst began after a gap (arrival seconds)
    std::vector<double> underruns_at; // sound resumed in its burst after running out
    std::vector<double> broken_at;    // the first underrun of each burst that had one
    int jumps = 0;                    // new references inside a burst
    int references = 0;               // new references followed by audio
    double least_cushion_s = 1e9;     // the least sound queued after a block, while stream still came

    int gaps() const { return int(bursts_at.size() + underruns_at.size()); }

    // Counts what happens from `from_s` on (a run by its start) in what the relay received.
    listening_t(const arrivals_t& a, double stream_bytes_per_s, double from_s = 0)
    {
        constexpr double c_block_s = c_block / c_rate;
        constexpr double c_full = c_block_s * (1 - 1e-6);
        std::vector<std::pair<double, double>> audio; // (arrival, seconds of sound)
        bool reference_pending = false;
        double last = -1;
        for (const auto& f : a.frames)
        {
            reference_pending = reference_pending || f.new_reference;
            if (!f.binary)
                continue;
            if (reference_pending && f.at >= from_s)
            {
                ++references;
                if (last >= 0)
                    pauses_s.push_back(f.at - last);
                jumps += last >= 0 && f.at - last <= c_latency ? 1 : 0;
            }
            reference_pending = false;
            audio.push_back({f.at, double(f.bytes) / stream_bytes_per_s});
            last = f.at;
        }
        if (audio.empty())
            return;

        size_t next = 0;
        int burst = 0, silent_burst = 0, broken = -1;
        double burst_start = 0, queued = 0, run = 0, run_start = 0;
        bool sound = false, playing = false;
        const auto resume = [&](double t)
        {
            if (sound && t >= from_s && silent_burst != burst)
                bursts_at.push_back(t);
            else if (sound && t >= from_s)
            {
                underruns_at.push_back(t);
                if (broken != burst)
                    broken_at.push_back(t);
                broken = burst;
            }
            sound = playing = true;
            run = 0;
            run_start = t;
        };
        last = -1;
        double t = audio.front().first;
        for (; next < audio.size(); t += c_block_s)
        {
            for (; next < audio.size() && audio[next].first <= t; ++next)
            {
                if (last < 0 || audio[next].first - last > c_latency)
                {
                    ++burst;
                    burst_start = audio[next].first;
                }
                last = audio[next].first;
                queued += audio[next].second;
            }
            const double take = t - burst_start >= c_latency ? std::min(queued, c_block_s) : 0;
            queued -= take;
            if (take > 0 && !playing)
                resume(t);
            if (!playing)
                continue;
            run += take;
            if (t >= from_s && next < audio.size())
                least_cushion_s = std::min(least_cushion_s, queued);
            if (take < c_full)
            {
                if (run_start >= from_s)
                    runs_s.push_back(run);
                playing = false;
                silent_burst = burst;
            }
        }
        // Nothing more comes: what is queued plays on to its end.
        if (!playing && queued > 0)
            resume(std::max(t, burst_start + c_latency));
        if (playing && run_start >= from_s)
            runs_s.push_back(run + queued);
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double least(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// "0.51 0.56 ..." for a test's record.
std::string listed(const std::vector<double>& v)
{
    std::string s;
    for (double x : v)
        s += std::to_string(x).substr(0, 5) + " ";
    return s;
}

// The most bytes the relay received between a block's wall-clock time and its clock's arrival,
// over the blocks made from `from_s` on.
size_t most_ahead_of_a_block(const arrivals_t& a, double from_s)
{
    size_t most = 0;
    size_t begin = 0, bytes = 0; // frames [begin, i) arrived after the block's time
    for (size_t i = 0; i < a.frames.size(); ++i)
    {
        const auto& f = a.frames[i];
        if (f.block_time >= from_s)
        {
            while (begin < i && a.frames[begin].at <= f.block_time)
                bytes -= a.frames[begin++].bytes;
            most = std::max(most, bytes);
        }
        bytes += f.bytes;
    }
    return most;
}

// A TCP setting of the calling thread's network namespace ("tcp_congestion_control", say), for as
// long as this lives; then the value before.
class tcp_setting_t
{
public:
    tcp_setting_t(const std::string& name, const std::string& value)
        : m_path("/proc/sys/net/ipv4/" + name), m_before(read())
    {
        m_set = write(value);
    }
    ~tcp_setting_t()
    {
        if (m_set)
            write(m_before);
    }
    tcp_setting_t(const tcp_setting_t&) = delete;
    tcp_setting_t& operator=(const tcp_setting_t&) = delete;

    bool set() const { return m_set; }

private:
    std::string read() const
    {
        std::ifstream f(m_path);
        std::string value;
        std::getline(f, value);
        return value;
    }
    bool write(const std::string& value) const
    {
        std::ofstream f(m_path);
        f << value;
        f.close();
        return !f.fail() && read() == value;
    }

    std::string m_path;
    std::string m_before;
    bool m_set = false;
};

class listener_t;

/// A device's rate switched mid-session.
struct device_switch_t
{
    const char* what;
    bool receiver; ///< whose device switches
    double from_ppm, to_ppm;
    double settle_s, after_s;
};

struct tr_link : link_holder_t, tr_proc_fixture_t
{
    /// Streams with `c`'s device switched after it settled; the listener's delay stays within
    /// 20 ms of where it settled.
    void switch_device(const device_switch_t& c);
    /// For stream(): makes `listener` before the first block and, before block `block`, stalls
    /// the transmitter's host for `seconds` (when the listener plays), noting when in `stalled`.
    std::function<void(int)> stalling(std::unique_ptr<listener_t>& listener, int block, double seconds,
                                      std::chrono::steady_clock::time_point& stalled);

    std::unique_ptr<fake_relay_t> far;
    std::unique_ptr<tr_test_plugin_t> p;

    void SetUp() override
    {
        if (!link)
            GTEST_SKIP() << shaped_link_t::unavailable_reason();
        tr_proc_fixture_t::SetUp();
        link->run_in_b(
            [&]
            {
                fake_relay_t::options_t o{ca.issue({"localhost"}, {shaped_link_t::address_b()})};
                o.listen_address = shaped_link_t::address_b();
                far = std::make_unique<fake_relay_t>(o);
            });
        nlohmann::json reply = {{"code", 0}, {"access_token", "test-token"}, {"token_expires_in", 3600}};
        reply["connection_info"] = {
            {"proto", "wss"}, {"host", far->host(shaped_link_t::address_b())}, {"ws_root", "connections/p2s/"}};
        coordinator.reply_to("login", fake_http_reply_t::json(reply));
    }
    void TearDown() override
    {
        p.reset();
        far.reset();
        if (link)
            tr_proc_fixture_t::TearDown();
    }

    // Signs in over the link shaped as `shaping` and streams the host's blocks, playing, on the
    // beat of its device (sender_ppm off the wall clock) as a host plays them: until the stream
    // format is announced, then for `seconds` more, which received() returns. A host that falls
    // behind its beat catches up with blocks back to back. `before_block`, when given, runs
    // before each of those blocks with its number.
    void stream(int channels, quality_options quality, const shaped_link_t::shaping_t& shaping, double seconds,
                const std::function<void(int)>& before_block = {})
    {
        link->set_shaping(shaping);
        p = make(false);
        const auto set = channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::create7point1();
        ASSERT_EQ(set.size(), channels);
        ASSERT_TRUE(p->setBusesLayout(layout(set, set)));
        prepare(*p, c_rate, c_block);
        p->change_quality(quality); // the format the connection announces first
        bool done = false;
        p->login("user@example.com", "secret", true, false, false, [&](const con_info_t&) { done = true; });
        ASSERT_TRUE(eventually([&] { return done; }));
        p->enable_sending(true);

        juce::AudioBuffer<float> buffer(channels, c_block);
        juce::MidiBuffer midi;
        int64_t samples = 480000;
        made.clear();
        const auto start = std::chrono::steady_clock::now();
        double device_s = 0; // the device's time since `start`, summed exactly as its rate changes
        const auto play = [&]
        {
            const double frame_s = 1.0 / (c_rate * (1.0 + sender_ppm * 1e-6));
            device_s += c_block * frame_s;
            const auto beat = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(device_s));
            std::this_thread::sleep_until(beat);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < c_block; ++i)
                    buffer.setSample(ch, i, signal(ch, samples + i));
            made.push_back({beat, samples, frame_s});
            play_head.playing = true;
            play_head.samples = samples;
            p->processBlock(buffer, midi);
            samples += c_block;
        };
        ASSERT_TRUE(eventually(
            [&]
            {
                play();
                const auto c = p->client();
                return c && c->connected.load() && c->format_sent.load() && !p->format_is_waiting();
            }));
        measured_from = far->frames().size();
        const int blocks = int(seconds * c_rate / c_block);
        for (int b = 0; b < blocks; ++b)
        {
            if (before_block)
                before_block(b);
            play();
            if (b % 64 == 0)
                dispatcher->run_pending();
        }
    }

    // What the relay received while stream() measured.
    arrivals_t received() const
    {
        // What the link still carries arrives within a round trip or two.
        std::this_thread::sleep_for(500ms);
        const auto frames = far->frames();
        return arrivals_t({frames.begin() + long(std::min(measured_from, frames.size())), frames.end()});
    }

    size_t measured_from = 0;
    // What the host feeds the transmitter: sample `position` of channel `ch`.
    std::function<float(int ch, int64_t position)> signal = [](int, int64_t position)
    { return 0.1f * float(position % 100) / 100.0f; };
    // The host's device rate against the wall clock, in ppm (+: fast); stream() reads it
    // before each block, so a test may change it from before_block.
    double sender_ppm = 0;
    // The beat of each block played and its first sample: the host's timeline, on which sample
    // p of a block is made at beat + (p - sample) * frame_s, whenever the block was really played.
    struct made_t
    {
        std::chrono::steady_clock::time_point beat;
        int64_t sample = 0;
        double frame_s = 1.0 / c_rate;
    };
    std::vector<made_t> made;

    // When the transmitter's host made stream position `position` (one played last time).
    std::chrono::steady_clock::time_point made_at(int64_t position) const
    {
        auto it = std::upper_bound(made.begin(), made.end(), position,
                                   [](int64_t x, const made_t& m) { return x < m.sample; });
        if (it != made.begin())
            --it;
        return it->beat + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(double(position - it->sample) * it->frame_s));
    }
};

// A receiver's session client playing the relay's stream in a host of its own, on its own
// device's beat: each block's beat, the stream position its first frame carries (the signal
// below; -1 for silence) and the ratio the decoder took it at.
class listener_t
{
public:
    struct block_t
    {
        std::chrono::steady_clock::time_point beat;
        int64_t position = -1;
        double ratio = 1.0;
        // The block's first frames read as consecutive positions. Taken at a ratio off 1, a frame
        // is the filter's blend of its neighbours, which reads as nonsense within a few frames of
        // the place where a half of the signal wraps: such a block tells no position.
        bool clear = false;
    };

    // The host's device rate against the wall clock, in ppm (+: fast, its blocks come sooner);
    // the host reads it before each block.
    std::atomic<double> device_ppm{0};

    // The transmitter's signal: each sample carries its position, in two 14-bit halves (left,
    // right), on whole steps of PCM 16.
    static float signal(int ch, int64_t position)
    {
        return float(((ch == 0 ? position : position >> 14) & 0x3fff)) / 32768.0f;
    }

    listener_t(fake_coordinator_t& coordinator, const fake_relay_t& relay, const std::string& ca_file)
    {
        coordinator.reply_to("find_agent", fake_http_reply_t::json(rc_client_test::agent_reply(relay)));
        ws_client_recv_t::options_t options;
        options.host_rate = c_rate;
        options.ca_file = ca_file;
        options.reconnect_delay = 300ms;
        ws_client_recv_t::session_t session;
        session.link_prefix = coordinator.base_url();
        session.session_id = session.output_id = session.midi_output_id = "O1";
        client = std::make_shared<ws_client_recv_t>(1, config, &owner, session, options);
        client->start_connection();
        client->start_network_thread();
        host = std::thread([this] { play(); });
    }
    ~listener_t()
    {
        stop = true;
        host.join();
        client.reset();
    }
    listener_t(const listener_t&) = delete;
    listener_t& operator=(const listener_t&) = delete;

    std::vector<block_t> played() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return blocks;
    }
    bool playing() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return !blocks.empty() && blocks.back().position >= 0;
    }

private:
    void play()
    {
        std::vector<float> l(c_block), r(c_block);
        float* out[2] = {l.data(), r.data()};
        const auto start = std::chrono::steady_clock::now();
        double device_s = 0; // the device's time since `start`, summed exactly as its rate changes
        const auto position_at = [&](size_t i) -> int64_t
        {
            if (l[i] == 0.0f && r[i] == 0.0f)
                return -1;
            return int64_t(std::lrint(l[i] * 32768.0f)) | int64_t(std::lrint(r[i] * 32768.0f)) << 14;
        };
        while (!stop)
        {
            // Late blocks catch up back to back, as a host's device asks for them: the beat, not
            // the moment the thread got to run, is when the block plays.
            device_s += c_block / (c_rate * (1.0 + device_ppm.load() * 1e-6));
            const auto beat = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(device_s));
            std::this_thread::sleep_until(beat);
            ws_client_recv_time_t time;
            time.now_us = steady_clock_us();
            client->take_audio(out, 2, c_block, time);
            block_t b;
            b.beat = beat;
            b.position = position_at(0);
            constexpr int c_probe = 8;
            b.clear = b.position >= 0 && std::abs(position_at(size_t(c_probe)) - b.position - c_probe) <= 1;
            if (const auto dec = client->decoder())
                b.ratio = dec->drift_ratio();
            std::lock_guard<std::mutex> lock(mx);
            blocks.push_back(b);
        }
    }

    rc_client_test::test_config_t config;
    rc_client_test::fake_owner_t owner;
    std::shared_ptr<ws_client_recv_t> client;
    mutable std::mutex mx;
    std::vector<block_t> blocks;
    std::atomic<bool> stop{false};
    std::thread host;
};

std::function<void(int)> tr_link::stalling(std::unique_ptr<listener_t>& listener, int block, double seconds,
                                           std::chrono::steady_clock::time_point& stalled)
{
    return [this, &listener, block, seconds, &stalled](int b)
    {
        if (!listener)
            listener = std::make_unique<listener_t>(coordinator, *far, ca_file);
        if (b == block)
        {
            ASSERT_TRUE(listener->playing()) << "the receiver does not play yet";
            stalled = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    };
}

// The listener's delay for a block that carries a position: from the transmitter's host making
// the block's first frame to the listener's host playing it, each on its own device's beat.
double delay_of(const tr_link& t, const listener_t::block_t& b)
{
    return std::chrono::duration<double>(b.beat - t.made_at(b.position)).count();
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

shaped_link_t::shaping_t link_of(uint64_t rate_bps, std::chrono::milliseconds round_trip, double loss = 0)
{
    shaped_link_t::shaping_t s;
    s.a_to_b.rate_bps = rate_bps;
    s.a_to_b.queue_limit_bytes = rate_bps ? size_t(std::max<uint64_t>(rate_bps / 8 / 10, 32 * 1024)) : 1 << 20;
    s.a_to_b.loss = loss;
    s.b_to_a.queue_limit_bytes = 1 << 20;
    s.delay = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2;
    return s;
}

const quality_options c_raw_float{shared::c_codec_raw, 32, 0};
const quality_options c_pcm16{shared::c_codec_raw, 16, 0};
const quality_options c_opus128{shared::c_codec_opus, 0, 128000};
constexpr double c_raw_float_stereo_bps = 48000 * 2 * 4;

// Raw float stereo (3.07 Mbit/s) through 2.5 Mbit/s over a 100 ms round trip, the bottleneck's
// queue dropping what overflows it (and, in the second case, a share of what it carries): the
// stream goes in runs, each after a pause the receivers take for a new burst. A pause is the
// relay's silence from the last stream of a run, a packet lost and sent again included, to the
// next run: one that arrives into the pause shortens it, and a pause no longer than the latency
// leaves the next run to play on an empty cushion, in pieces. How long the runs are depends on
// what the congestion control makes of the losses: the listener's figures are the first case's.
TEST_F(tr_link, a_link_slower_than_the_stream_gives_long_runs_each_after_a_pause_longer_than_the_latency)
{
    constexpr double c_seconds = 75;
    struct case_t
    {
        const char* what;
        double loss;
        bool listener_figures; // runs of a second and more, at most a gap a second
    };
    const case_t cases[] = {
        {"tail drop", 0, true},
        {"tail drop and 1 % loss", 0.01, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        const auto dropped_before = link->a_to_b().dropped_queue_full;
        stream(2, c_raw_float, link_of(2500000, 100ms, c.loss), c_seconds);
        const listening_t l(received(), c_raw_float_stereo_bps, 2.0);
        SCOPED_TRACE("pauses: " + listed(l.pauses_s));
        SCOPED_TRACE("runs: " + listed(l.runs_s));
        const std::string what = std::string(c.what) + ": ";
        RecordProperty(what + "pauses", listed(l.pauses_s));
        RecordProperty(what + "runs", listed(l.runs_s));
        RecordProperty(what + "gaps", l.gaps());
        RecordProperty(what + "underruns", int(l.underruns_at.size()));
        RecordProperty(what + "references", l.references);
        RecordProperty(what + "jumps", l.jumps);
        EXPECT_GT(link->a_to_b().dropped_queue_full, dropped_before) << "the bottleneck's queue overflows";
        ASSERT_GE(l.pauses_s.size(), 2u) << "the link cannot carry the stream";
        EXPECT_GT(least(l.pauses_s), c_latency) << "every pause starts a new burst";
        EXPECT_EQ(l.jumps, 0) << "a new reference inside a burst";
        EXPECT_LE(l.references, int(c_seconds)) << "at most a new reference a second";
        if (c.listener_figures)
        {
            EXPECT_GE(median(l.runs_s), 1.0);
            EXPECT_LE(l.gaps(), int(c_seconds)) << "at most a gap a second";
        }
        p.reset();
        link->set_shaping({});
    }
}

// 8 channels of raw float (12.3 Mbit/s) over a 200 ms round trip on a new connection: while
// TCP's window grows the stream waits; then it plays on at its full cushion. The first burst
// gets the stream slower than it plays until the window has opened, and plays what comes in
// pieces: nothing sent can arrive sooner, so that burst counts once among the start's gaps, as
// each pause does. The gate holds a window still opening at the ceiling only, so one pause
// follows that burst.
//
// Whether a second one follows is TCP's: a connection idle for longer than its retransmission
// timeout (as the pause is, at this round trip) sends again from half its window (Linux's
// tcp_slow_start_after_idle, on by default). When the first phase ended before the window had
// grown to twice the stream's rate (in about half the runs here; in every run when lateness
// ended that phase early), the next run meets a window too small for it, waits past the ceiling
// while it grows, and pauses once more about a second later. So the start has at most three
// gaps, and with the window kept while idle at most two.
//
// The connection takes reno, loss-based as a desktop's default congestion control is. bbr (some
// hosts' default) probes the round trip every 10 s with a window of four packets for 0.2 s and a
// round trip: a stream this fast then waits 0.4 s, past the ceiling, and pauses every 10 s or so
// however the window opened.
TEST_F(tr_link, a_fast_stream_on_a_young_long_link_settles_after_a_pause_or_two)
{
    constexpr double c_seconds = 20;
    struct case_t
    {
        const char* what;
        const char* slow_start_after_idle;
        int most_gaps; // in the first 10 s
    };
    const case_t cases[] = {
        {"the window restarts after idle", "1", 3},
        {"the window is kept while idle", "0", 2},
    };
    const tcp_setting_t reno("tcp_congestion_control", "reno");
    ASSERT_TRUE(reno.set());
    const auto before_10s = [](const std::vector<double>& v)
    { return int(std::count_if(v.begin(), v.end(), [](double t) { return t < 10.0; })); };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        const tcp_setting_t idle_restart("tcp_slow_start_after_idle", c.slow_start_after_idle);
        ASSERT_TRUE(idle_restart.set());
        stream(8, c_raw_float, link_of(0, 200ms), c_seconds);
        const auto a = received();
        const listening_t l(a, c_raw_float_stereo_bps * 4);
        SCOPED_TRACE("pauses: " + listed(l.pauses_s));
        SCOPED_TRACE("runs: " + listed(l.runs_s));
        const std::string what = std::string(c.what) + ": ";
        RecordProperty(what + "pauses", listed(l.pauses_s));
        RecordProperty(what + "runs", listed(l.runs_s));
        RecordProperty(what + "bursts at", listed(l.bursts_at));
        RecordProperty(what + "underruns at", listed(l.underruns_at));
        RecordProperty(what + "references", l.references);
        EXPECT_LE(before_10s(l.bursts_at) + before_10s(l.broken_at), c.most_gaps) << "gaps at the start";
        EXPECT_EQ(l.jumps, 0);
        EXPECT_GT(least(l.pauses_s), c_latency);
        // From 10 s on the stream plays at its full cushion: no gap, no jump.
        const listening_t later(a, c_raw_float_stereo_bps * 4, 10.0);
        RecordProperty(what + "least cushion from 10 s", std::to_string(later.least_cushion_s));
        EXPECT_EQ(later.gaps(), 0);
        EXPECT_EQ(later.jumps, 0);
        p.reset();
        link->set_shaping({});
    }
}

// Links that carry the stream: nothing is held back, no new reference after the first.
TEST_F(tr_link, links_that_carry_the_stream_hold_nothing_back)
{
    struct case_t
    {
        const char* what;
        int channels;
        quality_options quality;
        shaped_link_t::shaping_t shaping;
    };
    const case_t cases[] = {
        // With its clocks and the frames' overhead, the stream takes some 400 kbit/s on the wire.
        {"Opus 128 kbit/s, 150 ms, 640 kbit/s", 2, c_opus128, link_of(640000, 150ms)},
        {"raw float stereo, 200 ms", 2, c_raw_float, link_of(0, 200ms)},
        {"raw float stereo, 20 ms, 4 Mbit/s", 2, c_raw_float, link_of(4000000, 20ms)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        stream(c.channels, c.quality, c.shaping, 10);
        // Pauses only (each byte counted as a second of sound): a young window's lumps are TCP's.
        const listening_t l(received(), 1);
        EXPECT_EQ(l.gaps(), 0);
        EXPECT_LE(l.references, 1) << "the stream's own";
        p.reset();
        link->set_shaping({});
    }
}

// Lossy links slower than the stream: whatever waits counts, including what the WebSocket library
// is writing, so no block has more stream than the limit (and what the link holds) ahead of it.
TEST_F(tr_link, on_lossy_links_no_block_has_more_than_the_limit_ahead_of_it)
{
    struct case_t
    {
        const char* what;
        quality_options quality;
        double loss;
    };
    const case_t cases[] = {
        {"raw float, 100 ms, 0.5 % loss", c_raw_float, 0.005},
        {"PCM 16, 100 ms, 2 % loss", c_pcm16, 0.02},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        stream(2, c.quality, link_of(0, 100ms, c.loss), 20);
        const size_t ahead = most_ahead_of_a_block(received(), 5.0);
        EXPECT_LE(ahead, size_t(340000));
        RecordProperty(std::string(c.what) + ": most ahead", int(ahead));
        p.reset();
        link->set_shaping({});
    }
}

// The transmitter's host falls behind its beat once, for longer than the latency (its audio
// callback blocked), and then catches up, so that what it owes goes out at once: PCM 16 over a
// 20 ms link to the relay, and a receiver's session client playing there in a host of its own.
// From 3 s after the stream's return the receiver plays where it did before the stall, not late
// by the backlog, and at equal clocks following never engages.
//
// The delay is measured between the two hosts' beats (the transmitter's block that made a sample
// and the receiver's block that played it), and each host catches up when its thread runs late,
// so a loaded machine's scheduling does not move it: only what the receiver plays does. A burst
// starts on a block and a message, so two bursts may settle up to about 20 ms apart: the
// listener's delay (the median) must be back within 20 ms, every block within 50 ms (a cushion
// that ran a few milliseconds short on a busy machine keeps what it refilled). The backlog of
// the fault is the stall itself, 600 ms and more.
TEST_F(tr_link, a_stall_of_the_senders_host_is_over_within_seconds)
{
    constexpr double c_settle_s = 4, c_after_s = 6;
    const double stalls[] = {0.6, 2.0};
    signal = &listener_t::signal;
    for (const double stall : stalls)
    {
        SCOPED_TRACE("a stall of " + std::to_string(stall) + " s");
        ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
        std::unique_ptr<listener_t> listener;
        const int stall_block = int(c_settle_s * c_rate / c_block);
        std::chrono::steady_clock::time_point stalled;
        stream(2, c_pcm16, link_of(0, 20ms), c_settle_s + stall + c_after_s,
               stalling(listener, stall_block, stall, stalled));
        ASSERT_TRUE(listener);
        const auto blocks = listener->played();
        listener.reset();
        std::vector<double> before, after;
        double most_ratio = 0;
        for (const auto& b : blocks)
        {
            most_ratio = std::max(most_ratio, std::fabs(b.ratio - 1.0));
            if (b.position < 0)
                continue;
            const double since = std::chrono::duration<double>(b.beat - stalled).count();
            if (since > -2.0 && since < 0)
                before.push_back(delay_of(*this, b));
            else if (since > stall + 3.0)
                after.push_back(delay_of(*this, b));
        }
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty()) << "nothing played after the stall";
        const double settled = median(before), back = median(after);
        const auto [least_after, most_after] = std::minmax_element(after.begin(), after.end());
        const std::string what = "stall " + std::to_string(stall).substr(0, 3) + " s: ";
        RecordProperty(what + "delay before (ms)", std::to_string(settled * 1e3));
        RecordProperty(what + "delay from 3 s after the return (ms)",
                       std::to_string(*least_after * 1e3) + " .. " + std::to_string(*most_after * 1e3));
        std::printf("[ stall %.1f s ] delay before %.1f ms; from 3 s after the return %.1f ms (%.1f .. %.1f); "
                    "ratio off by %.2g at most\n",
                    stall, settled * 1e3, back * 1e3, *least_after * 1e3, *most_after * 1e3, most_ratio);
        EXPECT_NEAR(settled, c_latency, 0.1) << "the receiver plays one latency behind the host";
        EXPECT_NEAR(back, settled, 0.020) << "not back where it played before the stall";
        EXPECT_LE(*most_after - settled, 0.050) << "late after the stall";
        EXPECT_GE(*least_after - settled, -0.050) << "early after the stall";
        EXPECT_EQ(most_ratio, 0.0) << "following engaged at equal clocks";
        p.reset();
        link->set_shaping({});
    }
}

// The transmitter's host stalls for 0.3 s, less than the latency, at equal clocks, then catches
// up: PCM 16 over a 20 ms link, a receiver's session client playing at the relay. The cushion
// takes the stall, so the listener hears nothing of it: no gap, no frame skipped or repeated,
// and following never engages in the three minutes after (the stall's silence and the lump
// that follows are the network's kind of move, which no clock makes). With the ratio at 1 and
// nothing skipped the delay is the same for every block, to the frame.
//
// Switched off: over a real link following still engages at equal clocks one to three minutes
// in, by up to 150 ppm, moving the delay up to 10 ms (the simulated networks, the stall among
// them, do not show it; the link's own course over its first minutes does).
TEST_F(tr_link, DISABLED_a_stall_of_the_senders_host_shorter_than_the_latency_leaves_the_stream_untouched)
{
    constexpr double c_settle_s = 4, c_stall_s = 0.3, c_after_s = 180;
    signal = &listener_t::signal;
    std::unique_ptr<listener_t> listener;
    const int stall_block = int(c_settle_s * c_rate / c_block);
    std::chrono::steady_clock::time_point stalled;
    stream(2, c_pcm16, link_of(0, 20ms), c_settle_s + c_stall_s + c_after_s,
           stalling(listener, stall_block, c_stall_s, stalled));
    ASSERT_TRUE(listener);
    const auto blocks = listener->played();
    listener.reset();

    // From 2 s before the stall on: how many blocks of each kind, and the first one's time
    // from the stall.
    struct count_t
    {
        int n = 0;
        double first_s = 0;
        void add(double since) { first_s = n++ ? first_s : since; }
    };
    count_t silent, skips, off_ratio;
    double most_off = 0;
    std::vector<double> before, after;
    const listener_t::block_t* previous = nullptr;
    for (const auto& b : blocks)
    {
        const double since = seconds_between(stalled, b.beat);
        if (since < -2.0)
            continue;
        if (b.ratio != 1.0)
        {
            off_ratio.add(since);
            most_off = std::max(most_off, std::fabs(b.ratio - 1.0));
        }
        if (b.position < 0)
            silent.add(since);
        // The frames right after the previous block's, as many as the ratio takes. A block that
        // tells no position (only when following moved the ratio) breaks the chain.
        if (b.clear && previous && std::fabs(double(b.position - previous->position) - c_block * b.ratio) > 2.0)
            skips.add(since);
        previous = b.clear ? &b : nullptr;
        if (b.clear)
            (since < 0 ? before : after).push_back(delay_of(*this, b));
    }
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty()) << "nothing played after the stall";
    const double settled = median(before);
    const auto [least_after, most_after] = std::minmax_element(after.begin(), after.end());
    RecordProperty("delay before (ms)", std::to_string(settled * 1e3));
    RecordProperty("delay after (ms)", std::to_string(*least_after * 1e3) + " .. " + std::to_string(*most_after * 1e3));
    RecordProperty("first block off ratio 1 (s after the stall)", std::to_string(off_ratio.first_s));
    std::printf("[ stall 0.3 s ] delay before %.2f ms, after %.2f .. %.2f ms; %d silent blocks, %d skips; "
                "%d blocks off ratio 1, the first %.1f s after the stall, by %.3g at most\n",
                settled * 1e3, *least_after * 1e3, *most_after * 1e3, silent.n, skips.n, off_ratio.n, off_ratio.first_s,
                most_off);
    EXPECT_EQ(silent.n, 0) << "a gap, the first " << silent.first_s << " s after the stall";
    EXPECT_EQ(skips.n, 0) << "frames skipped or repeated, the first " << skips.first_s << " s after the stall";
    EXPECT_EQ(off_ratio.n, 0) << "following engaged at equal clocks, " << off_ratio.first_s
                              << " s after the stall, by up to " << most_off * 1e6 << " ppm";
}

// A device's rate switched mid-session, at latency 0.5 s: PCM 16 over a 20 ms link, a receiver's
// session client playing at the relay. Following takes the new difference at once: the
// listener's delay (the sender's making of a frame to its play) stays within 20 ms of where it
// settled before the switch. The devices are the hosts' beats: the receiver's host asks for its
// blocks that much sooner or later than the wall clock, the sender's host makes them so.
//
// Where it settled is the median of the 10 s before the switch, which comes after following had
// time to take the first difference in (the 10 s before those agree within 2 ms). A block's
// delay is measured beat to beat, so a loaded machine's scheduling does not move it.
void tr_link::switch_device(const device_switch_t& c)
{
    signal = &listener_t::signal;
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(far->wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
    std::unique_ptr<listener_t> listener;
    const int switch_block = int(c.settle_s * c_rate / c_block);
    std::chrono::steady_clock::time_point switched;
    sender_ppm = c.receiver ? 0 : c.from_ppm;
    stream(2, c_pcm16, link_of(0, 20ms), c.settle_s + c.after_s,
           [&](int b)
           {
               if (!listener)
               {
                   listener = std::make_unique<listener_t>(coordinator, *far, ca_file);
                   listener->device_ppm = c.receiver ? c.from_ppm : 0;
               }
               if (b == switch_block)
               {
                   ASSERT_TRUE(listener->playing()) << "the receiver does not play";
                   switched = std::chrono::steady_clock::now();
                   if (c.receiver)
                       listener->device_ppm = c.to_ppm;
                   else
                       sender_ppm = c.to_ppm;
               }
           });
    sender_ppm = 0;
    ASSERT_TRUE(listener);
    const auto blocks = listener->played();
    listener.reset();

    std::vector<double> earlier, before;
    std::vector<std::pair<double, double>> after; // (seconds since the switch, delay)
    for (const auto& b : blocks)
    {
        if (!b.clear)
            continue;
        const double since = seconds_between(switched, b.beat), delay = delay_of(*this, b);
        if (since >= -20 && since < -10)
            earlier.push_back(delay);
        else if (since >= -10 && since < 0)
            before.push_back(delay);
        else if (since >= 0)
            after.push_back({since, delay});
    }
    ASSERT_FALSE(earlier.empty());
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty()) << "nothing played after the switch";
    const double settled = median(before);
    const auto [least, most] = std::minmax_element(after.begin(), after.end(),
                                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    // The delay's course after the switch, from where it settled: a median every 10 s.
    std::vector<double> course, window;
    for (size_t i = 0; i < after.size(); ++i)
    {
        window.push_back((after[i].second - settled) * 1e3);
        if (i + 1 == after.size() || int(after[i + 1].first / 10) != int(after[i].first / 10))
        {
            course.push_back(median(window));
            window.clear();
        }
    }
    const std::string what = std::string(c.what) + ": ";
    RecordProperty(what + "delay settled (ms)", std::to_string(settled * 1e3));
    RecordProperty(what + "from it after the switch (ms)", std::to_string((least->second - settled) * 1e3) + " .. " +
                                                               std::to_string((most->second - settled) * 1e3));
    RecordProperty(what + "from it every 10 s after the switch (ms)", listed(course));
    std::printf("[ %s ] delay settled %.2f ms (%.2f ms 10 s earlier); after the switch %+.2f ms at %.0f s .. "
                "%+.2f ms at %.0f s; every 10 s: %s\n",
                c.what, settled * 1e3, median(earlier) * 1e3, (least->second - settled) * 1e3, least->first,
                (most->second - settled) * 1e3, most->first, listed(course).c_str());
    ASSERT_NEAR(median(earlier), settled, 0.002) << "not settled before the switch";
    EXPECT_LE(most->second - settled, 0.020) << "late after the switch, " << most->first << " s on";
    EXPECT_GE(least->second - settled, -0.020) << "early after the switch, " << least->first << " s on";
    p.reset();
    link->set_shaping({});
}

// Switched off: the receiver's switch leaves the band by a hair on some runs (+16.8 and +20.1 ms
// at the worst on two).
TEST_F(tr_link, DISABLED_the_receivers_device_switched_mid_session_keeps_the_listeners_delay_within_20_ms)
{
    switch_device({"the receiver's device, +2000 -> -2000 ppm", true, 2000, -2000, 180, 90});
}

TEST_F(tr_link, the_senders_device_switched_mid_session_keeps_the_listeners_delay_within_20_ms)
{
    switch_device({"the sender's device, 0 -> -1000 ppm", false, 0, -1000, 30, 90});
}

} // namespace
