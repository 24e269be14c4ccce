#include "receiver/codec/clock_follower.h"

#include <algorithm>
#include <cmath>

namespace
{
/// Measurements are reduced to one level per window of this many seconds.
constexpr double c_window_s = 0.5;
/// The stream's span since its last break before the delay it settled to is taken.
constexpr double c_settle_s = 2.0;
/// How long that delay is re-estimated from the long view after it is taken.
constexpr double c_reference_live_s = 20.0;
/// ...along the slope of its own levels once they span this long.
constexpr double c_own_line_s = 10.0;
/// The long view: the levels of this many seconds back, at most.
constexpr double c_horizon_s = 600.0;
/// The long view's own slope is taken once its levels span this long; before, its level is
/// the highest level moved along the difference in use.
constexpr double c_long_least_s = 60.0;
/// Where the delay stands is the highest level of this long (longer than a router's queue
/// fills, so that it always holds a moment the queue was empty), moved along the difference:
/// the highest of far more levels would stand higher by the network's scatter alone.
constexpr double c_level_s = 64.0;
/// The long view this far from where the delay settled starts the following.
constexpr double c_engage_s = 0.004;
/// ...and this many times the levels' noise (the highest of more levels stands higher).
constexpr double c_engage_noise = 2.5;
/// A slope this many of its errors from 0, and at least c_sure_difference, starts it too.
constexpr double c_sure_errors = 6.0;
constexpr double c_sure_difference = 5e-6;
/// The highest level of every this many seconds, once they span this long, tell a slope
/// beyond doubt where the levels are noisy.
constexpr double c_coarse_s = 4.0;
constexpr double c_coarse_least_s = 120.0;
/// ...for this long in a row.
constexpr double c_coarse_run_s = 20.0;
/// ...and each half of the long view shows the same side, this many of its own errors from 0.
constexpr double c_halves_errors = 2.0;
/// How much less sure such a slope is than the plain error of its scatter says.
constexpr double c_coarse_doubt = 3.0;
/// The difference in use lies this many errors nearer the one known before than the slope.
constexpr double c_shrink_errors = 2.0;
/// A slope's error per level noise and second of span (levels half a second apart, about
/// twice as dependent as independent ones would be).
constexpr double c_slope_error = 2.0;
/// A change of the path: levels this far over or under the long view's line.
constexpr double c_jump_s = 0.006;
/// ...and this many times the levels' noise.
constexpr double c_jump_noise = 8.0;
/// A level this far over the long view is held until the next two show what it is.
constexpr double c_hold_s = 0.0025;
/// A longer path is taken once its levels have stood under the line this long, level: longer
/// than a link holds messages, and a queue that stands that long is a longer path.
constexpr double c_longer_s = 30.0;
/// Levels this far from the delay held, every one of a span, leaving it at a slope beyond this
/// many of its errors, are a change of the clocks' difference.
constexpr double c_depart_s = 0.0025;
constexpr double c_span_errors = 3.5;
/// ...or this many where the levels are noisier than this (messages held up for long, whose
/// scatter is no normal one).
constexpr double c_noisy_span_errors = 7.0;
constexpr double c_quiet_s = 0.0015;
/// ...lying along that slope within this many times the levels' noise, and this much more.
constexpr double c_steady_noise = 2.0;
constexpr double c_steady_s = 0.0005;
/// ...having moved at least this much within the span itself (a step of the path only stands off).
constexpr double c_moved_s = 0.002;
/// The spans tested, in levels.
constexpr int c_spans[] = {3, 4, 5, 6, 8, 12, 16, 24, 32, 48, 64};
/// The steepest slope a change of the clocks can have (a device switched from +2000 to -2000
/// ppm, and the levels' noise): a queue that climbs faster is no clock.
constexpr double c_max_slope = 0.0045;
/// A change that makes the delay shorter is taken after this long on trial (longer than a
/// router's queue fills); back this near the long view's line, it was the network's.
constexpr double c_trial_s = 70.0;
constexpr double c_back_s = 0.001;
/// The pull back to the delay held has this time constant...
constexpr double c_pull_s = 40.0;
/// ...but never plays more than this away from the difference, so the pitch stays near it.
constexpr double c_most_pull = 150e-6;
/// The integral term's time constant (four times the pull's, so that the two settle without
/// ringing), the most it holds, and how fast it fades.
constexpr double c_integral_s = 160.0;
constexpr double c_most_trim = 150e-6;
constexpr double c_trim_memory_s = 1200.0;
/// The long view's edge this far from the delay held (and two jumps), and the edge of this many
/// seconds falling away at a slope beyond doubt, is a change of the clocks the levels were too
/// noisy to show at once; its trial starts this many levels back.
constexpr double c_runaway_s = 0.02;
constexpr double c_recent_view_s = 150.0;
constexpr int c_runaway_levels = 120;
/// Fastest change of the ratio, per second.
constexpr double c_slew_per_s = 0.004;
/// Levels over which their noise is averaged; a step counts at most this many times the
/// average, so that a jump hardly moves it.
constexpr double c_noise_levels = 64.0;
constexpr double c_noise_clip = 4.0;
/// The edge's scatter: how far each this many seconds' highest level stands under the long view.
constexpr double c_edge_block_s = 8.0;
/// A normal scatter's standard deviation per mean absolute step between neighbours (1.25 / √2).
constexpr double c_step_to_sigma = 0.886;
constexpr double c_noise_floor_s = 1e-4;
/// Levels over which the latest second's typical distance under the line is averaged.
constexpr double c_gap_levels = 600.0;
} // namespace

void clock_follower_t::observe(double time, double delay, double ahead)
{
    if (!std::isfinite(time) || !std::isfinite(delay) || !std::isfinite(ahead))
        return;
    // The levels take the delay as if the stream played at the nominal rate from here on, which
    // moves only with the clocks and the path; the delay held is the one played, in which the
    // frames ahead go by faster at a ratio above 1 (a millisecond per 0.5 s and 2000 ppm).
    const double speedup = ahead * (1.0 - 1.0 / applied);
    const level_t m{time, delay + correction - path, correction + speedup};
    if (window.count > 0 && (time - window.start >= c_window_s || time < window.start))
    {
        take(window.second());
        window.count = 0;
    }
    window.offer(m);
}

void clock_follower_t::window_t::offer(const level_t& m)
{
    if (count == 0)
    {
        start = m.time;
        top[0] = m;
        count = 1;
        return;
    }
    ++count;
    if (m.delay > top[0].delay)
    {
        top[1] = top[0];
        top[0] = m;
    }
    else if (count == 2 || m.delay > top[1].delay)
        top[1] = m;
}

double clock_follower_t::jump() const
{
    return std::max(c_jump_s, c_jump_noise * c_step_to_sigma * noise);
}

double clock_follower_t::long_level(double t) const
{
    return history.envelope(std::max(start_time, t - c_level_s), 1e300, t, rate);
}

void clock_follower_t::take(const level_t& point)
{
    if (!started)
    {
        started = true;
        start_time = point.time;
    }
    if (ran_short)
    {
        short_at = point.time;
        ran_short = false;
    }
    if (recent_count > 0)
    {
        const level_t& last = played_at(0);
        const double step = std::fabs((point.delay - point.correction) - (last.delay - last.correction));
        noise_levels = std::min(noise_levels + 1.0, c_noise_levels);
        noise += (std::min(step, c_noise_clip * std::max(noise, c_noise_floor_s)) - noise) / noise_levels;
        // The noisiest the levels were lately, fading as the long view moves on.
        noise_peak = std::max(noise, noise_peak * std::exp(-c_window_s / c_horizon_s));
    }
    if (history.size() > 0 && !held_busy && path_shorter(point))
        return;
    history.push(point.time, point.delay);
    recent[recent_head] = point;
    recent_head = (recent_head + 1) % c_recent;
    recent_count = std::min(recent_count + 1, c_recent);
    path_longer(point.time);
    // The slope from the levels older than a longer path takes to be told from a queue, so
    // that a step down not yet taken out does not tilt it.
    lined = history.support(std::max(start_time, point.time - c_horizon_s), point.time - c_longer_s, line);
    if (!referenced && point.time - start_time >= c_settle_s)
    {
        referenced = true;
        reference_time = point.time;
        reference_correction = point.correction;
    }
    if (referenced && !reference_held && point.time - reference_time <= c_reference_live_s)
    {
        // Along the line of all the levels so far, so that a difference from the start is
        // not taken into where the delay settled.
        delay_history_t::line_t own;
        const bool sure = point.time - start_time >= c_own_line_s && history.support(start_time, point.time, own);
        double slope = rate;
        const double sigma = std::max(c_step_to_sigma * noise, c_noise_floor_s);
        const double own_error = sure ? c_slope_error * sigma / own.span : 1.0;
        // Only a slope beyond doubt: a link's first seconds may drift a little on their own.
        if (sure && !trial.on && std::fabs(own.slope) <= c_max_difference &&
            std::fabs(own.slope - rate) >= c_sure_errors * own_error)
        {
            const double move = own.slope - rate;
            slope += std::copysign(std::max(0.0, std::fabs(move) - c_shrink_errors * own_error), move);
        }
        reference = history.envelope(start_time, 1e300, reference_time, slope) - reference_correction;
        reference_sigma = std::max(reference_sigma, sigma);
    }
    steer(point.time);
}

bool clock_follower_t::rate_settled(double now) const
{
    // Levels compared across a minute along a difference still being learnt may stand apart by
    // its error alone: a queue's drain would pass for a shorter path.
    return !engaged || (!trial.on && now - trial_ended >= c_level_s && lined && line.span >= c_long_least_s);
}

bool clock_follower_t::path_shorter(const level_t& point)
{
    if (!rate_settled(point.time))
        return false;
    // Nothing on the network makes a level stand over the long view, but a shorter path and a
    // clock that gains (a couple of milliseconds a window at most); a single level over it by
    // more (read in a callback late by more than the latency) is held until the next ones show
    // which it is.
    const double over = point.delay - long_level(point.time);
    if (!(over > c_hold_s))
    {
        held_count = 0; // over the line for a window or two: dropped
        return false;
    }
    if (held_count < 2)
    {
        held[held_count++] = point;
        return true;
    }
    double by = 0;
    if (over > jump() && held[0].delay - long_level(held[0].time) > jump() &&
        held[1].delay - long_level(held[1].time) > jump())
    {
        // Three in a row a jump over: the path is shorter by as much as their highest stands over
        // the highest of the three before them.
        double top_new = point.delay, top_old = -1e300;
        for (int j = 0; j < held_count; ++j)
            top_new = std::max(top_new, held[j].delay);
        for (int k = 0; k < std::min(3, recent_count); ++k)
            top_old = std::max(top_old, played_at(k).delay + rate * (point.time - played_at(k).time));
        by = top_new - top_old;
    }
    path += by;
    const int n = held_count;
    held_count = 0;
    held_busy = true;
    for (int j = 0; j < n; ++j)
    {
        level_t p = held[j];
        p.delay -= by;
        take(p);
    }
    level_t p = point;
    p.delay -= by;
    take(p);
    held_busy = false;
    return true;
}

void clock_follower_t::path_longer(double now)
{
    if (!rate_settled(now) || now - start_time < c_longer_s + c_settle_s)
        return;
    const double base = long_level(now);
    const double recent_top = history.envelope(now - c_longer_s, now, now, rate);
    if (!(recent_top < base - jump()))
        return;
    // Level: the half minute's two halves stand alike (a queue that fills climbs through them).
    const double sigma = std::max(c_step_to_sigma * noise, c_noise_floor_s);
    const double first = history.envelope(now - c_longer_s, now - 0.5 * c_longer_s, now, rate);
    const double second = history.envelope(now - 0.5 * c_longer_s, now, now, rate);
    if (std::fabs(first - second) > std::max(0.002, 3.0 * sigma))
        return;
    // From where the levels last stood near the line.
    double from = now - c_longer_s;
    for (int k = 0; k < history.size(); ++k)
    {
        const delay_history_t::point_t& p = history.back(k);
        if (p.time >= now - c_longer_s)
            continue;
        if (p.level + rate * (now - p.time) > recent_top + 0.5 * c_jump_s || p.time < now - 2.0 * c_longer_s)
        {
            from = p.time + 1e-9;
            break;
        }
        from = p.time;
    }
    const double by = recent_top - history.envelope(from - c_longer_s, from - 1e-9, now, rate);
    shift_path(from, by);
    // A drop across which the stream ran short is no path's: the stream came later than it could
    // play (a sender that halted), the silence counts, and the delay goes back to where it was.
    // Taken out of the levels all the same (so that no slope reads it), it stays in the distance.
    if (short_at >= from - c_window_s)
        reference -= by;
}

int clock_follower_t::departed(double& slope, double& error) const
{
    if (recent_count < 4)
        return 0;
    const double sigma = std::max(c_step_to_sigma * noise, c_noise_floor_s);
    // The latest second's highest level, as played, against the delay held.
    const auto off = [this](int back)
    {
        const level_t& a = played_at(back);
        const level_t& b = played_at(back + 1);
        return std::max(a.delay - a.correction, b.delay - b.correction) - reference;
    };
    const double first = off(0);
    const int side = first > c_depart_s ? 1 : first < -gap - c_depart_s ? -1 : 0;
    if (side == 0)
        return 0;
    int found = 0;
    for (const int n : c_spans)
    {
        if (n + 2 >= recent_count)
            break;
        bool all = true;
        double mt = 0, my = 0;
        for (int k = 0; k < n && all; ++k)
        {
            const double o = off(k);
            all = side > 0 ? o > c_depart_s : o < -gap - c_depart_s;
            const level_t& p = played_at(k);
            mt += p.time, my += p.delay;
        }
        if (!all)
            break;
        mt /= n, my /= n;
        double stt = 0, sty = 0;
        for (int k = 0; k < n; ++k)
        {
            const level_t& p = played_at(k);
            stt += (p.time - mt) * (p.time - mt);
            sty += (p.time - mt) * (p.delay - my);
        }
        if (!(stt > 0))
            continue;
        const double e = sigma / std::sqrt(stt);
        const double s = sty / stt; // the clocks' difference it shows
        // Steady: the levels lie along the line as closely as their noise allows (a step of the
        // path within the span does not).
        double misfit = 0;
        for (int k = 0; k < n; ++k)
        {
            const level_t& p = played_at(k);
            const double r = p.delay - my - s * (p.time - mt);
            misfit += r * r;
        }
        // ...and the two levels before it lie along it too: a clock's change goes on from them,
        // a step of the path leaves them behind.
        for (int k = n; k < n + 2; ++k)
        {
            const level_t& p = played_at(k);
            misfit = std::max(misfit, double(n) * std::pow(p.delay - my - s * (p.time - mt), 2.0));
        }
        if (std::sqrt(misfit / n) > c_steady_noise * sigma + c_steady_s)
            continue;
        const double away = s - (engaged ? rate + trim : 0.0); // how fast the clocks move it off, unpulled
        // ...begins near the delay held (a clock's change starts from it; a span that starts
        // a jump away began with a step of the path)...
        if (std::fabs(off(n - 1)) > jump())
            continue;
        // ...and has moved away by a departure's worth over the span itself (not only stands
        // off, as after a step of the path).
        const double moved = away * side * (played_at(0).time - played_at(n - 1).time);
        const double errors = sigma > c_quiet_s ? c_noisy_span_errors : c_span_errors;
        if (away * side > errors * e && moved >= std::max(c_moved_s, 2.0 * sigma) && std::fabs(s) <= c_max_slope)
        {
            found = n;
            slope = s;
            error = e;
        }
    }
    return found;
}

int clock_follower_t::ran_away(double now, double& slope, double& error) const
{
    // The long view's edge far from the delay held, and the edge of the last minutes falling
    // away at a slope of its own: the clocks changed where the levels were too noisy (a queue
    // filling and draining, a path switching, messages held up) to show it at once, and the long
    // view, whose line is read minutes back, lags a slope that turns down by minutes. (A queue
    // moves neither edge; a longer path moves it at once, far steeper than any clock. A slope
    // that turns up shows at once: nothing on the network makes the levels climb.)
    if (!engaged || !reference_settled(now) || recent_count < c_runaway_levels + 2 ||
        now - start_time < c_recent_view_s)
        return 0;
    const double off = long_level(now) - played_at(0).correction - reference;
    if (std::fabs(off) < std::max(c_runaway_s, 2.0 * jump()))
        return 0;
    delay_history_t::line_t recent_line;
    if (!history.support(now - c_recent_view_s, now, recent_line) || std::fabs(recent_line.slope) > c_max_difference)
        return 0;
    const double edge = history.edge_scatter(now - c_recent_view_s, now, c_edge_block_s, recent_line);
    const double edge_sigma = std::max(c_noise_floor_s, std::min(c_step_to_sigma * noise_peak, edge));
    const double e = c_slope_error * edge_sigma / recent_line.span;
    const double move = recent_line.slope - rate;
    if (move >= 0 || std::fabs(move) < c_sure_errors * e)
        return 0;
    slope = recent_line.slope, error = e;
    return c_runaway_levels;
}

void clock_follower_t::start_trial(int span, double slope, double error, double now)
{
    trial = {};
    trial.on = true;
    trim = 0;
    trial.side = slope > rate ? 1 : -1;
    trial.start = played_at(span - 1).time;
    trial.rate = rate;
    trial.line_at = long_level(trial.start);
    trial.line_slope = rate;
    for (int k = span - 1; k >= 0; --k)
    {
        const level_t& p = played_at(k);
        const double t = p.time - trial.start;
        trial.fit_n += 1, trial.fit_s += t, trial.fit_y += p.delay, trial.fit_ss += t * t, trial.fit_sy += t * p.delay;
    }
    // A change that starts the following finds the stream played as it came: the delay to
    // hold is where the long view stood when the change began, which may lie a little off
    // where it first settled (within what starts the following).
    if (!engaged && reference_settled(now))
        reference =
            history.envelope(trial.start - c_level_s, trial.start - 1e-9, trial.start, rate) - played_at(0).correction;
    const double move = slope - rate;
    rate += std::copysign(std::max(0.0, std::fabs(move) - c_span_errors * error), move);
    engaged = true;
    if (trial.side > 0)
        end_trial(true, now); // nothing on the network makes the delay grow at a clock's slope
}

void clock_follower_t::end_trial(bool taken, double now)
{
    trial.on = false;
    trial_ended = now;
    if (!taken)
    {
        // The network's: the long view, which never moved, has the delay held again.
        rate = trial.rate;
        return;
    }
    // The clocks': the long view starts again from where the change began; the delay held stays.
    trim = 0;
    history.drop_before(trial.start);
    lined = history.support(trial.start, now - c_longer_s, line);
    prior = rate;
    gap = 0;
}

void clock_follower_t::shift_path(double from, double by)
{
    path += by;
    history.shift_from(from, -by);
    for (int k = 0; k < recent_count; ++k)
    {
        level_t& p = recent[(recent_head + c_recent - 1 - k) % c_recent];
        if (p.time < from)
            break;
        p.delay -= by;
    }
}

bool clock_follower_t::reference_settled(double now) const
{
    return reference_held || now - reference_time > c_reference_live_s;
}

void clock_follower_t::steer(double now)
{
    if (!referenced)
        return;
    const double sigma = std::max(c_step_to_sigma * noise, c_noise_floor_s);
    const level_t& latest = played_at(0);
    if (trial.on)
    {
        const double t = latest.time - trial.start;
        trial.fit_n += 1, trial.fit_s += t, trial.fit_y += latest.delay, trial.fit_ss += t * t,
            trial.fit_sy += t * latest.delay;
        const double stt = trial.fit_ss - trial.fit_s * trial.fit_s / trial.fit_n;
        const double slope = stt > 0 ? (trial.fit_sy - trial.fit_s * trial.fit_y / trial.fit_n) / stt : rate;
        const double error = stt > 0 ? c_slope_error * sigma / std::sqrt(stt) : 1.0;
        // Back at the long view's line: the queue drained.
        const double line_now = trial.line_at + trial.line_slope * (now - trial.start);
        const double top = std::max(latest.delay, played_at(1).delay);
        if (top >= line_now - gap - std::max(c_back_s, 2.0 * sigma))
        {
            end_trial(false, now);
        }
        else
        {
            double withheld = 0;
            if (std::fabs(slope) <= c_max_difference)
            {
                const double move = slope - trial.rate;
                rate = trial.rate + std::copysign(std::max(0.0, std::fabs(move) - c_shrink_errors * error), move);
                withheld = std::copysign(std::max(0.0, std::fabs(slope - rate) - error), slope - rate);
            }
            // Taken only if the levels still leave the old line at a clock's slope: a link that
            // got busier, or a queue that stands, drops them once and then lies level.
            if (now - trial.start >= c_trial_s)
                end_trial(std::fabs(slope - trial.rate) >= c_span_errors * error, now);
            else
            {
                // Where the delay stands as the long view would read it, from the change on.
                const double off = history.envelope(std::max(trial.start, now - c_level_s), 1e300, now, rate) -
                                   latest.correction - reference;
                // What the young fit holds back the pull may make up, where the delay shows it is
                // needed.
                target = 1.0 + rate +
                         std::clamp(off / c_pull_s, -c_most_pull - std::max(0.0, -withheld),
                                    c_most_pull + std::max(0.0, withheld));
                return;
            }
        }
    }
    else
    {
        double slope = 0, error = 0;
        int span = departed(slope, error);
        if (!span)
            span = ran_away(now, slope, error);
        if (span)
        {
            start_trial(span, slope, error, now);
            if (trial.on)
            {
                target = 1.0 + rate;
                return;
            }
        }
    }
    // The long view: its slope is the difference, its level against the delay held the pull.
    bool sloped = lined && line.span >= c_long_least_s && std::fabs(line.slope) <= c_max_difference;
    double long_slope = line.slope;
    // The long view's slope is as sure as its edge is steady, which is far steadier than the
    // levels where messages are held up for long (but no steadier than the levels were lately:
    // the edge of a link whose jitter fell is sharp only since).
    const double edge =
        lined ? history.edge_scatter(std::max(start_time, now - c_horizon_s), now, c_edge_block_s, line) : 1.0;
    const double edge_sigma = std::max(c_noise_floor_s, std::min(c_step_to_sigma * noise_peak, edge));
    double error = sloped ? c_slope_error * edge_sigma / line.span : 1.0;
    // Where the levels are noisy, the highest level of every few seconds tells the slope far
    // surer than the levels' noise would (held-up messages scatter the levels, not the edge).
    double coarse = 0, coarse_error = 1.0;
    const bool coarse_fit =
        now - start_time >= c_coarse_least_s &&
        history.block_fit(std::max(start_time, now - c_horizon_s), now, c_coarse_s, coarse, coarse_error) &&
        std::fabs(coarse) <= c_max_difference;
    // (Their scatter is no normal one: a few of them held up far more; their error is taken
    // as three times what it would be.)
    if (coarse_fit && c_coarse_doubt * coarse_error < error)
        sloped = true, long_slope = coarse, error = c_coarse_doubt * coarse_error;
    double withheld = 0;
    if (sloped)
    {
        const double move = long_slope - prior;
        rate = prior + std::copysign(std::max(0.0, std::fabs(move) - c_shrink_errors * error), move);
    }
    else if (engaged)
    {
        // Until the long view spans enough, the line through the levels since the stream's
        // break or the change (none of them under a queue's fill yet: that would be on trial).
        double slope = 0, spread = 0;
        if (history.fit(start_time, slope, spread) && std::fabs(slope) <= c_max_difference)
        {
            const double move = slope - prior;
            const double young_error = c_slope_error * sigma / spread;
            rate = prior + std::copysign(std::max(0.0, std::fabs(move) - c_shrink_errors * young_error), move);
            withheld = std::copysign(std::max(0.0, std::fabs(slope - rate) - young_error), slope - rate);
        }
    }
    const double off = long_level(now) - latest.correction - reference;
    // The latest second's usual distance under the line, for telling a change that shortens
    // the delay from the network's usual scatter.
    const level_t& before = played_at(1);
    const double under = reference - std::max(latest.delay - latest.correction, before.delay - before.correction);
    if (std::fabs(under) < c_jump_s)
        gap += (std::max(0.0, under) - gap) / c_gap_levels;
    if (!engaged)
    {
        // The slope beyond doubt: the line through each 16 s's highest level, whose scatter
        // is the upper edge's own (far less than the levels' where messages are held up).
        const double from = std::max(start_time, now - c_horizon_s), until = now - c_longer_s;
        const double mid = 0.5 * (from + until);
        bool coarse_sure =
            coarse_fit && std::fabs(coarse) >= c_sure_difference && std::fabs(coarse) >= c_sure_errors * coarse_error;
        // Both slopes beyond doubt in each half of the long view too: a link's jitter that grew or
        // fell moves the edge once, which tilts a line across the change but neither half.
        // (The 4-s line spans up to now; the hull's stops short by what a longer path takes to
        // show, so each is halved over its own span.)
        const double middle = 0.5 * (from + now);
        double half = 0, half_error = 0;
        for (int h = 0; h < 2 && coarse_sure; ++h)
            coarse_sure = history.block_fit(h ? middle : from, h ? now : middle, c_coarse_s, half, half_error) &&
                          half * coarse > 0 && std::fabs(half) >= c_halves_errors * half_error;
        const double hull_error = c_slope_error * edge_sigma;
        bool hull_sure =
            sloped && std::fabs(line.slope) >= c_sure_errors * error && std::fabs(line.slope) >= c_sure_difference;
        delay_history_t::line_t halves;
        for (int h = 0; h < 2 && hull_sure; ++h)
            hull_sure = history.support(h ? mid : from, h ? until : mid, halves) && halves.slope * line.slope > 0 &&
                        std::fabs(halves.slope) * halves.span >= c_halves_errors * hull_error;
        const int side = coarse > 0 ? 1 : -1;
        if (!coarse_sure)
            coarse_since = -1e300, coarse_side = 0;
        else if (side != coarse_side)
            coarse_since = now, coarse_side = side;
        engaged = (std::fabs(off) > std::max(c_engage_s, c_engage_noise * std::max(sigma, reference_sigma)) &&
                   reference_settled(now)) ||
                  hull_sure || (coarse_sure && now - coarse_since >= c_coarse_run_s);
    }
    if (engaged)
    {
        // The integral term: what the long view's slope has not caught up with yet (a change
        // too slow to be seen in seconds), learnt from the distance it leaves; it fades once the
        // long view has it.
        // A distance larger than a slope leaves under the full pull is a one-off (a sender that
        // halted, the cushion run short), which the pull alone takes back: not learnt.
        const double dt = std::clamp(now - steered, 0.0, 1.0);
        const double learnt = std::fabs(off) <= c_most_pull * c_pull_s ? off : 0.0;
        trim = std::clamp(trim * std::exp(-dt / c_trim_memory_s) + learnt * dt / (c_pull_s * c_integral_s),
                          -c_most_trim, c_most_trim);
        target = 1.0 + rate +
                 std::clamp(trim + off / c_pull_s, -c_most_pull - std::max(0.0, -withheld),
                            c_most_pull + std::max(0.0, withheld));
    }
    steered = now;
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
    // The clocks go on as they were: the long view and the delay held start anew.
    history.clear();
    lined = false;
    recent_count = 0;
    held_count = 0;
    path = 0;
    started = false;
    referenced = false;
    reference_held = false;
    reference_sigma = 0;
    noise_peak = 0;
    ran_short = false;
    short_at = -1e300;
    coarse_side = 0;
    gap = 0;
    trial = {};
    window.count = 0;
    prior = rate;
    if (engaged)
        target = 1.0 + rate; // no pull until the delay has settled anew
}
