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
// correction applied so far) is a straight line whose slope is the clocks' difference; a
// least-squares fit of it, weighting the last couple of minutes, gives that slope with
// network jitter averaged out, and its value now, which is the delay without the jitter.
// What the delay settles to first (2 s after a start) is the reference. As long as the
// smoothed delay stays within 4 ms of it the ratio stays exactly 1: where the clocks agree,
// jitter alone moves nothing and the stream plays frame for frame. Beyond that the ratio is
// the fitted difference, plus a slow pull (a few minutes, never more than a tenth of the
// difference) back to the reference; it moves at most 0.1 % per second, so the pitch glides.
//
// A break in the stream (a reset, a jump, a dry ring, a new burst) restarts the fit and the
// reference; the difference found so far stays in use until the new fit is as sure of its own.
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
    /// After each block: `seconds` of host time were played at ratio(); moves the ratio on.
    void played(double seconds);
    /// The stream broke: the delay settles anew; the difference found is kept.
    void restart();

    /// Stream frames to take per frame at the nominal rates: exactly 1 until following.
    double ratio() const { return applied; }
    bool following() const { return engaged; }
    /// The fitted difference in use (fraction: 1e-6 is 1 ppm).
    double difference() const { return rate; }

private:
    /// Exponentially weighted least-squares line y = a + b x.
    struct fit_t
    {
        double s0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
        double origin = 0, level = 0; ///< x and y the sums count from
        double last = 0, first = 0;
        bool empty = true;
        void add(double x, double y, double memory);
        double span() const { return last - first; }
        double slope() const;
        double slope_error() const;
        double at(double x) const;
    };

    fit_t fit;
    double correction = 0; ///< seconds of delay the applied ratio has taken off since the start
    double reference = 0;  ///< seconds, the delay as it settled
    bool has_reference = false;
    double rate = 0;       ///< the clocks' difference in use
    bool kept = false;     ///< rate comes from before the last restart
    double kept_error = 0; ///< its standard error then
    bool engaged = false;
    double target = 1.0;
    double applied = 1.0;
};
