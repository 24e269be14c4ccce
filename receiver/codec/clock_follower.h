#pragma once
// How fast to play a stream so that it keeps pace with the sender's clock.
//
// The sender's audio device and the host's never run at exactly the same rate (10 to 100
// ppm apart is common), so a stream pulled at the host's pace fills or drains its cushion
// slowly, and over hours it skips or runs dry. The decoder measures, for each message it can,
// the delay from the message's arrival to the play time of its last frame; this class turns
// those measurements into the ratio at which the decoder takes its frames (above 1: faster).
//
// The delay the stream would have without any correction (the measured one plus all the
// correction applied so far) is a straight line whose slope is the clocks' difference. A
// least-squares fit of it, weighting the last ten minutes, gives that slope with network
// jitter averaged out, and the delay now without the jitter. A break in the stream (a reset,
// a jump, a host that stopped) moves the delay but not the clocks: the fit starts a new
// segment there, whose line has its own level and the same slope.
//
// What the delay settles to in a segment's first seconds is the reference: the fit's line at
// that moment, estimated better and better while the fit still holds it. The stream plays
// exactly as it comes, frame for frame, until the smoothed delay stands more than 4 ms from the
// reference, beyond the fit's own doubt, or the slope is beyond doubt: where the clocks agree,
// jitter alone moves nothing.
//
// From then on the ratio is the fitted difference (less twice its error, so that a young fit
// does not overshoot) plus a pull back to the reference in proportion to the delay's distance
// from it (about 40 s to halve it, never more than 150 ppm). The smoothed delay is the fit's
// line plus the recent points' average distance from it. When that distance grows beyond the
// jitter (4 ms at least), the line no longer fits: the clocks' difference has changed (a device
// switched, a machine warming up), and the fit forgets its points and learns the new difference
// from the next ones, starting from the one in use. A cushion that ran short is no break: the
// silence played counts as correction, the reference stays, and the pull plays slower until
// the delay is back. The ratio moves at most 0.1 % per second, so the pitch glides.
//
// Audio thread only; no allocation, no lock.

class clock_follower_t
{
public:
    /// Largest difference followed, either way (a device more than this off is broken).
    static constexpr double c_max_difference = 0.004;

    /// A delay measured now: `delay` seconds from the arrival, at `time` seconds, of a message
    /// to the play time of its last frame. Times only need one origin.
    void observe(double time, double delay);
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
        /// The next point starts a new segment.
        void close();
        double span() const { return open ? last - first : 0.0; }
        /// The shared slope and its standard error (1 before there are points enough).
        struct line_t
        {
            double slope = 0, error = 1.0;
            double scatter = 0; ///< the points' standard deviation about the line
        };
        line_t line() const;
        /// The open segment's line, of that slope, at x.
        double at(double x, double slope) const;
    };

    /// What the delay settled to in this segment (with the correction then), and when.
    struct reference_t
    {
        bool set = false;
        bool live = false; ///< still re-estimated from the fit
        double time = 0, correction = 0, delay = 0;
    };

    fit_t fit;
    reference_t reference;
    double correction = 0; ///< seconds of delay the applied ratio has taken off since the start
    double rate = 0;       ///< the clocks' difference in use
    double prior = 0;      ///< the difference known before the fit's points: 0, or the one before a change
    double residual = 0;   ///< the recent points' smoothed distance from the fit's line
    double recent = 0;     ///< how many points that smoothing holds
    bool engaged = false;
    double target = 1.0;
    double applied = 1.0;
};
