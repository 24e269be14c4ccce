#include "receiver/codec/clock_follower.h"

#include <algorithm>
#include <cmath>

namespace
{
/// The fit's memory, seconds: long enough to average network jitter to a ppm or two.
constexpr double c_memory_s = 120.0;
/// The fit's span before it gives a reference and a slope.
constexpr double c_settle_s = 2.0;
/// Smoothed delay away from the reference that starts the following.
constexpr double c_engage_s = 0.004;
/// Time over which the pull back to the reference works.
constexpr double c_pull_back_s = 300.0;
/// The pull back never exceeds this share of the difference, nor this many ppm.
constexpr double c_pull_back_share = 0.1;
constexpr double c_pull_back_floor = 3e-6;
/// Least error credited to a difference kept across a restart: clocks wander a little.
constexpr double c_kept_error_floor = 2e-6;
/// Fastest change of the ratio, per second.
constexpr double c_slew_per_s = 0.001;
/// The fit's x is kept within this of its origin, so its sums stay exact enough for days.
constexpr double c_recentre_s = 600.0;
} // namespace

void clock_follower_t::fit_t::add(double x, double y, double memory)
{
    if (empty)
    {
        *this = fit_t{};
        empty = false;
        origin = first = last = x;
        level = y;
    }
    // Older points fade with the time passed, whatever the rate of measurements.
    const double decay = std::exp(-std::max(0.0, x - last) / memory);
    s0 *= decay, sx *= decay, sy *= decay, sxx *= decay, sxy *= decay, syy *= decay;
    last = std::max(last, x);
    if (x - origin > c_recentre_s)
    {
        // Both axes move to the newest point and the line's level there, so that the sums
        // stay small and their differences exact.
        const double dx = x - origin;
        const double dy = at(x) - level;
        sxx += -2.0 * dx * sx + s0 * dx * dx;
        sxy += -dx * sy - dy * sx + s0 * dx * dy;
        syy += -2.0 * dy * sy + s0 * dy * dy;
        sx -= s0 * dx;
        sy -= s0 * dy;
        origin = x;
        level += dy;
    }
    const double u = x - origin;
    const double v = y - level;
    s0 += 1, sx += u, sy += v, sxx += u * u, sxy += u * v, syy += v * v;
}

double clock_follower_t::fit_t::slope() const
{
    const double vx = s0 * sxx - sx * sx;
    return vx > 0 ? (s0 * sxy - sx * sy) / vx : 0.0;
}

double clock_follower_t::fit_t::slope_error() const
{
    const double vx = s0 * sxx - sx * sx;
    if (!(vx > 0) || s0 <= 2)
        return 1.0;
    const double b = slope();
    const double a = (sy - b * sx) / s0;
    // Residual sum of squares from the sums; rounding may leave it a hair below 0.
    const double rss = std::max(0.0, syy - a * sy - b * sxy);
    return std::sqrt(rss / (s0 - 2) * s0 / vx);
}

double clock_follower_t::fit_t::at(double x) const
{
    const double b = slope();
    return level + (sy + b * (s0 * (x - origin) - sx)) / s0;
}

void clock_follower_t::observe(double time, double delay)
{
    if (!std::isfinite(time) || !std::isfinite(delay))
        return;
    fit.add(time, delay + correction, c_memory_s);
    if (fit.span() < c_settle_s)
        return;
    // The delay now without the jitter, as the stream plays with the correction applied.
    const double now = fit.at(time) - correction;
    if (!has_reference)
    {
        reference = now;
        has_reference = true;
    }
    // The fit's slope, unless a difference kept from before a restart is surer still. A slope
    // beyond any clock's is no clock at all (a host rendering faster than real time, a relay
    // that stalls and floods): it is not followed.
    const double slope = fit.slope();
    if (std::fabs(slope) > c_max_difference)
        return;
    if (!kept || fit.slope_error() <= kept_error)
    {
        kept = false;
        rate = slope;
    }
    const double off = now - reference;
    if (!engaged && std::fabs(off) > c_engage_s)
        engaged = true;
    if (engaged)
    {
        const double most = std::max(c_pull_back_share * std::fabs(rate), c_pull_back_floor);
        target = 1.0 + rate + std::clamp(off / c_pull_back_s, -most, most);
    }
}

void clock_follower_t::played(double seconds)
{
    if (!(seconds > 0) || !std::isfinite(seconds))
        return;
    correction += (applied - 1.0) * seconds;
    const double step = c_slew_per_s * seconds;
    applied += std::clamp(target - applied, -step, step);
}

void clock_follower_t::restart()
{
    has_reference = false;
    // The difference found so far stays in use until a new fit is as sure of its own.
    if (!kept)
        kept_error = std::max(fit.slope_error(), c_kept_error_floor);
    kept = true;
    fit.empty = true;
}
