#include "receiver/codec/clock_follower.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
/// The fit's memory, seconds: long enough to average network jitter well under a ppm, short
/// enough to follow a device that warms up.
constexpr double c_memory_s = 600.0;
/// Measurements are reduced to one level per window of this many seconds.
constexpr double c_window_s = 0.5;
/// A segment's span before it gives a reference.
constexpr double c_settle_s = 2.0;
/// How long the reference is re-estimated from the fit after it is set.
constexpr double c_reference_live_s = 30.0;
/// Delay away from the reference (averaged over c_far_s) that starts the following, and how
/// many times its own noise it must be.
constexpr double c_engage_s = 0.004;
constexpr double c_engage_noise = 5.0;
/// A slope this many of its standard errors from 0, and at least c_sure_difference, starts
/// the following by itself (the stream may break too often for the delay to move 4 ms).
constexpr double c_sure_errors = 6.0;
constexpr double c_sure_difference = 5e-6;
/// A segment's own slope this many of its errors from the shared one: the levels of its live
/// reference departed from the shared line.
constexpr double c_tilt_errors = 3.0;
/// The difference in use lies this many standard errors nearer 0 than the slope.
constexpr double c_shrink_errors = 2.0;
/// A level this far from the line and from one of the two levels before it (and this many
/// times the levels' noise) is a jump of the path, once the next levels confirm it.
constexpr double c_jump_s = 0.006;
constexpr double c_jump_noise = 8.0;
/// A jump is confirmed by two more windows at its level, and one more per this much of the
/// levels' noise, up to c_confirm_most (which the follower holds at most while it waits).
constexpr double c_confirm_noise_s = 0.002;
/// A change of the clocks found this soon after a jump the same way: the jump was its start.
constexpr double c_jump_then_change_s = 10.0;
/// The level before a jump, this many times the noise off the line toward it, straddled it.
constexpr double c_straddle_noise = 3.0;
/// Levels this far from the line (and all of a span at least a sixth of it, and twice their
/// noise), moving away from it at a slope beyond this many of its errors, are a change of the
/// clocks' difference.
constexpr double c_depart_s = 0.003;
constexpr double c_span_errors = 5.0;
/// The spans of levels tested for a change, shortest first (the ring holds the longest and two
/// more, so that each test has a line of its own to stand against).
constexpr int c_spans[] = {3, 4, 5, 6, 8, 16, 32, 64};
/// The delay's distance from the reference is averaged over these times, for the pull and
/// for starting to follow.
constexpr double c_near_s = 2.0;
constexpr double c_far_s = 10.0;
/// Levels noisier than this are taken as the median of the last c_offs, and averaged for
/// longer for the pull, up to c_longest_near_s (the pull, of 40 s, then still settles without
/// ringing much).
constexpr double c_quiet_s = 0.001;
constexpr double c_longest_near_s = 30.0;
/// Levels over which their noise is averaged; a level counts at most this many times the
/// average, so that a jump hardly moves it.
constexpr double c_noise_levels = 64.0;
constexpr double c_noise_clip = 4.0;
/// A normal scatter's standard deviation per mean absolute step between neighbours (1.25 / √2).
constexpr double c_step_to_sigma = 0.886;
/// The least noise a level is taken to have, seconds.
constexpr double c_noise_floor_s = 1e-4;
/// Where the levels are noisy, the second-longest of every this many seconds is a coarse level;
/// a line through them (once they span c_coarse_least_s since the stream's last break) whose
/// slope stands this many of its errors from 0, at this many coarse levels in a row, starts the
/// following by itself. (On a network whose levels' noise is 15 to 30 ms, this tells 100 ppm in
/// about three and a half minutes at most; a slope that only wanders there stays short of it.)
constexpr double c_coarse_s = 3.0;
constexpr double c_coarse_least_s = 90.0;
constexpr double c_coarse_errors = 3.0;
constexpr int c_coarse_run = 7;
/// The pull back to the reference has this time constant...
constexpr double c_pull_s = 40.0;
/// ...but never plays more than this away from the difference, so the pitch stays near it.
constexpr double c_most_pull = 150e-6;
/// How much surer independent levels would make a slope than these are.
constexpr double c_dependence = 2.0;
/// Fastest change of the ratio, per second.
constexpr double c_slew_per_s = 0.001;
/// The fit's x is kept within this of its origin, so its sums stay exact enough for days.
constexpr double c_recentre_s = 600.0;

/// Least-squares slope through n points and its standard error for points of scatter sigma.
struct local_slope_t
{
    double slope = 0, error = 0;
};
template <typename At>
local_slope_t slope_of(int n, At at, double sigma)
{
    double mx = 0, my = 0;
    for (int j = 0; j < n; ++j)
    {
        const auto [x, y] = at(j);
        mx += x, my += y;
    }
    mx /= n, my /= n;
    double sxx = 0, sxy = 0;
    for (int j = 0; j < n; ++j)
    {
        const auto [x, y] = at(j);
        sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0))
        return {0.0, 1.0};
    return {sxy / sxx, sigma / std::sqrt(sxx)};
}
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

void clock_follower_t::fit_t::remove(double x, double y, double memory)
{
    // The point as it counts now: faded by the time since it came, in today's origin.
    const double w = std::exp(-std::max(0.0, last - x) / memory);
    const double u = x - origin;
    const double v = y - level;
    s0 -= w, sx -= w * u, sy -= w * v, sxx -= w * u * u, sxy -= w * u * v, syy -= w * v * v;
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
    l.spread = cxx > 0 ? std::sqrt(cxx) : 0.0;
    // A level per segment and the shared slope are what the points pay for.
    // (Fading leaves a fresh fit's three points a hair short of three.)
    const double freedom = s0 + p0 - segments_weight - 2.0;
    if (!(cxx > 0) || freedom < 0.9)
        return l;
    // Rounding may leave the residual sum a hair below 0.
    const double rss = std::max(0.0, cyy - cxy * cxy / cxx);
    l.scatter = std::sqrt(rss / freedom);
    // Successive levels are not quite independent (a message held up holds up those behind it
    // on the same connection, across a window's end): the error is taken as twice what
    // independent points would give.
    l.error = c_dependence * l.scatter / std::sqrt(cxx);
    return l;
}

clock_follower_t::fit_t::line_t clock_follower_t::fit_t::own_line() const
{
    line_t l;
    const double cxx = s0 > 0 ? sxx - sx * sx / s0 : 0.0;
    if (s0 > 2.0 && cxx > 0)
    {
        l.slope = (sxy - sx * sy / s0) / cxx;
        l.spread = std::sqrt(cxx);
    }
    return l;
}

double clock_follower_t::fit_t::at(double x, double slope) const
{
    if (!(s0 > 0))
        return level;
    return level + sy / s0 + slope * ((x - origin) - sx / s0);
}

void clock_follower_t::observe(double time, double delay, double ahead)
{
    if (!std::isfinite(time) || !std::isfinite(delay) || !std::isfinite(ahead))
        return;
    if (ran_short)
    {
        short_at = time; // the first measurement after the stream ran short
        ran_short = false;
    }
    // The fit takes the delay as if the stream played at the nominal rate from here on, which
    // moves only with the clocks and the path; the delay held is the one played, in which the
    // frames ahead go by faster at a ratio above 1 (a millisecond per 0.5 s and 2000 ppm).
    const double speedup = ahead * (1.0 - 1.0 / applied);
    const level_t m{time, delay + correction, correction + speedup};
    if (window.count > 0 && (time - window.start >= c_window_s || time < window.start))
    {
        take(window.second());
        window.count = 0;
    }
    window.offer(m, 0.0);
}

void clock_follower_t::window_t::offer(const level_t& m, double slope)
{
    if (count == 0)
    {
        start = m.time;
        top[0] = m;
        count = 1;
        return;
    }
    ++count;
    const auto longer = [slope](const level_t& a, const level_t& b)
    { return a.delay - b.delay > slope * (a.time - b.time); };
    if (longer(m, top[0]))
    {
        top[1] = top[0];
        top[0] = m;
    }
    else if (count == 2 || longer(m, top[1]))
        top[1] = m;
}

void clock_follower_t::take(const level_t& point)
{
    if (ring_count < 2)
    {
        accept(point, false); // a segment's first levels: no line of its own to stand against yet
        return;
    }
    // Against the segment's level at the difference in use: the fit's own slope may be far off
    // while its points are few.
    const double slope = rate;
    const double sigma = level_sigma();
    const double jump = std::max(c_jump_s, c_jump_noise * sigma);
    const double r = point.delay - fit.at(point.time, slope);
    if (jumped)
    {
        const double before = fit.at(pending.time, slope);
        const double moved = pending.delay - before;
        // Windows at the new level confirm it: two more, and more the noisier the levels
        // (messages held up back to back can pull a few windows down together).
        const int needed = std::min(c_confirm_most, 2 + int(sigma / c_confirm_noise_s));
        const bool same = std::fabs(r - moved) <= 0.5 * jump;
        if (same && held_count < needed)
        {
            held[held_count++] = point;
            if (held_count < needed)
                return;
        }
        jumped = false;
        const bool stays = same && held_count >= needed;
        if (!stays)
            held_count = 0;
        if (stays)
        {
            // A window that straddled the jump holds a level between the two: it belongs to
            // neither segment.
            const level_t& last = ring_at(0);
            const double last_r = last.delay - fit.at(last.time, slope);
            if (last_r * moved > 0 && std::fabs(last_r) > c_straddle_noise * sigma)
                fit.remove(last.time, last.delay, c_memory_s);
            // The path's delay moved, not the clocks: a new segment of the same slope from the
            // jump on, and the reference moves with it, by the distance between the two
            // segments' lines where it happened (re-estimated while the new one grows).
            freeze_reference(slope);
            const bool cushion_ran_short = ring_count > 0 && short_at >= ring_at(0).time;
            const int before_levels = segment_levels;
            // Back at the level before this segment's (a path switching between two, messages
            // held up for a second): the reference is what it was there, exactly.
            double sum_delay = pending.delay, sum_time = pending.time;
            for (int j = 0; j < held_count; ++j)
                sum_delay += held[j].delay, sum_time += held[j].time;
            const double now_level =
                sum_delay / (held_count + 1) - slope * (sum_time / (held_count + 1) - pending.time);
            const bool back = previous.set && std::fabs(now_level - previous.level -
                                                        slope * (pending.time - previous.time)) <= 0.5 * jump;
            const reference_t ending = reference;
            const level_t ended{pending.time, before, 0.0};
            fit.close();
            clear_ring();
            segment_levels = 0;
            // Unless the cushion ran short meanwhile: then the stream came later than it could
            // play (a path that moved further than the cushion holds, a sender that halted), the
            // silence counts, and the delay goes back to where it was.
            if (reference.set && back)
                reference = previous.reference;
            else if (reference.set && !cushion_ran_short)
            {
                reference.live = true;
                reference.time = pending.time;
                reference.minus = before;
                reference.until = pending.time + c_reference_live_s;
                reference.before = before_levels;
            }
            previous = {reference.set, ended.time, ended.delay, ending, moved};
            last_residual = before_residual = 0;
            accept(pending, false);
            for (int j = 0; j < held_count; ++j)
                accept(held[j], false);
            held_count = 0;
            return;
        }
        // A jump for one window only: late messages, dropped.
    }
    // A level that moved more than a jump from the line, and from one of the two levels before
    // it (a jump may straddle a window; a slope moves at most 2 ms a window), unless it goes on
    // where the levels before it were heading: at 4000 ppm the delay moves a jump's 6 ms in a
    // second and a half, and a departure taken for the path moves the reference with it.
    const double from_last = std::fabs(r - last_residual);
    const double from_before = ring_count > 1 ? std::fabs(r - before_residual) : from_last;
    if (std::fabs(r) > jump && std::max(from_last, from_before) > jump && !continues_change(point, sigma))
    {
        pending = point;
        jumped = true;
    }
    // The levels' noise, from one level to the next (so that a slow departure from the line
    // is not taken for noise), robustly: a jump counts a few times the average at most.
    const double step = std::fabs(r - last_residual);
    noise_levels = std::min(noise_levels + 1.0, c_noise_levels);
    noise += (std::min(step, c_noise_clip * std::max(noise, c_noise_floor_s)) - noise) / noise_levels;
    if (jumped)
        return;
    before_residual = last_residual;
    last_residual = r;
    accept(point, true);
}

void clock_follower_t::gather_coarse(const level_t& point)
{
    if (segment_levels == 1)
    {
        // A new segment: the coarse fit starts one too, of the same slope.
        coarse.close();
        coarse_window.count = 0;
    }
    if (coarse_window.count > 0 && point.time - coarse_window.start >= c_coarse_s)
    {
        // The span's second-longest level, so that one window read long falls out.
        const level_t& best = coarse_window.second();
        coarse.add(best.time, best.delay, c_memory_s);
        ++coarse_levels;
        const fit_t::line_t line = coarse.line();
        // Such levels a few seconds apart are nearly independent: their slope's error is the
        // plain one.
        const bool sure = coarse_levels * c_coarse_s >= c_coarse_least_s && line.spread > 0 && line.scatter > 0 &&
                          std::fabs(line.slope) <= c_max_difference && std::fabs(line.slope) >= c_sure_difference &&
                          std::fabs(line.slope) * line.spread > c_coarse_errors * line.scatter;
        const int side = line.slope > 0 ? 1 : -1;
        coarse_run = sure ? (coarse_run * side > 0 ? coarse_run + side : side) : 0;
        coarse_window.count = 0;
    }
    // Levels compared as the difference in use moves them.
    coarse_window.offer(point, rate);
}

void clock_follower_t::accept(const level_t& point, bool tested)
{
    fit.add(point.time, point.delay, c_memory_s);
    ++segment_levels;
    gather_coarse(point);
    push_ring(point);
    fit_t::line_t line = fit.line();
    const double sigma = level_sigma();
    bool change = false;
    if (tested)
    {
        double sure_change = 0;
        if (const int span = changed(line.slope, sigma, sure_change))
        {
            forget(span, line.slope, line.slope + sure_change);
            line = fit.line();
            change = true;
        }
    }
    if (!reference.set && fit.span() < c_settle_s)
        return;
    // What the delay settled to: the fit's line at the settling, while the fit still holds it.
    if (!reference.set)
    {
        reference = {true, true, point.time, -point.correction, 0.0, point.time + c_reference_live_s, 0.0, 0};
        near = far = 0;
        offs_count = 0;
    }
    else if (reference.live && point.time > reference.until)
        freeze_reference(line.slope);
    // A slope beyond any clock's is no clock at all (a host rendering faster than real time, a
    // relay that stalls and floods): it is not followed.
    if (std::fabs(line.slope) > c_max_difference)
        return;
    // The slope's error from the levels' own noise where the fit's points are still few.
    const double error =
        line.error < 1.0 && line.spread > 0 ? c_dependence * std::max(line.scatter, sigma) / line.spread : 1.0;
    // The difference in use: the slope, but no further from the one known before (0 at first)
    // than it is beyond twice its error, so that the pitch hardly ever moves further than the
    // clocks really differ while the fit is young.
    const double move = line.slope - prior;
    rate = prior + std::copysign(std::max(0.0, std::fabs(move) - c_shrink_errors * error), move);

    // The delay as played, level by level, against it; where the levels are noisy (messages
    // held up for seconds pull whole windows down), the median of the last several.
    offs[offs_head] = point.delay - point.correction - reference_now(line.slope);
    offs_head = (offs_head + 1) % c_offs;
    offs_count = std::min(offs_count + 1, c_offs);
    double off = offs[(offs_head + c_offs - 1) % c_offs];
    if (sigma > c_quiet_s && offs_count > 2)
    {
        double sorted[c_offs];
        std::copy(offs, offs + offs_count, sorted);
        std::nth_element(sorted, sorted + offs_count / 2, sorted + offs_count);
        off = sorted[offs_count / 2];
    }
    // Noisier levels are averaged for longer, so that the pull does not carry their noise.
    const double near_s = std::min(c_near_s * std::max(1.0, sigma * sigma / (c_quiet_s * c_quiet_s)), c_longest_near_s);
    const double keep_near = std::exp(-c_window_s / near_s);
    const double keep_far = std::exp(-c_window_s / c_far_s);
    near = keep_near * near + (1.0 - keep_near) * off;
    far = keep_far * far + (1.0 - keep_far) * off;
    const double far_noise =
        std::sqrt(c_dependence * c_dependence * sigma * sigma * (1.0 - keep_far) / (1.0 + keep_far) + reference.doubt);

    if (!engaged)
        engaged = change || (std::fabs(far) > c_engage_s && std::fabs(far) > c_engage_noise * far_noise) ||
                  (std::fabs(line.slope) >= c_sure_errors * error && std::fabs(line.slope) >= c_sure_difference) ||
                  (sigma > c_quiet_s && std::abs(coarse_run) >= c_coarse_run);
    if (engaged)
    {
        // What the young fit holds back beyond its error (just after a change, most of it), the
        // pull may make up where the levels are quiet: the delay itself shows it is needed.
        const double withheld = sigma <= c_quiet_s ? line.slope - rate : 0.0;
        const double up = c_most_pull + std::max(0.0, withheld - error);
        const double down = c_most_pull + std::max(0.0, -withheld - error);
        target = 1.0 + rate + std::clamp(near / c_pull_s, -down, up);
    }
}

int clock_follower_t::changed(double slope, double sigma, double& sure_change) const
{
    if (ring_count < 2 || std::fabs(ring_at(0).delay - fit.at(ring_at(0).time, slope)) <= c_depart_s)
        return 0;
    // The longest span that shows the change gives the surest measure of it: a short one may
    // pass on a few levels' noise where the delay drifted off slowly.
    int found = 0;
    const double off_line = std::max(c_depart_s / 6, 2.0 * sigma);
    for (const int span : c_spans)
    {
        if (ring_count < span + 2)
            break;
        // Oldest first: the span's levels against the line.
        const auto at = [this, span, slope](int j)
        {
            const level_t& p = ring_at(span - 1 - j);
            return std::pair<double, double>{p.time, p.delay - fit.at(p.time, slope)};
        };
        const double newest = at(span - 1).second;
        // Every level of the span off the line on the same side: the departure began before it
        // (a level that moved within it would leave its first levels on the line), and longer
        // spans, which hold this one, need not be tried when one is not.
        for (int j = 0; j < span; ++j)
            if (at(j).second * newest <= 0 || std::fabs(at(j).second) <= off_line)
                return found;
        // ...and still moving away at a steady slope (a level that moved and stays does not).
        const local_slope_t whole = slope_of(span, at, sigma);
        if (whole.slope * newest > 0 && std::fabs(whole.slope) <= 1.5 * c_max_difference &&
            std::fabs(whole.slope) > c_span_errors * whole.error)
        {
            // What the change is at least.
            sure_change = std::copysign(std::fabs(whole.slope) - c_shrink_errors * whole.error, whole.slope);
            found = span;
        }
    }
    return found;
}

void clock_follower_t::forget(int span, double slope, double sure)
{
    // A jump the way the delay now moves, seconds before the change showed, was the change's
    // first levels (at 2000 ppm and more the delay moves a jump's 6 ms in 3 s), not the path's:
    // the delay goes back to where it was held before it.
    if (previous.set && ring_count > 0 && ring_at(0).time - previous.time <= c_jump_then_change_s &&
        previous.moved * (sure - slope) > 0)
        reference = previous.reference;
    freeze_reference(slope);
    previous.set = false;
    // The fit learns the new difference from the levels since the change began (the span's
    // newer three quarters) and the next ones, starting from the one in use, or as far toward
    // the new one as the departure already makes sure.
    prior = (sure - rate) * (sure - slope) > 0 && std::fabs(sure) <= c_max_difference ? sure : rate;
    const int keep = std::min(ring_count, span - span / 4);
    level_t kept[c_ring];
    for (int j = 0; j < keep; ++j)
        kept[j] = ring_at(keep - 1 - j);
    fit = fit_t{};
    clear_ring();
    for (int j = 0; j < keep; ++j)
    {
        fit.add(kept[j].time, kept[j].delay, c_memory_s);
        push_ring(kept[j]);
    }
    last_residual = before_residual = 0;
}

bool clock_follower_t::continues_change(const level_t& point, double sigma)
{
    // Tried as the newest level, then taken back out.
    const level_t overwritten = ring[ring_head];
    const int head = ring_head, count = ring_count;
    push_ring(point);
    double sure_change = 0;
    const bool change = changed(fit.line().slope, sigma, sure_change) > 0;
    ring[head] = overwritten;
    ring_head = head;
    ring_count = count;
    return change;
}

double clock_follower_t::level_sigma() const
{
    return std::max(c_step_to_sigma * noise, c_noise_floor_s);
}

double clock_follower_t::reference_now(double slope) const
{
    return reference.live ? reference.base + fit.at(reference.time, slope) - reference.minus : reference.base;
}

void clock_follower_t::freeze_reference(double slope)
{
    if (reference.set && reference.live)
    {
        // A departure that began within the live time (a step just after a break) tilts the
        // segment's own levels away from the shared slope, and the shared line through their
        // mean takes in half of it. Where quiet levels show a slope of their own beyond doubt,
        // the reference is where the segment's own line began.
        const double sigma = level_sigma();
        const fit_t::line_t own = fit.own_line();
        const bool tilted = sigma <= c_quiet_s && own.spread > 0 &&
                            std::fabs(own.slope - slope) > c_tilt_errors * c_dependence * sigma / own.spread;
        reference.base = reference_now(tilted ? own.slope : slope);
        reference.live = false;
        // What the levels leave unsure of it: the mean of the segment's levels, and of the one
        // before a jump.
        const double levels = std::max(1.0, double(segment_levels));
        reference.doubt += sigma * sigma * (1.0 / levels + (reference.before > 0 ? 1.0 / reference.before : 0.0));
    }
}

void clock_follower_t::played(double seconds, double silent)
{
    if (!(seconds > 0) || !std::isfinite(seconds))
        return;
    // Silence played where the stream ran short puts all that follows later by as much.
    if (silent > 0 && std::isfinite(silent))
    {
        correction -= std::min(silent, seconds);
        ran_short = true;
    }
    correction += (applied - 1.0) * (seconds - std::clamp(silent, 0.0, seconds));
    const double step = c_slew_per_s * seconds;
    applied += std::clamp(target - applied, -step, step);
}

void clock_follower_t::restart()
{
    // The clocks go on as they were: a new segment of the same slope, and a new reference.
    fit.close();
    coarse_levels = 0;
    coarse_run = 0;
    reference = {};
    previous.set = false;
    clear_ring();
    segment_levels = 0;
    window.count = 0;
    jumped = false;
    held_count = 0;
    ran_short = false;
    short_at = -1e300;
    last_residual = before_residual = 0;
    if (engaged)
        target = 1.0 + rate; // no pull until the delay has settled anew
}
