// Received notes against a sender whose audio device runs off its wall clock, in simulated time.
//
// The sender's device counts its samples at 48 kHz plus its error, an error that may step, ramp
// or swing during the session (each block lasts what its samples take at the rate of the
// moment); it sends a clock message with every block of 512 (its wall clock read in the
// callback, a few ms late), and notes stamped in those samples since its reset point. The notes
// go through the rate measured from the clocks and the receiver's scheduler, whose wall clock is
// the true time (both machines keep true wall clocks). A note keeps its delay when it is due the
// scheduler's delay after the true time of the sample it came with, plus the error the sender's
// stamp gave its reset point: within 2 ms at a steady rate, 5 ms while the rate changes.

#include "receiver/sync/sender_clock_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/midi/received_midi.h"
#include "tests/receiver/sync/device_rate.h"

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr double c_stamp_jitter_s = 0.005; ///< the sender's callback reads its wall clock up to this late
constexpr long double c_tolerance_s = 0.002;
constexpr long double c_change_tolerance_s = 0.005; ///< while the device's rate changes

struct sender_case_t
{
    const char* name;
    double ppm;
    double seconds;
    rate_change_t change = {};
    double lost_share = 0;      ///< clock messages lost on the way
    double hole_at_s = -1;      ///< nothing arrives for 20 s from here
    double late_share = 0;      ///< stamps read 30 ms late (a late callback)
    double restart_at_s = -1;   ///< the sender's transport restarts: its counter jumps, a new reset point
    double wall_step_at_s = -1; ///< the sender's wall clock is set 1 s forward
    double relocate_at_s = -1;  ///< another DAW, whose device runs at relocated_ppm, takes over
    double relocated_ppm = 0;
    bool ignored = false;         ///< beyond the range followed: times pass unchanged
    double restart_every_s = 0;   ///< and again this long after each restart (0: once)
    double restarts_until_s = -1; ///< the last restart comes before this (below 0: to the end)
};

struct outcome_t
{
    long double worst_s = 0;       ///< the largest error of a due time against the note's sample
    long double worst_shift_s = 0; ///< the largest change a time underwent
    size_t notes = 0, late = 0, dropped = 0;
};

/// Runs the sender for the case's span; follow: the receiver corrects the times.
outcome_t run(const sender_case_t& c, bool follow)
{
    std::mt19937_64 random(63);
    std::uniform_real_distribution<double> unit(0, 1);
    long double now = 0; // the receiver's wall clock: true time
    received_midi_t scheduler(nullptr, [&] { return now; });
    midi_out_switches_t to_host; // the host's queue only, the user's 0.1 s
    std::vector<std::vector<uint8_t>> taken;
    std::vector<int32_t> offsets;
    taken.reserve(4);
    offsets.reserve(4);
    sender_clock_rate_t rate;
    outcome_t out;

    std::string daw = "0a1b2c3d1234";
    double base_ppm = c.ppm;
    long double block_true_s = 0;  // true time of the block's first frame, from 1.7e9
    double ppm = c.ppm;            // the device's error while the block plays
    long double wall_offset_s = 0; // the sender's wall clock against true time
    int64_t counter_offset = 480000;
    int64_t frame = 0;
    int64_t reset_frame = 0;
    long double reset_error_s = 0; // how late the reset point's stamp was read
    midi_reset_point_t reset;
    // A frame of the current block (or its end) in true time.
    auto true_time = [&](int64_t f)
    { return 1.7e9L + block_true_s + static_cast<long double>(f - frame) / (c_rate * (1 + ppm * 1e-6)); };
    auto stamp = [&](int64_t f, long double late)
    {
        const long double t = true_time(f) + wall_offset_s + late;
        return std::pair<int64_t, int64_t>(int64_t(std::floor(t)), int64_t((t - std::floor(t)) * 1e9L));
    };
    auto new_reset_point = [&]
    {
        reset_frame = frame;
        reset_error_s = wall_offset_s + unit(random) * c_stamp_jitter_s;
        const auto [sec, nsec] = stamp(frame, reset_error_s - wall_offset_s);
        reset.sec = sec;
        reset.nsec = nsec;
        reset.valid = true;
        rate.counter_may_jump();
        rate.midi_reset_point(daw, sec, nsec);
    };
    new_reset_point();

    bool stepped = false, relocated = false;
    double next_restart_s = c.restart_at_s;
    for (int64_t block = 0;; ++block, block_true_s += c_block / (c_rate * (1 + ppm * 1e-6L)), frame += c_block)
    {
        const double t = static_cast<double>(block_true_s);
        ppm = device_ppm(base_ppm, c.change, t);
        if (t >= c.seconds)
            break;
        if (next_restart_s >= 0 && t >= next_restart_s && (c.restarts_until_s < 0 || t < c.restarts_until_s))
        {
            next_restart_s = c.restart_every_s > 0 ? t + c.restart_every_s : -1;
            counter_offset = -frame + 7777; // the host's new play position
            new_reset_point();
        }
        if (c.wall_step_at_s >= 0 && t >= c.wall_step_at_s && !stepped)
        {
            stepped = true;
            wall_offset_s += 1;
        }
        if (c.relocate_at_s >= 0 && t >= c.relocate_at_s && !relocated)
        {
            relocated = true;
            frame = 0;
            base_ppm = ppm = c.relocated_ppm;
            daw = "99ffee001234";
            new_reset_point();
        }
        const bool in_hole = c.hole_at_s >= 0 && t >= c.hole_at_s && t < c.hole_at_s + 20;
        if (in_hole)
            continue;

        if (unit(random) >= c.lost_share)
        {
            const long double late = unit(random) * c_stamp_jitter_s + (unit(random) < c.late_share ? 0.03 : 0);
            const auto [sec, nsec] = stamp(frame, late);
            rate.add_clock(daw, frame + counter_offset, sec, nsec, c_rate);
        }

        // A note about every half second, somewhere in the block; it arrives with the block's
        // audio, after the block's end and the network's 30 to 50 ms.
        if (block % 47 != 0)
            continue;
        const int64_t note_frame = frame + int64_t(unit(random) * c_block);
        const long double time = static_cast<long double>(note_frame - reset_frame) / c_rate;
        const long double played = follow ? rate.real_seconds(daw, time) : time;
        out.worst_shift_s = std::max(out.worst_shift_s, std::fabs(played - time));
        if (c.ignored)
        {
            EXPECT_EQ(played, time) << c.name;
        }
        now = true_time(frame + c_block) + 0.03L + unit(random) * 0.02L;
        const midi_schedule_result_t r = scheduler.schedule({0x90, 0x3c, 0x64}, played, reset, 0, to_host, 512, c_rate);
        ++out.notes;
        out.late += r.late;
        // The due time back from the host's queue, to the microsecond.
        const size_t got = scheduler.take_due_daw_midi(now, now + 60, 1e6, taken, offsets);
        out.dropped += !r.accepted || got != 1;
        if (got != 1)
            continue;
        const long double due = now + static_cast<long double>(offsets[0]) / 1e6L;
        const long double expected =
            true_time(note_frame) + reset_error_s + received_midi_t::midi_delay(0.1, 0, 512, c_rate);
        out.worst_s = std::max(out.worst_s, std::fabs(due - expected));
    }
    return out;
}

const sender_case_t c_cases[] = {
    {"a day at +1 ppm", 1, 86400},
    {"a day at +100 ppm", 100, 86400},
    {"a day at -100 ppm", -100, 86400},
    {"ten minutes at +2000 ppm", 2000, 600},
    {"ten minutes at -2000 ppm", -2000, 600},
    {"an hour at -100 ppm, clocks lost, a 20 s hole and late stamps", -100, 3600, {}, 0.3, 1000, 0.002},
    {"an hour at +100 ppm, the counter restarts and the wall clock steps", 100, 3600, {}, 0, -1, 0, 1200, 2400},
    {"an hour, another DAW takes over", -50, 3600, {}, 0, -1, 0, -1, -1, 1800, 150},
};
} // namespace

TEST(sender_clock_rate, notes_keep_their_delay_to_the_audio)
{
    std::vector<sender_case_t> all(std::begin(c_cases), std::end(c_cases));
    // The device's rate changes hours into the session.
    for (const auto& c : c_rate_change_cases)
        all.push_back({c.name, c.ppm, c.seconds, c.change});
    // Thousands of restarts, each a segment of the fit, then the sender plays on and its device's
    // rate steps.
    const rate_change_case_t restarting[] = {
        {"a day at -50 ppm restarting every 5 s, then +100 ppm", -50, 86400 + 1800, {86400, 100}},
        {"a day at +50 ppm restarting every 5 s, then -100 ppm", 50, 86400 + 1800, {86400, -100}},
    };
    for (const auto& c : restarting)
    {
        sender_case_t row{c.name, c.ppm, c.seconds, c.change};
        row.restart_at_s = row.restart_every_s = 5;
        row.restarts_until_s = c.change.at_s;
        all.push_back(row);
    }
    for (const auto& c : all)
    {
        const outcome_t o = run(c, true);
        std::printf("%-66s largest error %.3f ms\n", c.name, double(o.worst_s * 1e3L));
        EXPECT_LE(o.worst_s, c.change.at_s >= 0 ? c_change_tolerance_s : c_tolerance_s) << c.name;
        EXPECT_EQ(o.late, 0u) << c.name;
        EXPECT_EQ(o.dropped, 0u) << c.name;
        EXPECT_GT(o.notes, 1000u) << c.name;
    }
}

// Where the clocks agree, or the measured error is beyond what a device does, the times pass
// as they came (within what a fit of jittered stamps finds at equal clocks).
TEST(sender_clock_rate, equal_clocks_and_absurd_rates_leave_the_times)
{
    const sender_case_t cases[] = {
        {"a day at 0 ppm", 0, 86400},
        {"ten minutes at +8000 ppm", 8000, 600, {}, 0, -1, 0, -1, -1, -1, 0, true},
    };
    for (const auto& c : cases)
    {
        const outcome_t o = run(c, true);
        EXPECT_LE(o.worst_shift_s, 0.0001L) << c.name;
    }
}
