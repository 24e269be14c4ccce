// The receiver bundle's MIDI time code to its host, read where a host reads it: the events the
// bundle's VST3 process() adds to the host's output event list. A quarter frame travels as a
// LegacyMIDICCOutEvent of kCtrlQuarterFrame whose value is the whole MIDI data byte: the piece
// number in the high nibble, that piece's nibble of the time below it. JUCE's hosting turns the
// event back into a MIDI message by its own reading, so the test calls process() on the bundle's
// IAudioProcessor itself, with an event list of its own (tests/support/raw_vst3_process.h). The
// transmitter bundle streams a playing transport through the fake relay; the receiver, restored
// onto that session with time code at 30 fps to the host, has its window open (which points the
// time code at the session) and time code switched on there with the display's pointer, as a
// user does.

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstmidicontrollers.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/block_pacer.h"
#include "tests/support/bundle_user.h"
#include "tests/support/message_pump.h"
#include "tests/support/raw_vst3_process.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace sonvia::test;
using namespace std::chrono_literals;
namespace vst = Steinberg::Vst;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
const char* const c_user = "mtc@example.com";
const char* const c_output_id = "mtc-out";
constexpr int c_fps_30 = 3; // the rate code the time code is set to, and piece 7 carries

struct rc_bundle_quarter_frame_test : ::testing::Test, bundle_services_t
{
    hosted_bundle_t tx, rx;
    x11_user_t user;
    bundle_user_t driver{user, [this](const std::function<bool()>& cond, std::chrono::milliseconds timeout)
                         { return settle(cond, timeout); }};
    std::unique_ptr<raw_vst3_processor_t> rx_raw;
    std::vector<uint8_t> quarter_frames;   // each event's value, in the order the host got them
    std::vector<int64_t> quarter_frame_at; // the receiver's output frame each one came with
    std::vector<int64_t> full_frame_at;
    size_t full_frames = 0;
    std::vector<float> rx_played; // the receiver's first output channel, every frame it gave
    int64_t played = 0;           // frames each plug-in has processed
    // The transmitter's transport: its position moves on only while it plays.
    int64_t position = 0;
    bool playing = true;
    // Started, the blocks are played on the wall clock's beat (the time code runs on the wall clock).
    block_pacer_t pacer{c_rate};

    void SetUp() override
    {
        point_receivers_at(coordinator, relay.host());
        const auto settings = stored_sign_in(c_user, shared::credentials_t::encode_password("pw-mtc", 2));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }

    void TearDown() override
    {
        rx_raw.reset();
        for (auto* b : {&rx, &tx})
            b->close();
    }

    /// One block through both plug-ins: the transmitter streams its transport's position as
    /// its audio (`position_code`); the receiver's block goes through its own IAudioProcessor
    /// once the test has it.
    void play()
    {
        juce::AudioBuffer<float> tb(2, c_block);
        for (int i = 0; i < c_block; ++i)
            for (int ch = 0; ch < 2; ++ch)
                tb.setSample(ch, i, position_code(position + (playing ? i : 0)));
        juce::MidiBuffer midi;
        play_head_state_t ph;
        ph.is_playing = playing;
        ph.time_in_samples = position;
        ph.time_in_seconds = double(position) / c_rate;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        tx.host->process(tb, midi, ph);
        if (rx_raw)
        {
            const auto at = int64_t(rx_played.size());
            raw_event_list_t out;
            rx_raw->process(at, nullptr, &out);
            for (const auto& e : out.events)
            {
                if (e.type == vst::Event::kLegacyMIDICCOutEvent && e.midiCCOut.controlNumber == vst::kCtrlQuarterFrame)
                {
                    quarter_frames.push_back(uint8_t(e.midiCCOut.value));
                    quarter_frame_at.push_back(at + e.sampleOffset);
                }
                if (e.type == vst::Event::kDataEvent)
                {
                    ++full_frames;
                    full_frame_at.push_back(at + e.sampleOffset);
                }
            }
            rx_played.insert(rx_played.end(), rx_raw->output(0, 0), rx_raw->output(0, 0) + c_block);
        }
        played += c_block;
        position += playing ? c_block : 0;
    }

    /// The sender's position, modulo 2^16, as a sample value that 24-bit PCM carries exactly;
    /// 0 is left for silence.
    static float position_code(int64_t pos)
    {
        const int64_t m = ((pos % 65536) + 65536) % 65536;
        return float(m + 1) / 131072.0f;
    }
    /// The sender's position a received sample names, the one nearest `near`; none for silence.
    static std::optional<int64_t> position_of(float v, int64_t near)
    {
        const int64_t m = std::lround(double(v) * 131072.0) - 1;
        if (m < 0 || m >= 65536)
            return std::nullopt;
        const int64_t base = near - ((near % 65536) + 65536) % 65536;
        int64_t best = base + m;
        for (const int64_t c : {best - 65536, best + 65536})
            if (std::llabs(c - near) < std::llabs(best - near))
                best = c;
        return best;
    }

    /// Runs the message loop and plays blocks until cond holds or the time is up.
    bool settle(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s)
    {
        return pacer.settle([this] { play(); }, played, cond, timeout);
    }

    /// Plays on the wall clock's beat for `seconds`.
    void play_for(double seconds)
    {
        const int64_t until = played + int64_t(seconds * c_rate);
        ASSERT_TRUE(settle([&] { return played >= until; }, std::chrono::milliseconds(int64_t(seconds * 2000) + 5000)));
    }

    void load(hosted_bundle_t& b, const char* binary)
    {
        b.binary = juce::File(binary);
        b.host = load_stereo_bundle(binary, c_rate, c_block);
        ASSERT_NE(b.host, nullptr);
    }

    /// The transmitter streams 24-bit PCM; the receiver comes back on its session with its
    /// window open, and the user switches time code on in its panel. From then on the blocks
    /// come on the wall clock's beat.
    void switch_time_code_on()
    {
        ASSERT_TRUE(user.ok()) << user.error().toStdString();
        load(tx, SONVIA_FX_BINARY);
        ASSERT_FALSE(HasFatalFailure());
        tx.host->set_state(as_host_state(tr_host_state_block(
            streaming_transmitter_state("Time code session", {c_rate, 24, false, 2, 0, 0, 0}, 0.25, c_output_id, 2))));
        ASSERT_TRUE(settle([&] { return !relay_messages(relay, "p2s_audio_format").empty(); }))
            << "the transmitter did not stream";
        const auto hs = relay.handshakes();
        ASSERT_FALSE(hs.empty());
        const std::string prefix = "/connections/p2s/";
        const std::string session_id =
            hs[0].resource.substr(prefix.size(), hs[0].resource.find('/', prefix.size()) - prefix.size());

        // The receiver comes back on the session; its window is open, as the user switches time
        // code on in its panel.
        load(rx, SONVIA_RECEIVER_BINARY);
        ASSERT_FALSE(HasFatalFailure());
        rx.host->set_state(receiver_state(session_id));
        rx_raw = std::make_unique<raw_vst3_processor_t>(rx.host->instance(), c_rate, c_block);
        ASSERT_TRUE(rx_raw->ok());
        driver.open_window(rx, {60, 40}, "mtc_on_off", 30s);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(settle([&] { return relay.open_receivers() >= 1; })) << "the receiver did not connect";
        ASSERT_TRUE(settle([&] { return shown("mtc_on_off"); }));
        driver.click(rx, *rx.gui->find("mtc_on_off"));
        ASSERT_TRUE(settle([&] { return shown("mtc_settings_window"); }));
        auto* mtc_switch = dynamic_cast<juce::Button*>(rx.gui->find("mtc_is_on"));
        ASSERT_NE(mtc_switch, nullptr);
        if (!mtc_switch->getToggleState())
            driver.click(rx, *mtc_switch);
        ASSERT_TRUE(settle([&] { return mtc_switch->getToggleState(); }));
        driver.click(rx, *rx.gui->find("mtc_close"));
        ASSERT_TRUE(settle([&] { return !shown("mtc_settings_window"); }));
        // The clicks stalled the blocks: a host that stops for two seconds makes the receiver
        // restart its play clock; from then on the blocks come on the wall clock's beat.
        sonvia_test::pump_messages(2000);
        pacer.start(played);
    }

    bool shown(const char* name) const { return bundle_user_t::showing(rx.gui->find(name)); }

    /// Saved a second ago while connected, time code at 30 fps to the host (a restored instance
    /// keeps time code off until the user switches it on).
    juce::MemoryBlock receiver_state(const std::string& session_id) const
    {
        rc_host_state_t s;
        s.link = "https://127.0.0.1:" + std::to_string(coordinator.port()) + "/sessions/?sess_id=" + session_id + "#" +
                 c_output_id;
        s.connected = true;
        s.save_time = int64_t(std::time(nullptr)) - 1;
        rc_host_state_mtc_t mtc;
        mtc.fps = c_fps_30;
        mtc.offset_frames = 0;
        mtc.output = 0; // to the host
        s.mtc = mtc;
        return as_host_state(rc_host_state_block(s));
    }
};

// What each piece's low nibble may hold: the bits of its time field, the rate code in piece 7.
struct piece_t
{
    int piece;
    const char* holds;
    uint8_t nibble_bits;
};
const piece_t c_pieces[] = {
    {0, "frames, low nibble", 0x0f}, {1, "frames, high bit", 0x01},          {2, "seconds, low nibble", 0x0f},
    {3, "seconds, high bits", 0x03}, {4, "minutes, low nibble", 0x0f},       {5, "minutes, high bits", 0x03},
    {6, "hours, low nibble", 0x0f},  {7, "hours high bit, rate code", 0x07},
};

/// The time a whole quarter-frame cycle (pieces 0 to 7 from `q` on) carries, in frames at 30 fps.
int64_t cycle_frames(const uint8_t* q)
{
    const int ff = (q[0] & 0x0f) | (q[1] & 0x01) << 4, ss = (q[2] & 0x0f) | (q[3] & 0x03) << 4;
    const int mm = (q[4] & 0x0f) | (q[5] & 0x03) << 4, hh = (q[6] & 0x0f) | (q[7] & 0x01) << 4;
    EXPECT_LT(ff, 30);
    EXPECT_LT(ss, 60);
    EXPECT_LT(mm, 60);
    return ((int64_t(hh) * 60 + mm) * 60 + ss) * 30 + ff;
}

TEST_F(rc_bundle_quarter_frame_test, every_quarter_frame_reaches_the_host_as_its_whole_data_byte)
{
    ASSERT_NO_FATAL_FAILURE(switch_time_code_on());

    // Ten whole cycles of quarter frames; the full frame that started them is already in.
    quarter_frames.clear();
    quarter_frame_at.clear();
    ASSERT_TRUE(settle([&] { return quarter_frames.size() >= 80; }, 30s))
        << "the receiver sent its host " << quarter_frames.size() << " quarter frames";
    EXPECT_GE(full_frames, 1u);

    std::map<int, std::vector<uint8_t>> by_piece;
    for (const uint8_t value : quarter_frames)
        by_piece[value >> 4].push_back(value);
    EXPECT_EQ(by_piece.size(), 8u) << "pieces 0 to 7, nothing else";
    for (const piece_t& p : c_pieces)
    {
        SCOPED_TRACE(testing::Message() << "piece " << p.piece << " (" << p.holds << ")");
        const auto& values = by_piece[p.piece];
        // Four quarter frames a frame, in piece order (a jump restarts the cycle at piece 0).
        EXPECT_GE(values.size(), 3u);
        for (const uint8_t v : values)
        {
            EXPECT_EQ(v & 0x0f & ~p.nibble_bits, 0) << std::hex << int(v);
            if (p.piece == 7)
                EXPECT_EQ((v >> 1) & 0x03, c_fps_30) << std::hex << int(v);
        }
    }
    // In the order sent: each piece follows the one before it (0 after 7; 0 also restarts a
    // cycle after a jump).
    for (size_t i = 1; i < quarter_frames.size(); ++i)
    {
        const int piece = quarter_frames[i] >> 4, before = quarter_frames[i - 1] >> 4;
        EXPECT_TRUE(piece == (before + 1) % 8 || piece == 0) << "after piece " << before << " came " << piece;
    }
    // A host reads each whole cycle back as a time: a valid one at 30 fps, two frames after the
    // cycle right before it (give or take one, as the wall clock wakes the generator).
    std::optional<int64_t> last;
    size_t read_back = 0;
    for (size_t i = 0; i + 8 <= quarter_frames.size();)
    {
        bool whole = true;
        for (size_t k = 0; k < 8; ++k)
            whole = whole && (quarter_frames[i + k] >> 4) == int(k);
        if (!whole)
        {
            last.reset();
            ++i;
            continue;
        }
        const int64_t t = cycle_frames(&quarter_frames[i]);
        if (last)
        {
            EXPECT_NEAR(double(t - *last), 2.0, 1.0);
            ++read_back;
        }
        last = t;
        i += 8;
    }
    EXPECT_GE(read_back, 5u);
}

// A count-in: the sender's host plays from two seconds before the project's start. It is one start
// of the transport: the receiver's host gets one full frame for it and then whole quarter-frame
// cycles, standing at zero until the start and running on from there, and after the start the
// time code sits as close to the audio as after a start from 0.
TEST_F(rc_bundle_quarter_frame_test, a_count_in_is_one_start_of_the_time_code)
{
    ASSERT_NO_FATAL_FAILURE(switch_time_code_on());

    // The whole cycles whose piece 0 came with output frame `from` or later: the time each
    // carries against the sender's position in the audio the receiver played with it.
    struct cycle_t
    {
        double time_s;
        double audio_s;
    };
    auto cycles_from = [&](int64_t from)
    {
        std::vector<cycle_t> out;
        for (size_t i = 0; i + 8 <= quarter_frames.size(); ++i)
        {
            bool whole = quarter_frame_at[i] >= from;
            for (size_t k = 0; k < 8; ++k)
                whole = whole && (quarter_frames[i + k] >> 4) == int(k);
            if (!whole)
                continue;
            const double t = double(cycle_frames(&quarter_frames[i])) / 30.0;
            const auto frame = size_t(quarter_frame_at[i]);
            if (frame < rx_played.size())
                if (const auto pos = position_of(rx_played[frame], int64_t(t * c_rate)))
                    out.push_back({t, double(*pos) / c_rate});
            i += 7;
        }
        return out;
    };
    // How far the time code stands from its audio while the audio plays from 1 s to 2.8 s: the
    // median over those cycles.
    auto offset_of = [](const std::vector<cycle_t>& cycles) -> std::optional<double>
    {
        std::vector<double> d;
        for (const auto& c : cycles)
            if (c.audio_s >= 1.0 && c.audio_s <= 2.8)
                d.push_back(c.time_s - c.audio_s);
        if (d.size() < 10)
            return std::nullopt;
        std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
        return d[d.size() / 2];
    };

    // Stopped for a second, then a start from 0.
    playing = false;
    ASSERT_NO_FATAL_FAILURE(play_for(1.0));
    position = 0;
    playing = true;
    const auto start_at = int64_t(rx_played.size());
    ASSERT_NO_FATAL_FAILURE(play_for(3.5));
    const auto after_start = offset_of(cycles_from(start_at));
    ASSERT_TRUE(after_start) << "no time code with the audio after a start from 0";

    // Stopped for a second (its full frame comes within the latency), then two seconds of
    // count-in and three more from the project's start.
    playing = false;
    ASSERT_NO_FATAL_FAILURE(play_for(1.0));
    position = -96000;
    playing = true;
    const auto count_in_at = int64_t(rx_played.size());
    ASSERT_NO_FATAL_FAILURE(play_for(5.5));

    std::vector<int64_t> full_frames_since;
    for (const int64_t at : full_frame_at)
        if (at >= count_in_at)
            full_frames_since.push_back(at);
    ASSERT_EQ(full_frames_since.size(), 1u) << "one full frame for one start";
    // From that full frame on, whole cycles in piece order, never restarted.
    size_t first = 0;
    while (first < quarter_frames.size() && quarter_frame_at[first] < full_frames_since[0])
        ++first;
    ASSERT_LT(first + 8 * 60, quarter_frames.size()) << "fewer than 60 cycles in five seconds";
    for (size_t i = first; i < quarter_frames.size(); ++i)
        ASSERT_EQ(quarter_frames[i] >> 4, int((i - first) % 8)) << "quarter frame " << i - first;

    const auto cycles = cycles_from(count_in_at);
    size_t before_start = 0;
    for (const auto& c : cycles)
        if (c.audio_s < -0.1)
        {
            EXPECT_EQ(c.time_s, 0.0) << "the count-in's audio at " << c.audio_s << " s";
            ++before_start;
        }
    EXPECT_GE(before_start, 10u);
    const auto after_count_in = offset_of(cycles);
    ASSERT_TRUE(after_count_in) << "no time code with the audio after the count-in";
    // The cycles carry whole frames, on a grid that starts where the time code was placed: both
    // starts lie on whole frames (0 and two seconds before it), so both runs share one grid and
    // only the wall clock's jitter sets them apart.
    EXPECT_NEAR(*after_count_in, *after_start, 0.010);
}

} // namespace
