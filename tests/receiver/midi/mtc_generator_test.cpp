/*
 * Runs the time code generator on its own thread and reads back what it sends. A sink stamps each
 * message with the test clock, and decode() turns the messages into times that are compared with
 * the positions fed in. The clock is the real one plus an offset, so a due time far ahead can be
 * reached without waiting for it. Since the thread runs at its own pace, the tests poll for
 * results or allow wide bounds.
 */
#include "receiver/midi/mtc_generator.h"

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/timecode.h"
#include "tests/receiver/midi/fake_midi_devices.h"
#include "tests/support/eventually.h"

namespace
{
using namespace std::chrono_literals;

struct message_t
{
    std::vector<uint8_t> bytes;
    long double at = 0;
};

// Messages arrive on the generator's thread while the test reads, so both sides take the mutex,
// and copy() returns a snapshot that can be decoded without holding it. full_frames() goes by
// length alone: a full frame has 10 bytes, a quarter frame 2.
class recording_sink_t : public mtc_event_sink_it
{
public:
    explicit recording_sink_t(test_clock_t& clock_) : clock(clock_) {}

    void on_mtc_event(const unsigned char* bytes, int length) override
    {
        std::lock_guard<std::mutex> lock(mx);
        messages.push_back({std::vector<uint8_t>(bytes, bytes + length), clock.now()});
    }
    void on_mtc_frame(const shared::timecode_t&) override {}

    std::vector<message_t> copy()
    {
        std::lock_guard<std::mutex> lock(mx);
        return messages;
    }
    size_t full_frames()
    {
        size_t n = 0;
        for (const auto& m : copy())
            n += m.bytes.size() == 10 ? 1u : 0u;
        return n;
    }

private:
    test_clock_t& clock;
    std::mutex mx;
    std::vector<message_t> messages;
};

// What a time-code reader makes of the messages, written from the MIDI time code rules and not
// from the generator: a full frame sets the time at once; eight quarter frames in order, from
// piece 0, give the time that was current when piece 0 went out.
struct decoded_t
{
    // rate_code is the two-bit MIDI value: 0 is 24 fps, 1 is 25, 2 is 30 drop-frame and 3 is 30.
    int h, m, s, f, rate_code;
    long double at; ///< when the full frame or piece 0 went out
    bool full;

    // Plain division by the rate, with no drop-frame correction: 11 s and 15 frames at 30 fps give
    // 11.5.
    double seconds(double fps) const { return h * 3600.0 + m * 60.0 + s + f / fps; }
};

// expected_piece carries the state: -1 waits for a piece 0, any other value is the one piece
// accepted next. Messages of another shape are skipped and leave the state as it is.
std::vector<decoded_t> decode(const std::vector<message_t>& messages)
{
    std::vector<decoded_t> out;
    int nibbles[8] = {};
    int expected_piece = -1;
    long double piece0_at = 0;
    for (const auto& msg : messages)
    {
        const auto& b = msg.bytes;
        // b[2], the device id, is the one byte left unchecked outside the time itself.
        if (b.size() == 10 && b[0] == 0xF0 && b[1] == 0x7F && b[3] == 0x01 && b[4] == 0x01 && b[9] == 0xF7)
        {
            // The hour byte holds the rate above five hour bits: 0x21 is hour 1 at rate code 1.
            out.push_back({b[5] & 0x1F, b[6], b[7], b[8], (b[5] >> 5) & 3, msg.at, true});
            // Pieces from before a full frame must not be completed by pieces sent after it.
            expected_piece = -1;
            continue;
        }
        if (b.size() != 2 || b[0] != 0xF1)
            continue;
        // The upper half of the data byte is the piece number, the lower half its value: 0x35 is
        // piece 3 with value 5.
        const int piece = b[1] >> 4;
        // Piece 0 opens a new cycle from any state, so decoding recovers by itself after a broken
        // one.
        if (piece == 0)
        {
            expected_piece = 0;
            piece0_at = msg.at;
        }
        // A gap drops the whole cycle: after 0, 1, 3 nothing is taken until the next piece 0. This
        // also keeps the index into nibbles within 0 to 7.
        if (piece != expected_piece)
        {
            expected_piece = -1;
            continue;
        }
        nibbles[piece] = b[1] & 0x0F;
        expected_piece = piece + 1;
        if (piece == 7)
        {
            // The low half of each value comes first: 50 s is 0x32, sent as 2 in piece 2 and 3 in
            // piece 3. Piece 7 mixes the top hour bit with the rate: piece 6 = 1 and piece 7 = 3
            // give hour 17 and rate code 1.
            out.push_back({nibbles[6] | (nibbles[7] & 1) << 4, nibbles[4] | nibbles[5] << 4,
                           nibbles[2] | nibbles[3] << 4, nibbles[0] | nibbles[1] << 4, (nibbles[7] >> 1) & 3, piece0_at,
                           false});
            expected_piece = -1;
        }
    }
    return out;
}

mtc_settings_t settings_on(mtc_fps_t fps, int32_t offset_frames = 0)
{
    mtc_settings_t s;
    s.is_on = true;
    s.fps = fps;
    s.offset_frames = offset_frames;
    return s;
}
} // namespace

TEST(mtc_generator, quarter_frames_follow_the_sender)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, false, clock.fn());

    // On, but the source session is not connected yet: nothing runs until it connects.
    gen.update_settings(settings_on(mtc_fps_25));
    EXPECT_FALSE(gen.is_running());
    const long double t0 = clock.now();
    gen.schedule_mtc_event(true, 100.0, static_cast<double>(t0), 0); // due now: applied at once
    gen.set_source_connected(true);
    EXPECT_TRUE(gen.is_running());

    // The audio thread keeps reporting the position its blocks carry.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until)
    {
        const long double t = clock.now();
        // Position and time come from the same clock reading, so each report lies exactly on the
        // line the check below expects.
        gen.set_mtc_time_for_next_audio_buffer(100.0 + static_cast<double>(t - t0), static_cast<double>(t));
        std::this_thread::sleep_for(10ms);
    }
    gen.set_source_connected(false);
    EXPECT_FALSE(gen.is_running());

    const auto messages = sink.copy();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().bytes.size(), 10u); // a start sends a full frame first
    const auto decoded = decode(messages);
    size_t cycles = 0;
    for (const auto& d : decoded)
    {
        EXPECT_EQ(d.rate_code, 1);
        const double expected = 100.0 + static_cast<double>(d.at - t0);
        // Code moves in whole frames, 0.04 s at 25 fps, so 0.07 s leaves less than two frames for
        // rounding and thread delay together.
        EXPECT_NEAR(d.seconds(25), expected, 0.07) << (d.full ? "full frame" : "quarter-frame cycle");
        cycles += d.full ? 0 : 1;
    }
    // A cycle spans two frames, 0.08 s at 25 fps, so half a second has room for about six; two are
    // enough on a slow machine.
    EXPECT_GE(cycles, 2u);
    // Four quarter frames per frame: about 50 in 0.5 s, one grid step skipped after the start.
    const size_t quarters = messages.size() - 1;
    EXPECT_GT(quarters, 15u);
    EXPECT_LT(quarters, 60u);
}

TEST(mtc_generator, a_start_before_any_position_stands_at_zero)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, false, clock.fn());
    gen.update_settings(settings_on(mtc_fps_25));
    gen.set_source_connected(true);
    // Moving code would advance five frames in this time, so the exact zeros below show that it
    // stands still.
    std::this_thread::sleep_for(200ms);
    gen.set_source_connected(false);
    const auto decoded = decode(sink.copy());
    ASSERT_FALSE(decoded.empty());
    for (const auto& d : decoded)
        EXPECT_EQ(d.seconds(25), 0.0) << (d.full ? "full frame" : "quarter-frame cycle");
}

TEST(mtc_generator, averaging_fits_a_slope_of_one)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, true, clock.fn());
    gen.update_settings(settings_on(mtc_fps_25));

    // Reports 0.1 s apart whose positions advance 0.1 s each, taken against an anchor the
    // generator never moved (block times far from 0): the fit must still be the line through them.
    const long double t0 = clock.now();
    // The reports run from 499.5 at t0 - 0.5 to 500.0 at t0: slope 0.1 / 0.1 = 1, passing through
    // 500 at t0.
    for (int k = -5; k <= 0; ++k)
        gen.set_mtc_time_for_next_audio_buffer(500.0 + k * 0.1, static_cast<double>(t0 + k * 0.1L));
    gen.set_source_connected(true);
    // No report comes in during this wait, so the times rest on the fit alone. A slope of 0.5
    // would be 0.15 s off by the end, well outside the tolerance.
    std::this_thread::sleep_for(300ms);
    gen.stop();

    const auto decoded = decode(sink.copy());
    ASSERT_GE(decoded.size(), 2u);
    for (const auto& d : decoded)
        EXPECT_NEAR(d.seconds(25), 500.0 + static_cast<double>(d.at - t0), 0.07);
}

TEST(mtc_generator, frozen_code_and_offsets)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, false, clock.fn());
    gen.update_settings(settings_on(mtc_fps_30));
    gen.set_source_connected(true);

    struct case_t
    {
        // Counted in frames at the set rate: 45 at 30 fps are 1 s and 15 frames, so 10.0 s reads
        // 00:00:11:15.
        int32_t offset_frames;
        double position;
        const char* expected;
    } const cases[] = {
        {0, 50.0, "00:00:50:00"},
        {-30, 50.0, "00:00:49:00"}, // 30 frames back at 30 fps: one second
        {-30, 0.5, "00:00:00:00"},  // never below 0
        {45, 10.0, "00:00:11:15"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        gen.update_settings(settings_on(mtc_fps_30, c.offset_frames));
        // The sink keeps the messages of earlier cases, so each case counts from here.
        const size_t before = sink.copy().size();
        // A running generator's thread may hold its state just then: asked again, as blocks do.
        ASSERT_TRUE(
            eventually([&] { return gen.schedule_mtc_event(false, c.position, static_cast<double>(clock.now()), 0); }));
        ASSERT_TRUE(eventually([&] { return sink.copy().size() > before; }, 5s));
        // Running code at 30 fps sends a quarter frame every 8.3 ms, so about seven would show up
        // in this time.
        std::this_thread::sleep_for(60ms);
        const auto messages = sink.copy();
        // Frozen: the full frame and nothing after it.
        ASSERT_EQ(messages.size(), before + 1);
        // Decoded alone, a single quarter frame gives no time, so one result also proves that the
        // message is a full frame.
        const auto d = decode({messages.back()});
        ASSERT_EQ(d.size(), 1u);
        shared::timecode_t t;
        t.hours = uint8_t(d[0].h);
        t.minutes = uint8_t(d[0].m);
        t.seconds = uint8_t(d[0].s);
        t.frames = uint16_t(d[0].f);
        EXPECT_EQ(shared::timecode_print(t), c.expected);
    }
}

// The audio thread never waits for the generator's thread: while that thread holds the
// generator's state, a jump from the audio thread is refused at once and taken when asked
// again. The generator's thread is stopped in the clock read it makes under its state lock
// right after each message it sends.
TEST(mtc_generator, a_jump_while_the_generator_is_busy_is_refused_at_once_and_taken_later)
{
    test_clock_t clock;
    std::mutex mx;
    std::condition_variable cv;
    // All three are guarded by mx: hold asks for the generator's thread to be stopped, sent says a
    // message went out while hold was set, and holding reports that the thread now stands in the
    // clock read.
    bool hold = false, sent = false, holding = false;
    std::thread::id asker;
    struct sink_t : mtc_event_sink_it
    {
        std::function<void()> spoke;
        void on_mtc_event(const unsigned char*, int) override { spoke(); }
        void on_mtc_frame(const shared::timecode_t&) override {}
    } sink;
    sink.spoke = [&]
    {
        std::lock_guard<std::mutex> lock(mx);
        sent = hold;
    };
    const std::thread::id test_thread = std::this_thread::get_id();
    mtc_generator_t gen(&sink, false,
                        [&]
                        {
                            std::unique_lock<std::mutex> lock(mx);
                            const std::thread::id id = std::this_thread::get_id();
                            // The test thread and the asking thread read this clock too and must
                            // pass, or the test would stop itself.
                            if (sent && id != test_thread && id != asker)
                            {
                                holding = true;
                                cv.notify_all();
                                // The wait gives up mx, so the other threads can still read the
                                // clock and clear hold.
                                cv.wait(lock, [&] { return !hold; });
                                sent = false;
                            }
                            return clock.now();
                        });
    gen.update_settings(settings_on(mtc_fps_25));
    ASSERT_TRUE(gen.schedule_mtc_event(true, 10.0, static_cast<double>(clock.now()), 0));
    gen.set_source_connected(true);
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(mx);
        hold = true;
        held = cv.wait_for(lock, 5s, [&] { return holding; });
        hold = held; // never leave the generator's thread stopped on the way out
    }
    ASSERT_TRUE(held) << "the generator sent nothing";

    // Asked on a thread of its own, so a call that blocks shows up as a timeout instead of hanging
    // the test. The future is declared after gen, so on an early return it waits for the call to
    // end before gen is destroyed.
    auto asked = std::async(std::launch::async,
                            [&]
                            {
                                {
                                    // The id must be known before the call, and the lock released:
                                    // the generator's clock takes mx too, and locking it twice on
                                    // one thread would deadlock.
                                    std::lock_guard<std::mutex> lock(mx);
                                    asker = std::this_thread::get_id();
                                }
                                return gen.schedule_mtc_event(true, 20.0, static_cast<double>(clock.now()), 0);
                            });
    // Only stored here: asserting before hold is cleared would return with the generator's thread
    // still stopped.
    const bool answered = asked.wait_for(2s) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(mx);
        hold = false;
    }
    cv.notify_all();
    ASSERT_TRUE(answered) << "the audio thread waited for the generator's thread";
    EXPECT_FALSE(asked.get());
    EXPECT_TRUE(eventually([&] { return gen.schedule_mtc_event(true, 20.0, static_cast<double>(clock.now()), 0); }));
    gen.stop();
}

TEST(mtc_generator, queue_keeps_the_newest_sixteen_events)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, false, clock.fn());
    gen.update_settings(settings_on(mtc_fps_25));
    // Frozen code gives one full frame and then silence, so every later full frame comes from a
    // queued jump.
    gen.schedule_mtc_event(false, 1.0, static_cast<double>(clock.now()), 0);
    gen.set_source_connected(true);
    ASSERT_TRUE(eventually([&] { return sink.full_frames() == 1; }));

    // 17 jumps, each 1 ms after the other, 100 s ahead: each one is queued.
    const long double base = clock.now() + 100;
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(eventually(
            [&] { return gen.schedule_mtc_event(false, 1000.0 + i, static_cast<double>(base), i * 0.001); }));
    // Time for a jump applied too early to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink.full_frames(), 1u);

    // The last jump is due 100.016 s after base was read, so 200 s pass them all at once.
    clock.offset = 200; // all of them fall due; one is applied per pass
    // One full frame from the start and sixteen from the queue.
    ASSERT_TRUE(eventually([&] { return sink.full_frames() == 17; }, 5s));
    std::this_thread::sleep_for(50ms);
    gen.stop();
    std::vector<int> seconds;
    for (const auto& d : decode(sink.copy()))
        seconds.push_back(d.h * 3600 + d.m * 60 + d.s);
    ASSERT_EQ(seconds.size(), 17u);
    // Index 0 is the starting event at 1 s; index 1 must be 1001 and index 16 must be 1016, which
    // also checks the order.
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ(seconds[size_t(i)], 1000 + i); // the oldest (1000) was dropped
}

TEST(mtc_generator, start_and_stop_from_several_threads)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, false, clock.fn());
    gen.update_settings(settings_on(mtc_fps_24));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&gen, t]
            {
                // Seeded by thread number, so each thread repeats its own sequence on every run
                // and only the interleaving changes.
                std::mt19937 random(static_cast<unsigned>(t));
                for (int i = 0; i < 200; ++i)
                {
                    switch (random() % 5)
                    {
                    case 0:
                        gen.start();
                        break;
                    case 1:
                        gen.stop();
                        break;
                    case 2:
                        gen.set_source_connected(random() % 2 == 0);
                        break;
                    case 3:
                    {
                        // Reading and writing back are two calls, so another thread's change may
                        // fall between them; no particular final value is relied on.
                        mtc_settings_t s = gen.settings();
                        s.is_on = !s.is_on;
                        gen.update_settings(s);
                        break;
                    }
                    default:
                        // The answer is ignored, since a refusal while the state is held is
                        // allowed.
                        gen.schedule_mtc_event(true, i, 0, 0);
                    }
                }
            });
    for (auto& thread : threads)
        thread.join();
    // The last action to run may have been a start, so the state is settled here before it is
    // checked.
    gen.stop();
    EXPECT_FALSE(gen.is_running());

    const size_t before = sink.full_frames();
    // Whatever settings and connection the threads left behind, an explicit start must still send
    // a full frame.
    gen.start();
    EXPECT_TRUE(eventually([&] { return sink.full_frames() > before; }));
    gen.stop();
}

TEST(mtc_generator, refuses_unknown_rates_and_bad_positions)
{
    test_clock_t clock;
    recording_sink_t sink(clock);
    mtc_generator_t gen(&sink, true, clock.fn());
    gen.update_settings(settings_on(mtc_fps_25));
    mtc_settings_t bad = settings_on(static_cast<mtc_fps_t>(7));
    gen.update_settings(bad);
    EXPECT_EQ(gen.settings().fps, mtc_fps_25);

    // The one valid event comes first: if a bad one after it were taken, the result would not be a
    // single full frame at 20 s.
    gen.schedule_mtc_event(false, 20.0, static_cast<double>(clock.now()), 0);
    gen.schedule_mtc_event(false, NAN, static_cast<double>(clock.now()), 0);
    gen.schedule_mtc_event(false, 1.0, INFINITY, 0);
    gen.set_mtc_time_for_next_audio_buffer(NAN, 1.0);
    gen.set_source_connected(true);
    ASSERT_TRUE(eventually([&] { return sink.full_frames() == 1; }));
    // Stopped before decoding, so the list is final and a second full frame cannot arrive after
    // the count.
    gen.stop();
    const auto d = decode(sink.copy());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].s, 20);
}
