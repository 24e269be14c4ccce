#pragma once
#include "receiver/codec/delay_history.h"

// How fast to play a stream so that it keeps pace with the sender's clock.
//
// The sender's audio device and the host's never run at exactly the same rate (10 to 100
// ppm apart is common), so a stream pulled at the host's pace fills or drains its cushion
// slowly, and over hours it skips or runs dry. The decoder measures, for each message it can,
// the delay from the message's arrival to the play time of its last frame; this class turns
// those measurements into the ratio at which the decoder takes its frames (above 1: faster).
//
// The network moves that delay far more than the clocks do, but only one way: a message can
// come later than it might have, never sooner. So:
//
// - Each half second of measurements becomes one level, the delay of the messages that came
//   soonest (the window's second-longest: one measurement alone, taken in a late callback,
//   falls out), kept as if the stream played at the nominal rate (delay_history_t).
// - The long view has the last word. Jitter of any size, messages held up, a queue that fills,
//   a link that holds everything for a moment: all of it lies under the levels' upper edge and
//   moves it not at all. The clocks' difference is the slope of the line above every level of
//   the last ten minutes that lies nearest them (where the levels are noisy, of the line
//   through each 4 s's highest level, whichever is surer); where the delay stands is the
//   highest level of the last 64 s (longer than a router's queue fills) moved along it; the
//   delay held is where it stood, so measured, in the stream's first 20 s. Nothing but a break
//   of the stream or a change of the path the levels confirm moves the delay held.
// - A change of the path moves the upper edge at once: up (a shorter path) is taken out of the
//   levels when three windows in a row stand more than 6 ms over it; down (a longer path) once
//   the levels of the last 30 s stand, level, a jump under it. A path switching back and forth,
//   or a queue that fills and drains, never does that.
// - A change of the clocks (a device switched) shows first in the last seconds: every level of a
//   span of 1.5 to 32 s stands more than 2.5 ms from the delay held, lies along one slope that
//   goes on from the levels before it, has moved 2 ms within the span, and leaves the delay
//   held at a slope a clock can have, beyond 3.5 of its errors (6 where the levels are noisy).
//   Following then plays at that slope at once, on trial. Up, no network explains it, and the long view starts again from the
//   change. Down, a queue that fills slowly looks the same until it drains: if the levels come
//   back to the long view's line, the trial was the queue's and the long view, which never moved,
//   takes over again (what was taken is given back); after 70 s (longer than a queue fills) the
//   change is taken if the levels still leave the old line, and the long view starts again from
//   it. Where the levels are too noisy to show a change at once, the long view's edge, far from
//   the delay held while the edge of the last 150 s falls away at a slope of its own, starts the
//   same trial.
// - The stream plays exactly as it comes, frame for frame, until the long view stands more than
//   4 ms (and 2.5 times the levels' noise, then or when the delay held was taken) from the delay
//   held, or its slope is beyond doubt in the whole long view and in each of its halves (a jitter
//   that grew or fell moves the edge once, which tilts a line across the change but neither half;
//   the slope's error is the edge's own scatter), or a change is on trial. From then on the ratio is the difference plus a pull back to the delay
//   held in proportion to the distance (a time constant of 40 s) and an integral term for what
//   the long view's slope has not caught up with (160 s, fading over 20 minutes), the two at
//   most 150 ppm. A break in the stream (a reset, a jump, a host that stopped) starts the long
//   view anew and the delay settles again; the difference found is kept. A cushion that ran short
//   is no break: the silence played counts, and the stream plays slower until the delay is back.
//   The ratio moves at most 0.4 % per second, so the pitch glides.
//
// Audio thread only; no allocation, no lock.

class clock_follower_t
{
public:
    /// Largest difference followed, either way (a device more than this off is broken).
    static constexpr double c_max_difference = 0.004;

    /// A delay measured now: `delay` seconds from the arrival, at `time` seconds, of a message
    /// to the play time of its last frame, counting the `ahead` seconds of stream before that
    /// frame at the nominal rate. Times only need one origin.
    void observe(double time, double delay, double ahead = 0.0);
    /// After each block: `seconds` of host time were played at ratio(), of which `silent`
    /// seconds at its end were silence because the stream ran short; moves the ratio on.
    void played(double seconds, double silent = 0.0);
    /// The stream broke: its delay settles anew; the difference found is kept.
    void restart();

    /// Stream frames to take per frame at the nominal rates: exactly 1 until following.
    double ratio() const { return applied; }
    bool following() const { return engaged; }
    /// The difference in use (fraction: 1e-6 is 1 ppm).
    double difference() const { return rate; }

private:
    /// One window's level: the delay as if played at the nominal rate throughout (the path's
    /// changes taken out), when it arrived, and what the ratio had taken off it by then.
    struct level_t
    {
        double time = 0, delay = 0, correction = 0;
    };

    /// The measurements of the window being gathered: the two longest delays.
    struct window_t
    {
        double start = 0;
        unsigned count = 0;
        level_t top[2];

        void offer(const level_t& m);
        /// Its second-longest; its only one, if it has one.
        const level_t& second() const { return count > 1 ? top[1] : top[0]; }
    };

    /// A change of the clocks seen in the last seconds, played at before the long view shows it.
    struct trial_t
    {
        bool on = false;
        int side = 0;       ///< +1: the delay grows; -1: it shrinks
        double start = 0;   ///< where the levels began to leave
        double rate = 0;    ///< the difference before it
        double line_at = 0; ///< the long view's line then, to come back to: its level at start...
        double line_slope = 0;
        double fit_s = 0, fit_y = 0, fit_ss = 0, fit_sy = 0, fit_n = 0; ///< its levels' line
    };

    void take(const level_t& point);
    /// A level three windows in a row above the long view's line by a jump: a shorter path.
    bool path_shorter(const level_t& point);
    /// The levels of the last half minute level, a jump below the line: a longer path.
    void path_longer(double now);
    /// The path's delay changed by `by` from `from` on: taken out of the levels since.
    void shift_path(double from, double by);
    /// A span of the latest levels leaving the delay held at a clock's slope: the span, or 0.
    int departed(double& slope, double& error) const;
    /// The long view's edge far off and the edge of the last minutes falling away at a slope of
    /// its own: the span, or 0.
    int ran_away(double now, double& slope, double& error) const;
    void start_trial(int span, double slope, double error, double now);
    void end_trial(bool taken, double now);
    /// The long view's level at `t`: its highest level moved there along the difference in use.
    double long_level(double t) const;
    /// How far a level moves when the path changes, at least.
    double jump() const;
    void steer(double now);
    /// The delay held is no longer re-estimated.
    bool reference_settled(double now) const;

    level_t played_at(int back) const { return recent[(recent_head + c_recent - 1 - back) % c_recent]; }

    window_t window;
    delay_history_t history;
    delay_history_t::line_t line; ///< the long view's line, when `lined`
    bool lined = false;
    /// The latest levels, as played (the correction taken off), newest last.
    static constexpr int c_recent = 130;
    level_t recent[c_recent];
    int recent_head = 0, recent_count = 0;
    level_t held[2]; ///< levels over the line, waiting for a third
    int held_count = 0;
    bool held_busy = false; ///< taking the held levels in
    double path = 0;        ///< what the path's changes since the last break added to the delay
    double start_time = 0;  ///< of the stream since its last break
    bool started = false;
    /// The delay held, as played: set where the stream settled, re-estimated for half a minute.
    bool referenced = false;
    bool reference_held = false; ///< no longer re-estimated
    double reference = 0, reference_time = 0, reference_correction = 0;
    /// The levels' noise when the delay held was taken: a busier link's edge stands lower, so
    /// where it was busier then, the edge may stand that much higher later with nothing drifting.
    double reference_sigma = 0;
    double coarse_since = -1e300; ///< the coarse slope beyond doubt since then...
    int coarse_side = 0;          ///< ...on this side
    double gap = 0;               ///< how far the latest second's levels typically stand under the line
    double noise = 0;             ///< the mean absolute step from one level to the next
    double noise_levels = 0;
    double noise_peak = 0; ///< the largest `noise` lately, fading over the long view's span
    trial_t trial;
    double trial_ended = -1e300;
    bool ran_short = false;   ///< the stream ran short since the last level
    double short_at = -1e300; ///< the first level after it last ran short
    /// The difference in use is known well enough to compare levels a minute apart.
    bool rate_settled(double now) const;
    double correction = 0; ///< seconds of delay the applied ratio has taken off since the start
    double rate = 0;       ///< the clocks' difference in use
    double trim = 0;       ///< the integral term: what the difference in use has missed
    double steered = 0;    ///< when the ratio was last steered
    double prior = 0;      ///< the difference known before the long view's levels
    bool engaged = false;
    double target = 1.0;
    double applied = 1.0;
};
