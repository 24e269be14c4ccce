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
// one degree of freedom, though the span it cuts off no longer steadies the slope (a segment
// should be cut at a real jump only).
// clear() forgets the points (another device) but keeps the scale given until the new points
// settle it.
//
// The scale given moves away from 1 only when the fitted error is at least three standard
// errors from 0 (so a correction is more likely to help than to hurt) and within
// c_max_error; it returns to 1 when the fit is precise to c_settled_error and finds no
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
    /// Points before a fit counts: a standard error from fewer is not worth trusting.
    static constexpr int64_t c_min_points = 32;

    /// The tolerance never falls below this, however steady the points.
    static constexpr double c_min_jump_s = 0.005;
    /// Points in a row off the line that make a jump; fewer are late callbacks, left out.
    static constexpr int c_jump_points = 4;

    /// max_jump_s: how far off its segment's line a point may fall before it starts a new
    /// one, whatever the jitter.
    explicit clock_fit_t(double max_jump_s);

    void add(long double x, long double y);
    /// The next point starts a new segment (the counter may jump there).
    void new_segment();
    /// Forgets every point; the scale stays until the new points settle it.
    void clear();

    /// Reference seconds per device second.
    double scale() const { return scale_; }
    /// The fractional error of the last fit (0 before one), and its standard error (-1 before
    /// one): what the scale was chosen from.
    double fitted_error() const { return fitted_error_; }
    double fitted_std_error() const { return fitted_std_error_; }

private:
    /// Moves the open segment into the pool.
    void close_segment();
    void update_scale();

    const long double max_jump_s;
    long double jump_s; ///< the tolerance now

    // The open segment: its first point as origin, then running means and centred sums.
    int64_t seg_n = 0;
    int off_line = 0; ///< points in a row off the line, left out
    long double seg_x0 = 0, seg_y0 = 0;
    long double last_x = 0;
    long double mean_x = 0, mean_y = 0;
    long double cxx = 0, cxy = 0, cyy = 0;

    // Closed segments of two points or more, pooled.
    int64_t pool_n = 0;
    int64_t pool_segments = 0;
    long double pool_xx = 0, pool_xy = 0, pool_yy = 0;

    double scale_ = 1.0;
    double fitted_error_ = 0;
    double fitted_std_error_ = -1;
};
