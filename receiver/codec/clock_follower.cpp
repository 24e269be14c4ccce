#include "receiver/codec/clock_follower.h"

#include <algorithm>
#include <cmath>

namespace
{
/// The fit's memory, seconds: long enough to average network jitter well under a ppm, short
/// enough to follow a device that warms up.
constexpr double c_memory_s = 600.0;
/// A segment's span before it gives a reference and its points count.
constexpr double c_settle_s = 2.0;
/// Smoothed delay away from the reference that starts the following.
constexpr double c_engage_s = 0.004;
/// A slope this many of its standard errors from 0, and at least c_sure_difference, starts
/// the following by itself (the stream may break too often for the delay to move 4 ms).
constexpr double c_sure_errors = 6.0;
constexpr double c_sure_difference = 5e-6;
/// The difference in use lies this many standard errors nearer 0 than the slope.
constexpr double c_shrink_errors = 2.0;
/// The smoothed delay's distance from the reference counts once it is this many times its error.
constexpr double c_clear_errors = 3.0;
/// Time over which the recent points' distance from the fit's line is averaged.
constexpr double c_smooth_s = 20.0;
/// The pull back to the reference takes the delay's distance from it in about this time...
constexpr double c_pull_s = 40.0;
/// ...but never plays more than this away from the difference, so the pitch stays near it.
constexpr double c_most_pull = 150e-6;
/// How much surer independent points would make the slope than these are.
constexpr double c_dependence = 2.0;
/// Fastest change of the ratio, per second.
constexpr double c_slew_per_s = 0.001;
/// The fit's x is kept within this of its origin, so its sums stay exact enough for days.
constexpr double c_recentre_s = 600.0;
} // namespace

void clock_follower_t::fit_t::add(double x, double y, double memory)
{
    // Older points fade with the time passed, whatever the rate of measurements.
    const double decay = std::exp(-std::max(0.0, x - last) / memory);
    if (!open)
    {
        s0 = sx = sy = sxx = sxy = syy = 0;
        open = true;
        origin = first = x;
        level = y;
    }
    s0 *= decay, sx *= decay, sy *= decay, sxx *= decay, sxy *= decay, syy *= decay;
    p0 *= decay, pxx *= decay, pxy *= decay, pyy *= decay;
    segments_weight *= decay;
    last = std::max(last, x);
    if (x - origin > c_recentre_s && s0 > 0)
    {
        // Both axes move to the newest point and the line's level there, so that the sums
        // stay small and their differences exact.
        const double dx = x - origin;
        const double dy = at(x, line().slope) - level;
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

void clock_follower_t::fit_t::close()
{
    if (open && s0 > 0)
    {
        pxx += sxx - sx * sx / s0;
        pxy += sxy - sx * sy / s0;
        pyy += syy - sy * sy / s0;
        p0 += s0;
        segments_weight += 1;
    }
    open = false;
}

clock_follower_t::fit_t::line_t clock_follower_t::fit_t::line() const
{
    const double cxx = pxx + (s0 > 0 ? sxx - sx * sx / s0 : 0.0);
    const double cxy = pxy + (s0 > 0 ? sxy - sx * sy / s0 : 0.0);
    const double cyy = pyy + (s0 > 0 ? syy - sy * sy / s0 : 0.0);
    line_t l;
    l.slope = cxx > 0 ? cxy / cxx : 0.0;
    // A level per segment and the shared slope are what the points pay for.
    const double freedom = s0 + p0 - segments_weight - 2.0;
    if (!(cxx > 0) || freedom < 1.0)
        return l;
    // Rounding may leave the residual sum a hair below 0.
    const double rss = std::max(0.0, cyy - cxy * cxy / cxx);
    l.scatter = std::sqrt(rss / freedom);
    // Successive delays are not independent (a message held up holds up those behind it on
    // the same connection): the error is taken as twice what independent points would give.
    l.error = c_dependence * l.scatter / std::sqrt(cxx);
    return l;
}

double clock_follower_t::fit_t::at(double x, double slope) const
{
    if (!(s0 > 0))
        return level;
    return level + sy / s0 + slope * ((x - origin) - sx / s0);
}

void clock_follower_t::observe(double time, double delay)
{
    if (!std::isfinite(time) || !std::isfinite(delay))
        return;
    const double y = delay + correction;
    if (fit.span() >= c_settle_s)
    {
        // The recent points' distance from the line, weighted by time as the fit is.
        const fit_t::line_t line = fit.line();
        const double keep = std::exp(-std::clamp(time - fit.last, 0.0, c_smooth_s) / c_smooth_s);
        residual = keep * residual + (1.0 - keep) * (y - fit.at(time, line.slope));
        recent = keep * recent + 1.0;
        // While following, a distance beyond what the jitter explains means the line no longer
        // fits: the clocks' difference has changed (a device switched, a machine warming up).
        // The fit forgets its points and learns the new difference from the next ones, starting
        // from the one in use.
        const double doubt = c_dependence * line.scatter / std::sqrt(2.0 * recent);
        if (engaged && fit.span() >= c_smooth_s && std::fabs(residual) > c_engage_s &&
            std::fabs(residual) > c_sure_errors * doubt)
        {
            prior = rate;
            fit = fit_t{};
            reference.live = false;
            residual = 0;
            recent = 0;
        }
    }
    fit.add(time, y, c_memory_s);
    if (fit.span() < c_settle_s)
        return;
    const fit_t::line_t line = fit.line();
    const double slope = line.slope;
    const double error = line.error;
    // A slope beyond any clock's is no clock at all (a host rendering faster than real time, a
    // relay that stalls and floods): it is not followed.
    if (std::fabs(slope) > c_max_difference)
        return;
    // The difference in use: the slope, but no further from the one known before (0 at first)
    // than it is beyond twice its error, so that the pitch hardly ever moves further than the
    // clocks really differ while the fit is young.
    const double change = slope - prior;
    rate = prior + std::copysign(std::max(0.0, std::fabs(change) - c_shrink_errors * error), change);

    // The delay now without the jitter, as the stream plays with the correction applied, and
    // what it settled to: the fit's line at the settling, while the fit still holds that time.
    const double now = fit.at(time, slope) + residual - correction;
    if (!reference.set)
        reference = {true, true, time, correction, fit.at(time, slope) - correction};
    else if (reference.live && time - reference.time < c_memory_s)
        reference.delay = fit.at(reference.time, slope) - reference.correction;
    else
        reference.live = false;
    const double off = now - reference.delay;
    // While the reference comes from the same line, their distance is as sure as the slope.
    const double doubt = reference.live ? error * (time - reference.time) : 0.0;

    if (!engaged)
        engaged = (std::fabs(off) > c_engage_s && std::fabs(off) > c_clear_errors * doubt) ||
                  (std::fabs(slope) >= c_sure_errors * error && std::fabs(slope) >= c_sure_difference);
    if (engaged)
        target = 1.0 + rate + std::clamp(off / c_pull_s, -c_most_pull, c_most_pull);
}

void clock_follower_t::played(double seconds, double silent)
{
    if (!(seconds > 0) || !std::isfinite(seconds))
        return;
    // Silence played where the stream ran short puts all that follows later by as much.
    if (silent > 0 && std::isfinite(silent))
        correction -= std::min(silent, seconds);
    correction += (applied - 1.0) * (seconds - std::clamp(silent, 0.0, seconds));
    const double step = c_slew_per_s * seconds;
    applied += std::clamp(target - applied, -step, step);
}

void clock_follower_t::restart()
{
    // The clocks go on as they were: a new segment of the same slope, and a new reference.
    fit.close();
    reference = {};
    residual = 0;
    recent = 0;
    if (engaged)
        target = 1.0 + rate; // no pull until the delay has settled anew
}
