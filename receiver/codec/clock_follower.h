#pragma once
// How fast to play a stream so that it keeps pace with the sender's clock.
//
// The sender's audio device and the host's never run at exactly the same rate (10 to 100
// ppm apart is common), so a stream pulled at the host's pace fills or drains its cushion
// slowly, and over hours it skips or runs dry. The decoder measures, for each message it can,
// the delay from the message's arrival to the play time of its last frame; this class turns
// those measurements into the ratio at which the decoder takes its frames (above 1: faster).
//
// The network moves that delay too, and far more: jitter, messages held up behind a late one,
// a path whose delay switches between levels (a queue that fills, a route that flaps). What
// tells the clocks apart is the shape: a clock difference is a slope (at most 4 ms a second),
// lasting; the network's moves are late messages, which only ever make the delay shorter, and
// level changes, which happen within a second. So:
//
// - Each half second of measurements is reduced to one level: the second-longest delay of the
//   window, which is the messages that came soonest (a late message, and every one held up
//   behind it, falls out; so does a single measurement taken in a late callback).
// - A least-squares line through those levels, weighting the last ten minutes, gives the
//   clocks' difference as its slope. A level that jumps by more than the levels' own noise
//   allows (6 ms at least, which no clock moves in a second) and stays there for two more
//   windows (more where the levels are noisy) is the path: the fit starts a new segment there,
//   whose line has its own level and the same slope, and the delay the stream is held to moves
//   by the distance between the two lines; back at the level before, it is what it was there. A
//   level that jumps for a window or two only is dropped; one that goes on where the levels
//   before it were heading is no jump but a change (below), and a jump that a change the same
//   way follows within seconds was its start: the delay goes back to where it was held before
//   it. A break in the stream (a reset, a jump, a host that stopped) starts a new segment too,
//   and the delay settles anew. A jump across which the stream ran short is no path's: the
//   stream came later than it could play, the silence counts, and the delay goes back to where
//   it was.
// - The difference changed (a device switched, a machine warming up) when the latest levels
//   stand more than 3 ms off the line, all of the last 1.5, 2, 2.5, 3, 4, 8, 16 or 32 s on the
//   same side, and move away from it at a slope beyond five times its error (a level that moved
//   and stays does not move away). Of the spans that show it, the longest measures it surest (a
//   short one may pass on a few levels' noise where the delay drifted off slowly). The fit then
//   keeps only that span's levels and learns the new difference from them and the next ones,
//   starting from the one in use moved as far toward it as the departure already makes sure.
//
// What the delay settled to in a segment's first seconds is the reference (re-estimated from
// the fit for 30 s, then held; where the segment's own levels left the shared slope meanwhile,
// a step just after a break, from their own line where it began). The stream plays exactly as
// it comes, frame for frame, until the delay (level by level, corrected for the path's jumps,
// averaged over 10 s; where the levels are noisy, the median of the last fifteen) stands more
// than 4 ms and five times its own doubt from the reference (the levels' noise, and what the
// path's jumps leave unsure of the reference), or the slope is beyond doubt, or the difference
// is seen to change: where the clocks agree, jitter and a moving path move nothing. Where the
// levels are noisy (messages held up for up to half a second put 15 to 30 ms of noise on them),
// the slope of the line through the second-longest level of every 3 s is far surer while the
// segment is young, and decides too: once those levels span 90 s since the stream's last break,
// three of its errors from 0 at seven of them in a row (the levels of a few seconds apart are
// nearly independent; a slope the network only makes wanders back before that). From then on
// the ratio is the fitted difference (less twice its error, so that a young fit does not
// overshoot) plus a pull back to the reference in proportion to the delay's distance from it
// (averaged over 2 s, longer for noisy levels; a time constant of 40 s, so about 28 s to halve
// it, and never more than 150 ppm, which it reaches 6 ms away; where the levels are quiet, more
// by what the young fit holds back beyond its error, which the delay then shows is needed). A
// cushion that ran short is no break: the silence played counts as correction, the reference
// stays, and the pull plays slower until the delay is back. The ratio moves at most 0.1 % per
// second, so the pitch glides.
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
    /// The fitted difference in use (fraction: 1e-6 is 1 ppm).
    double difference() const { return rate; }

private:
    /// Exponentially weighted least-squares lines y = a_s + b x through segments s that share
    /// the slope b. The open segment keeps its sums from its first point (x and y counted
    /// from there); closed ones are pooled as sums about their own means.
    struct fit_t
    {
        double s0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0; ///< the open segment
        double origin = 0, level = 0;                             ///< x and y the open segment's sums count from
        double first = 0, last = 0;                               ///< the open segment's span
        double p0 = 0, pxx = 0, pxy = 0, pyy = 0;                 ///< closed segments, about their means
        double segments_weight = 0;                               ///< closed segments, fading with their points
        bool open = false;

        void add(double x, double y, double memory);
        /// Takes back a point of the open segment.
        void remove(double x, double y, double memory);
        /// The next point starts a new segment.
        void close();
        double span() const { return open ? last - first : 0.0; }
        /// The shared slope and its standard error (1 before there are points enough).
        struct line_t
        {
            double slope = 0, error = 1.0;
            double scatter = 0; ///< the points' standard deviation about the line
            double spread = 0;  ///< the root of the points' weighted squared distance from their means, in x
        };
        line_t line() const;
        /// The open segment's line through its own levels alone (its slope and spread only).
        line_t own_line() const;
        /// The open segment's line, of that slope, at x.
        double at(double x, double slope) const;
    };

    /// One window's level: its second-longest delay (as uncorrected, at the nominal rate), when
    /// it arrived, and what to take off it for the delay as played then (the correction, and
    /// what the ratio takes off the frames ahead).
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

        /// Starts the window at `m`, or keeps `m` if it is among its two longest, the delays
        /// compared as `slope` moves them (as if all were measured at one time).
        void offer(const level_t& m, double slope);
        /// Its second-longest: the messages that came soonest, but not one measurement alone
        /// (one taken in a late callback reads long). Its only one, if it has one.
        const level_t& second() const { return count > 1 ? top[1] : top[0]; }
    };

    /// What the delay settled to in this segment, as played (with the correction): while
    /// live, `base` plus the fit's line at `time` less `minus`; then `base` alone.
    struct reference_t
    {
        bool set = false;
        bool live = false;
        double time = 0, base = 0, minus = 0;
        double until = 0; ///< live until then
        double doubt = 0; ///< its variance from the levels it was taken from, seconds squared
        int before = 0;   ///< levels of the segment before the jump it is re-estimated across
    };

    /// The segment before the open one: its line's level where it ended, and the reference
    /// then, to go back to when the path does.
    struct previous_t
    {
        bool set = false;
        double time = 0, level = 0;
        reference_t reference;
        double moved = 0; ///< how far the jump into the open segment moved the delay
    };

    /// The levels of the open segment since its start or the last change, newest last.
    static constexpr int c_ring = 66;

    /// A window's level: tested against the line, then taken into the fit or held.
    void take(const level_t& point);
    /// Into the fit; `tested` levels are also tested for a change; then the ratio's target.
    void accept(const level_t& point, bool tested);
    /// The latest levels move away from the line at a steady slope: the span they cover (in
    /// levels), or 0; and the least change of the slope they make sure of.
    int changed(double slope, double sigma, double& sure_change) const;
    /// A level that jumped from the line continues a change the ring's latest levels began.
    bool continues_change(const level_t& point, double sigma);
    /// The difference changed over the last `span` levels, to `sure` at least (from `slope`):
    /// the fit starts again from them.
    void forget(int span, double slope, double sure);
    double reference_now(double slope) const;
    void freeze_reference(double slope);
    void clear_ring() { ring_count = 0; }
    void push_ring(const level_t& point)
    {
        ring[ring_head] = point;
        ring_head = (ring_head + 1) % c_ring;
        ring_count = ring_count < c_ring ? ring_count + 1 : c_ring;
    }
    /// A level's noise as a standard deviation, from the mean step between neighbours.
    double level_sigma() const;
    const level_t& ring_at(int back) const { return ring[(ring_head + c_ring - 1 - back) % c_ring]; }

    /// Into the coarse fit: the second-longest level of every few seconds.
    void gather_coarse(const level_t& point);

    fit_t fit;
    /// Where the levels are noisy, a fit through the second-longest level of every few seconds,
    /// whose slope is far surer than the fit's while the segment is young.
    fit_t coarse;
    window_t coarse_window; ///< the levels of the few seconds being gathered: the two longest
    int coarse_levels = 0;  ///< coarse levels since the stream's last break
    int coarse_run = 0;     ///< coarse levels in a row whose line's slope is beyond doubt (its sign)
    reference_t reference;
    previous_t previous;
    window_t window;
    level_t ring[c_ring];
    int ring_head = 0, ring_count = 0;
    level_t pending; ///< a level that jumped, waiting for the next ones to confirm it
    /// Windows that confirm a jump, at most.
    static constexpr int c_confirm_most = 16;
    level_t held[c_confirm_most]; ///< the next ones, at the same level
    int held_count = 0;
    bool jumped = false;        ///< pending holds one
    bool ran_short = false;     ///< the stream ran short since the last measurement
    double short_at = -1e300;   ///< the first measurement after it last ran short
    double last_residual = 0;   ///< the last accepted level's distance from the line
    double before_residual = 0; ///< the one's before it
    double noise = 0;           ///< the mean absolute step from one level to the next
    double noise_levels = 0;    ///< levels that average holds (up to c_noise_levels)
    int segment_levels = 0;     ///< levels taken into the open segment
    /// The delay's distance from the reference, level by level (the latest few, for their
    /// median where they are noisy), and averaged over 2 s (longer for noisy levels) and 10 s.
    static constexpr int c_offs = 15;
    double offs[c_offs] = {};
    int offs_head = 0, offs_count = 0;
    double near = 0, far = 0;
    double correction = 0; ///< seconds of delay the applied ratio has taken off since the start
    double rate = 0;       ///< the clocks' difference in use
    double prior = 0;      ///< the difference known before the fit's points: 0, or the one before a change
    bool engaged = false;
    double target = 1.0;
    double applied = 1.0;
};
