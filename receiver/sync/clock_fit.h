#pragma once
// How fast an audio device runs against a clock, measured by a least-squares line.
//
// Each point pairs x, the device's frames counted in seconds at its nominal rate (exact), with
// y, a reading of the reference clock taken for those frames (late by the jitter of the
// callback that read it). The line y = offset + scale * x gives the reference seconds per
// device second: `scale` is 1 / (1 + a) for a device whose fractional error is a, and a
// duration counted in device samples becomes reference time when multiplied by it.
//
// A point off the segment's line by more than the jitter explains (eight of its standard
// deviations, at least c_min_jump_s, at most the given tolerance; the tolerance alone until the
// fit counts) is a late callback and is left out; c_jump_points of them in a row, or x not
// moving forward, are a jump and start a new segment: a counter reset, a relocation, a clock
// set, callbacks stopped, missed or run faster than real time. A step left in a segment would
// tilt its line; the segments share one slope and each has its own offset, so a new one costs
// one degree of freedom (less as its points fade, so any number of jumps leaves the fit free),
// though the span it cuts off no longer steadies the slope (a segment should be cut at a real
// jump only).
// clear() forgets the points (another device) but keeps the scale given until the new points
// settle it.
//
// Given a memory, the weight of every point, closed segments' as well, falls by a factor e for
// each memory_s the device counts after it (exponential forgetting): the line is the recent
// one and follows a rate that changes, at the price of the precision more points would give.
// Without one every point counts alike. The sums stay centred on their weighted means, so
// neither days of points nor the forgetting cost precision.
//
// The scale given moves away from 1 only when the fitted error is at least three standard
// errors from 0 (so a correction is more likely to help than to hurt; five once a memory is
// full, as the fit then draws a fresh slope every memory_s, each a chance at a false one) and
// within c_max_error; it returns to 1 when the fit is precise to c_settled_error and finds no
// error. A fitted error beyond c_max_error is ignored: the previous scale stays.
//
// O(1) per point, no allocation; one thread at a time.

#include <cstdint>

class clock_fit_t
{
public:
    /// Largest fractional error followed; a fit beyond it is ignored.
    static constexpr double c_max_error = 5000e-6;
    /// A fit this precise that finds no significant error gives scale 1.
    static constexpr double c_settled_error = 1e-6;
    /// The points' weight before a fit counts: a standard error from fewer points is not worth
    /// trusting.
    static constexpr int64_t c_min_points = 32;

    /// The tolerance never falls below this, however steady the points.
    static constexpr double c_min_jump_s = 0.005;
    /// Points in a row off the line that make a jump; fewer are late callbacks, left out.
    static constexpr int c_jump_points = 4;

    /// What add() made of a point.
    enum class point_t
    {
        left_out, ///< not finite, a repeat, or off the line (a late callback)
        on_line,  ///< continues the open segment
        new_line, ///< starts a new segment
    };

    /// max_jump_s: how far off its segment's line a point may fall before it starts a new
    /// one, whatever the jitter. memory_s: the forgetting's time constant in device seconds,
    /// 0 for none.
    explicit clock_fit_t(double max_jump_s, double memory_s = 0);

    point_t add(long double x, long double y);
    /// The next point starts a new segment (the counter may jump there).
    void new_segment();
    /// Forgets every point; the scale stays until the new points settle it.
    void clear();

    /// Reference seconds per device second.
    double scale() const { return scale_; }
    /// y - x on the open segment's line at x: the fitted slope where a fit counts and is
    /// followed, else the scale. Needs a point in the segment.
    long double line_lead(long double x) const;
    /// The variance of line_lead(x) from the jitter of the points, the square of its standard
    /// error (infinite before a fit counts).
    long double line_lead_variance(long double x) const;

private:
    /// Moves the open segment into the pool.
    void close_segment();
    /// Lowers every weight as the device counts `elapsed` seconds.
    void forget(long double elapsed);
    void update_scale();

    const long double max_jump_s;
    const long double per_memory; ///< 1 / memory_s, 0 for none
    const long double memory_s;
    long double counted_s = 0; ///< the device's count since clear(), through the jumps
    long double jump2;         ///< the tolerance now, squared
    int64_t points = 0;        ///< points taken since clear()

    // The open segment: its first point as origin, then weighted means and centred sums.
    int64_t seg_n = 0;
    int off_line = 0; ///< points in a row off the line, left out
    long double seg_x0 = 0, seg_y0 = 0;
    long double last_x = 0, last_y = 0;
    long double seg_w = 0, seg_w2 = 0; ///< the sums of the weights and of their squares
    long double seg_per_w = 0;         ///< 1 / seg_w after the last point
    long double mean_x = 0, mean_y = 0;
    long double cxx = 0, cxy = 0, cyy = 0;

    // Closed segments of two points or more, pooled.
    long double pool_w = 0;
    long double pool_offsets = 0; ///< the freedom their offsets take, fading with their points
    long double pool_xx = 0, pool_xy = 0, pool_yy = 0;

    double scale_ = 1.0;
    long double slope = 1.0;   ///< of the line: the fitted one where it is followed, else scale_
    long double variance = -1; ///< of a point about the line (below 0 before a fit counts)
    long double fit_sxx = 0;   ///< the x spread the slope was fitted from
};
