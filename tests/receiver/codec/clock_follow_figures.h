#pragma once
// The figures of one draw, measured beside decoders that do not follow, and the checks on them.
//
// Each draw runs three decoders: one following, one not on the same input, and, where the
// clocks differ, one not following on the same network with the clocks equal (the short
// blocks a following decoder may have at most). "Delay" is the sender's taking of a frame in
// to its play, on blocks the host called on time.

#include "tests/receiver/codec/clock_follow_draws.h"

#include <cstdint>
#include <string>
#include <vector>

namespace clock_follow_world
{

struct figures_t
{
    uint64_t seams = 0;        ///< blocks of the following decoder not where the last ended, within a burst
    uint64_t short_blocks = 0; ///< the following decoder's
    uint64_t short_free = 0;   ///< the decoder not following, on the same input
    uint64_t short_equal = 0;  ///< the decoder not following, at equal clocks on the same network
    uint64_t differing = 0;    ///< blocks whose samples differ between following and not
    uint64_t breaks = 0;       ///< bursts after the first (pauses longer than the latency)
    double ratio_least = 1, ratio_most = 1;
    double delay_low = 0, delay_high = 0; ///< from where it settled (before any step)
    double step_low = 0, step_high = 0;   ///< after the step, from where it was the minute before
    double back_s = 0;                    ///< from the step to the last delay more than 2 ms from there
    double rate_off = 0; ///< the largest distance of a window's average rate from its clocks' difference
    /// What the network did: the longest dwell of a switching path, the slowest climb of a queue
    /// (seconds a second), the largest jitter a message was sent with.
    double longest_dwell_s = 0, slowest_climb = 1e300, highest_jitter_s = 0;
};

/// The bands of the checks, each named so that none is weakened out of sight.
struct bands_t
{
    double equal_delay_s = 0.020;       ///< equal clocks: the delay from where it settled
    double equal_rate = 20e-6;          ///< equal clocks: the rate over any window, from 1
    double delay_s = 0.020;             ///< clocks apart: the delay from where it settled
    double rate = 200e-6;               ///< clocks apart: the rate over a window, from the difference
    double window_s = 600;              ///< the rate's window
    double settle_s = 120;              ///< the rate is checked from this long after the start...
    double step_settle_s = 900;         ///< ...and this long after a step
    double engage_most = 150e-6;        ///< a path dwelling long or changed for good, at equal clocks
    double steep_climb = 0.004;         ///< a queue climbing faster (seconds a second) is never followed
    double slow_climb_least_s = 3;      ///< a queue climbing slower for longer than this reads as a clock
    double short_dwell_s = 60;          ///< a path whose dwells are all shorter is never followed
    double back_after_break_s = 1;      ///< the delay is back this long after a burst starts to play
    double small_step_s = 0.006;        ///< a step of 100 ppm moves the delay at most this...
    double small_step_home_s = 0.002;   ///< ...and is back within this of where it was...
    double small_step_back_s = 180;     ///< ...within this long
    double large_step_s = 0.020;        ///< a step up to 4000 ppm moves the delay at most this...
    double large_step_jitter_s = 0.030; ///< ...under at most this much jitter
};

/// Runs the draw.
figures_t measure(const draw_t& d, const bands_t& bands = {});

/// One check of a draw: passes when `value` <= `limit`.
struct check_t
{
    std::string name;
    double value = 0, limit = 0;
    bool passes() const { return value <= limit; }
    /// How near the limit, or how far past it (1: at the limit; past it above).
    double score() const;
};

/// The checks that apply to the draw, with their values.
std::vector<check_t> checks(const draw_t& d, const figures_t& f, const bands_t& bands = {});

/// The draw's figures on one line.
std::string describe(const figures_t& f);

} // namespace clock_follow_world
