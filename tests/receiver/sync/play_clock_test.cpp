// The blocks' play times against a host whose audio device runs off the wall clock, in
// simulated time.
//
// The device plays 48 kHz plus its error from the host's start, an error that may step, ramp or
// swing during the session; the host calls for each block of 512 up to a block late (now and
// then two blocks later still), reading a steady clock that runs at the wall clock's rate. A
// block's true play time is the start plus the durations of the blocks through its end, each
// at the device's rate while it played. The time code runs from each block's reported
// time at one second per second until the next report, so it labels the audio with the block
// time's error: within 5 ms keeps it well inside a frame (33 ms at 30 fps).

#include "receiver/sync/play_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/receiver/sync/device_rate.h"

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr double c_tolerance_s = 0.005;

struct host_case_t
{
    const char* name;
    double ppm;
    double seconds;
    rate_change_t change = {};
    double stop_at_s = -1;     ///< the host stops calling here (the play clock re-anchors)
    double stop_s = 3;         ///< for this long
    double stop_every_s = 0;   ///< and again this long after each restart (0: once)
    double stops_until_s = -1; ///< the last stop starts before this (below 0: to the end)
};

struct outcome_t
{
    double worst_s = 0;
    bool plain = true; ///< every time equal to the start plus the frames at the nominal rate
};

outcome_t run(const host_case_t& c, bool follow)
{
    std::mt19937_64 random(63);
    std::uniform_real_distribution<double> unit(0, 1);
    const double steady_offset_s = 1.7e9 - 5000; // the steady clock's epoch on the wall clock
    double anchor_s = 1.7e9 + 0.25;              // the host prepares to play
    play_clock_t clock;
    clock.restart(anchor_s, follow);
    outcome_t out;
    double plain = 0;
    double next_stop_s = c.stop_at_s;
    long double played_s = 0; // true time from the anchor to the block's start
    for (double t = 0; t < c.seconds;)
    {
        const double block_s = c_block / (c_rate * (1 + device_ppm(c.ppm, c.change, t) * 1e-6));
        if (next_stop_s >= 0 && t >= next_stop_s && (c.stops_until_s < 0 || t < c.stops_until_s))
        {
            // Blocks stopped coming; the next one after the stop re-anchors at the wall clock.
            t += c.stop_s;
            next_stop_s = c.stop_every_s > 0 ? t + c.stop_every_s : -1;
            anchor_s = 1.7e9 + 0.25 + t;
            clock.reanchor(anchor_s);
            plain = 0;
            played_s = 0;
        }
        const double late = unit(random) * block_s + (unit(random) < 0.001 ? 2 * block_s : 0);
        const double callback_s = anchor_s + double(played_s) + late - steady_offset_s;
        const double time = clock.block(c_block, c_rate, callback_s);
        plain += c_block / c_rate;
        played_s += block_s;
        t += block_s;
        out.plain = out.plain && time == anchor_s + plain;
        out.worst_s = std::max(out.worst_s, std::fabs(time - (anchor_s + double(played_s))));
    }
    return out;
}
} // namespace

TEST(play_clock, block_times_follow_the_host_device)
{
    const host_case_t cases[] = {
        {"a day at +1 ppm", 1, 86400},
        {"a day at +50 ppm", 50, 86400},
        {"a day at -50 ppm", -50, 86400},
        {"a day at +100 ppm", 100, 86400},
        {"a day at -100 ppm", -100, 86400},
        {"ten minutes at +2000 ppm", 2000, 600},
        {"ten minutes at -2000 ppm", -2000, 600},
        {"an hour at -100 ppm, the host stops for 3 s", -100, 3600, {}, 1800},
        // Thousands of stops, each a segment of the fit, then the host plays on and its device's
        // rate steps.
        {"a day at -50 ppm stopping 2 s every 5 s, then +100 ppm", -50, 86400 + 1800, {86400, 100}, 5, 2, 5, 86400},
        {"a day at +50 ppm stopping 2 s every 5 s, then -100 ppm", 50, 86400 + 1800, {86400, -100}, 5, 2, 5, 86400},
    };
    std::vector<host_case_t> all(std::begin(cases), std::end(cases));
    // The device's rate changes hours into the session.
    for (const auto& c : c_rate_change_cases)
        all.push_back({c.name, c.ppm, c.seconds, c.change});
    for (const auto& c : all)
    {
        const outcome_t o = run(c, true);
        std::printf("%-56s largest error %.3f ms\n", c.name, o.worst_s * 1e3);
        EXPECT_LE(o.worst_s, c_tolerance_s) << c.name;
    }
}

// Switched off, the clock is the plain one: the start plus the frames at the nominal rate.
TEST(play_clock, switched_off_it_counts_the_nominal_rate)
{
    const outcome_t o = run({"ten minutes at -2000 ppm", -2000, 600, {}, 300}, false);
    EXPECT_TRUE(o.plain);
    EXPECT_GT(o.worst_s, 0.5); // 2000 ppm of five minutes
}
