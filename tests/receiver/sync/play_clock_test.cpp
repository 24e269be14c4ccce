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
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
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
    clock.restart(anchor_s, anchor_s - steady_offset_s, follow);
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
            clock.reanchor(anchor_s, anchor_s - steady_offset_s);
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

// A host that stops again and again, drawn from families rather than picked by hand: the
// device's rate, the block size, the runs between stops and the stops' lengths at random within
// their ranges, each draw's seed printed so a failing one can be replayed. Every stop restarts
// the count at the wall clock (the host restarted), so between stops the clock counts the
// frames at the rate measured across all the short runs the fit holds: each run is a segment
// with its own offset, and the slope they share is all that carries from one to the next.
//
// Where the host alone stops (the processor's case: nothing tells the clock), the clock finds
// the stops in the callbacks; a (re)starting host's first callback comes as its block starts to
// play, the others up to a block late and now and then 110 ms later still before the host
// catches up, which must not pass for a stop. (A stop shorter than a late callback can be,
// stop_after_s, passes for one.)
//
// The rate is held to what the callbacks can show: they are late by up to a block, so a minute
// of short runs of large blocks pins the slope less well than 10 ppm; the bound is eight of the
// standard errors a minute of such runs gives the slope, 10 ppm at least.
//
// The clock stays within 5 ms of the device after settling, or within what the callbacks can
// show where that is more. Over a run the clock drifts by the run's length times the rate's
// error, and the fit leaves an error it cannot tell from the callbacks' lateness: it moves its
// scale at five standard errors, and the count moves to the fitted line beyond five of its own.
// So the clock may drift over the longest run (or the fit's memory, if shorter: a longer run
// adds no points the fit still holds) by the smallest of: the rate bound above; eight standard
// errors of the slope that one run's callbacks give; twice the device's largest error (a scale
// of 1 leaves that error, a scale taken at five standard errors leaves less). Long runs of large
// blocks (2048 frames at 44.1 kHz, runs up to a minute) reach past 5 ms; short runs do not.
namespace
{
struct stopping_host_t
{
    const char* name;
    double rate;
    int block;
    double ppm;
    double seconds;
    rate_change_t change;
    double run_min_s, run_max_s;   ///< the runs between stops, drawn uniformly
    double stop_min_s, stop_max_s; ///< the stops
    double settle_s;               ///< checked from here and from 15 minutes after a change on
    uint64_t seed = 78;
    bool host_stops = false; ///< the host alone stops: the clock is not told
    double late_every_s = 0; ///< a callback 110 ms late this often on average (0: none)
};

struct stopping_outcome_t
{
    double worst_s = 0;        ///< the clock against the device, once settled
    double worst_rate_ppm = 0; ///< the scale against the device's rate, once settled
    double rate_bound_ppm = 0;
    double clock_bound_s = 0;
};

stopping_outcome_t run_stopping(const stopping_host_t& c)
{
    std::mt19937_64 random(c.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double steady_offset_s = 1.7e9 - 5000;
    double anchor_s = 1.7e9 + 0.25;
    play_clock_t clock;
    clock.restart(anchor_s, anchor_s - steady_offset_s, true);
    stopping_outcome_t out;
    const auto draw = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
    double next_stop_s = draw(c.run_min_s, c.run_max_s);
    long double played_s = 0;
    bool first = c.host_stops; // the (re)started host's first callback
    const double changed_s = c.change.at_s >= 0 ? c.change.at_s + 900 : 0;
    double device_worst_ppm = 0;
    for (double t = 0; t < c.seconds;)
    {
        const double ppm = device_ppm(c.ppm, c.change, t);
        device_worst_ppm = std::max(device_worst_ppm, std::fabs(ppm));
        const double block_s = c.block / (c.rate * (1 + ppm * 1e-6));
        if (t >= next_stop_s)
        {
            t += draw(c.stop_min_s, c.stop_max_s);
            next_stop_s = t + draw(c.run_min_s, c.run_max_s);
            anchor_s = 1.7e9 + 0.25 + t;
            played_s = 0;
            if (!c.host_stops)
                clock.reanchor(anchor_s, anchor_s - steady_offset_s);
            first = c.host_stops;
        }
        double late = first ? 0 : unit(random) * block_s + (unit(random) < 0.001 ? 2 * block_s : 0);
        if (c.late_every_s > 0 && !first && unit(random) < block_s / c.late_every_s)
            late += 0.11;
        first = false;
        const double time = clock.block(c.block, c.rate, anchor_s + double(played_s) + late - steady_offset_s);
        played_s += block_s;
        t += block_s;
        if (t < c.settle_s || (c.change.at_s >= 0 && t >= c.change.at_s && t < changed_s))
            continue;
        out.worst_s = std::max(out.worst_s, std::fabs(time - (anchor_s + double(played_s))));
        out.worst_rate_ppm = std::max(out.worst_rate_ppm, std::fabs(clock.scale() - 1 / (1 + ppm * 1e-6)) * 1e6);
    }
    // The slope's standard error from a minute of runs of the mean length, the callbacks' lateness
    // uniform over a block: sigma^2 / sum of the squared spreads of the runs' points.
    const double block_s = c.block / c.rate;
    const double run_s = (c.run_min_s + c.run_max_s) / 2;
    const double runs = 60 / (run_s + (c.stop_min_s + c.stop_max_s) / 2);
    const double spread = runs * (run_s / block_s) * run_s * run_s / 12;
    out.rate_bound_ppm = std::max(10.0, 8 * block_s / std::sqrt(12 * spread) * 1e6);
    // One run's points: sigma^2 = block^2 / 12 over (run / block) points of squared spread
    // run^2 / 12, so the slope's standard error is (block / run)^1.5.
    const double longest_s = std::min(c.run_max_s, play_clock_t::c_memory_s);
    const double run_ppm = 8 * std::pow(block_s / longest_s, 1.5) * 1e6;
    const double left_ppm = std::min({out.rate_bound_ppm, run_ppm, 2 * device_worst_ppm});
    out.clock_bound_s = std::max(c_tolerance_s, longest_s * left_ppm * 1e-6);
    return out;
}

void check_stopping(const stopping_host_t& c)
{
    const stopping_outcome_t o = run_stopping(c);
    std::printf("%s%s (seed %llu: %.1f kHz, %d frames, runs %.1f-%.1f s, stops %.1f-%.1f s, %+.1f ppm, change "
                "%+.1f ppm, %+.1f ppm/h, swing %.1f ppm): clock %.3f ms (bound %.1f), rate %.2f ppm (bound %.1f)\n",
                c.host_stops ? "[the host alone stops] " : "", c.name, static_cast<unsigned long long>(c.seed),
                c.rate / 1e3, c.block, c.run_min_s, c.run_max_s, c.stop_min_s, c.stop_max_s, c.ppm, c.change.step_ppm,
                c.change.ramp_ppm_per_hour, c.change.swing_ppm, o.worst_s * 1e3, o.clock_bound_s * 1e3,
                o.worst_rate_ppm, o.rate_bound_ppm);
    EXPECT_LE(o.worst_s, o.clock_bound_s) << c.name << " seed " << c.seed;
    EXPECT_LE(o.worst_rate_ppm, o.rate_bound_ppm) << c.name << " seed " << c.seed;
}
} // namespace

TEST(play_clock, short_runs_between_stops)
{
    const stopping_host_t cases[] = {
        {"44.1 kHz, 4096 frames, 1 s stop every 3 s, +30 ppm, 3 h", 44100, 4096, 30, 3 * 3600, {}, 2, 2, 1, 1, 900},
        {"48 kHz, 512 frames, 1 s stop every 8 s, 14 h, +30 -> -70 ppm",
         48000,
         512,
         30,
         14 * 3600 + 1800,
         {14 * 3600, -100},
         7,
         7,
         1,
         1,
         900},
        {"48 kHz, 512 frames, 2 s stop every 20 s, +30 -> -70 ppm",
         48000,
         512,
         30,
         3 * 3600,
         {2 * 3600, -100},
         18,
         18,
         2,
         2,
         900},
        {"48 kHz, 64 frames, never stopping, +30 ppm, 1 h", 48000, 64, 30, 3600, {}, 1e9, 1e9, 0, 0, 900},
    };
    // Told of every stop, and as in the processor: the host alone stops, and a callback comes
    // 110 ms late every 10 s or so.
    for (const bool host_stops : {false, true})
        for (stopping_host_t c : cases)
        {
            c.host_stops = host_stops;
            c.late_every_s = host_stops ? 10 : 0;
            check_stopping(c);
        }
}

// The three stop rhythms at every block size from 256 to 4,096 frames, the host alone stopping
// (as in the processor), and a step of the device's rate an hour in.
TEST(play_clock, stop_rhythms_at_every_block_size)
{
    struct rhythm_t
    {
        const char* name;
        double run_s, stop_s;
    };
    const rhythm_t rhythms[] = {
        {"1 s stop every 3 s", 2, 1}, {"1 s stop every 8 s", 7, 1}, {"2 s stop every 20 s", 18, 2}};
    for (const rhythm_t& r : rhythms)
        for (const int block : {256, 1024, 2048, 4096})
        {
            const std::string name = std::string(r.name) + ", " + std::to_string(block) + " frames, +30 -> -70 ppm";
            stopping_host_t c{name.c_str(), 48000,    block,    30, 2 * 3600 + 1800, {3600, -100}, r.run_s,
                              r.run_s,      r.stop_s, r.stop_s, 900};
            c.host_stops = true;
            c.late_every_s = 10;
            check_stopping(c);
        }
}

// Draws of the family: any rate, any block size, runs of 2 s to a minute, stops of up to 3 s, a
// base error within 100 ppm and a step, a ramp or a swing an hour in.
namespace
{
/// host_stops: as in the processor, with stops from the shortest a late callback cannot be and a
/// callback 110 ms late every 5 s to a minute.
stopping_host_t drawn_host(uint64_t seed, bool host_stops)
{
    constexpr double rates[] = {44100, 48000, 96000};
    constexpr int blocks[] = {64, 128, 256, 512, 1024, 2048, 4096};
    constexpr double run_max[] = {3, 8, 20, 60};
    std::mt19937_64 pick(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    stopping_host_t c{"drawn", 0, 0, 0, 2 * 3600, {}, 2, 0, 0.2, 0, 900, seed};
    c.rate = rates[pick() % 3];
    c.block = blocks[pick() % 7];
    c.ppm = -100 + 200 * unit(pick);
    c.run_max_s = run_max[pick() % 4];
    c.stop_max_s = 0.5 + 2.5 * unit(pick);
    const double size = 20 + 80 * unit(pick);
    switch (pick() % 3)
    {
    case 0:
        c.change = {3600, unit(pick) < 0.5 ? size : -size};
        break;
    case 1:
        c.change = {3600, 0, unit(pick) < 0.5 ? size / 2 : -size / 2};
        break;
    default:
        c.change = {3600, 0, 0, size / 3};
        break;
    }
    if (host_stops)
    {
        c.host_stops = true;
        c.stop_min_s = play_clock_t::stop_after_s(c.block / c.rate) + 0.05;
        c.late_every_s = 5 + 55 * unit(pick);
    }
    return c;
}
} // namespace

TEST(play_clock, short_runs_between_stops_drawn)
{
    for (int i = 0; i < 6; ++i)
        check_stopping(drawn_host(7800 + uint64_t(i), false));
}

// As in the processor: the host alone stops, for as short as the callbacks tell from a late one
// (0.13 s at 64 frames, 0.49 s at 4096 frames at 44.1 kHz) to 3 s.
TEST(play_clock, host_stops_drawn)
{
    for (int i = 0; i < 8; ++i)
        check_stopping(drawn_host(7850 + uint64_t(i), true));
}

// A host that prepares, then waits before its first block (it opened a window, its device
// started late), stops calling for a while, and then calls on through its transport's stops and
// a count-in (which reach the time code, not this clock): every block from the first on plays
// at its callback's place on the wall clock, each run's first block right at its callback, the
// others up to a block late. The first block's wait must not stay in the runs after a stop.
namespace
{
struct waiting_host_t
{
    const char* name;
    double rate;
    int block;
    double wait_s;                               ///< from the anchor (the host prepared) to its first block
    std::vector<std::pair<double, double>> runs; ///< seconds of calls, then seconds without
};

/// The clock's largest error against the device's play times.
double run_waiting(const waiting_host_t& c, bool follow)
{
    std::mt19937_64 random(79);
    std::uniform_real_distribution<double> unit(0, 1);
    const double steady_offset_s = 1.7e9 - 5000;
    const double prepared_s = 1.7e9 + 0.25;
    play_clock_t clock;
    clock.restart(prepared_s, prepared_s - steady_offset_s, follow);
    const double block_s = c.block / (c.rate * (1 + 30e-6)); // the device runs at +30 ppm
    double run_start_s = prepared_s + c.wait_s;
    double worst_s = 0;
    for (const auto& [calls_s, stop_s] : c.runs)
    {
        double played_s = 0;
        for (bool first = true; played_s < calls_s; first = false)
        {
            const double late = first ? 0 : unit(random) * block_s;
            const double time = clock.block(c.block, c.rate, run_start_s + played_s + late - steady_offset_s);
            played_s += block_s;
            worst_s = std::max(worst_s, std::fabs(time - (run_start_s + played_s)));
        }
        run_start_s += played_s + stop_s;
    }
    return worst_s;
}
} // namespace

TEST(play_clock, blocks_after_a_wait_play_at_their_callbacks)
{
    const waiting_host_t cases[] = {
        // The window opened, a second's blocks, 2 s without calls, then a transport stop, a
        // start, another stop and a count-in while the host calls on.
        {"48 kHz, 512 frames, first block 0.9 s late, a 2 s stop, then a count-in", 48000, 512, 0.9, {{1, 2}, {12, 0}}},
        {"48 kHz, 512 frames, first block 0.9 s late, stops of 0.4, 0.2 and 2 s",
         48000,
         512,
         0.9,
         {{0.5, 0.4}, {0.3, 0.2}, {1, 2}, {12, 0}}},
        {"48 kHz, 512 frames, first block 0.3 s late, then calling on", 48000, 512, 0.3, {{12, 0}}},
        {"48 kHz, 256 frames, first block 0.9 s late, a 2 s stop", 48000, 256, 0.9, {{1, 2}, {12, 0}}},
        {"44.1 kHz, 1024 frames, first block 0.9 s late, a 2 s stop", 44100, 1024, 0.9, {{3, 2}, {12, 0}}},
    };
    for (const waiting_host_t& c : cases)
        for (const bool follow : {true, false})
        {
            // The plain clock places a block after a stop by the gap from the callback before,
            // which may itself have come up to a block late.
            const double bound_s = c_tolerance_s + (follow ? 0 : c.block / c.rate);
            const double worst_s = run_waiting(c, follow);
            std::printf("%s%s: largest error %.3f ms\n", follow ? "" : "[plain] ", c.name, worst_s * 1e3);
            EXPECT_LE(worst_s, bound_s) << c.name << (follow ? "" : ", the plain clock");
        }
}

// Switched off, the clock is the plain one: the start plus the frames at the nominal rate.
TEST(play_clock, switched_off_it_counts_the_nominal_rate)
{
    const outcome_t o = run({"ten minutes at -2000 ppm", -2000, 600, {}, 300}, false);
    EXPECT_TRUE(o.plain);
    EXPECT_GT(o.worst_s, 0.5); // 2000 ppm of five minutes
}
