/*
 * Keeps delay levels in a ring, newest found by counting back from the write slot, and fits lines
 * to a time window of them. Every scan relies on levels being pushed in time order: walks from the
 * newest stop at the first level older than the window, so an out-of-order push would hide levels
 * behind it. The upper-edge queries take maxima or a hull, while the least-squares ones centre
 * times and levels on their means first. The line found by support() is what edge_scatter()
 * measures against.
 */
#include "receiver/codec/delay_history.h"

#include <algorithm>
#include <cmath>

void delay_history_t::push(double time, double level)
{
    points[head] = {time, level};
    head = (head + 1) % c_capacity;
    count = std::min(count + 1, c_capacity);
}

void delay_history_t::shift_from(double time, double by)
{
    for (int k = 0; k < count; ++k)
    {
        point_t& p = points[(head + c_capacity - 1 - k) % c_capacity];
        if (p.time < time)
            break;
        p.level += by;
    }
}

// Only the count shrinks: head stays, and later pushes overwrite the forgotten slots.
void delay_history_t::drop_before(double time)
{
    while (count > 0 && back(count - 1).time < time)
        --count;
}

// Gives -1e300 when no level lies in the window. With slope 0.0001, a level of 0.050 from 100 s
// before `now` counts as 0.060.
double delay_history_t::envelope(double from, double until, double now, double slope) const
{
    double best = -1e300;
    for (int k = 0; k < count; ++k)
    {
        const point_t& p = back(k);
        if (p.time < from)
            break;
        if (p.time > until)
            continue;
        best = std::max(best, p.level + slope * (now - p.time));
    }
    return best;
}

bool delay_history_t::support(double from, double until, line_t& line) const
{
    // The points from `from` to `until`, oldest first, into an upper hull (Andrew's monotone chain).
    int skip = 0;
    while (skip < count && back(skip).time > until)
        ++skip;
    int n = 0;
    while (skip + n < count && back(skip + n).time >= from)
        ++n;
    if (n < 2)
        return false;
    const auto at = [this, n, skip](int i) -> const point_t& { return back(skip + n - 1 - i); };
    double mean_time = 0, mean_level = 0;
    int h = 0;
    for (int i = 0; i < n; ++i)
    {
        const point_t& p = at(i);
        mean_time += p.time;
        mean_level += p.level;
        // Pops the last hull point while it lies on or under the chord from the one before it.
        while (h >= 2)
        {
            // For a (0, 0), b (1, 1) and p (2, 4) this is 1 x 4 - 1 x 2 = 2, so b lies under the
            // chord and goes.
            const point_t& a = at(hull[h - 2]);
            const point_t& b = at(hull[h - 1]);
            if ((b.time - a.time) * (p.level - a.level) - (b.level - a.level) * (p.time - a.time) >= 0)
                --h;
            else
                break;
        }
        hull[h++] = i;
    }
    mean_time /= n;
    mean_level /= n;
    const double span = at(n - 1).time - at(0).time;
    if (!(span > 0))
        return false;
    // The edge over the mean time: of all lines above the points, the one lowest there, which
    // is the one nearest them on average.
    int e = 0;
    // The oldest point is never popped and the newest is always added, so two points or more leave
    // at least one edge, and the bound keeps hull[e + 1] inside the hull.
    while (e + 2 < h && at(hull[e + 1]).time <= mean_time)
        ++e;
    const point_t& a = at(hull[e]);
    const point_t& b = at(hull[e + 1]);
    line.slope = b.time > a.time ? (b.level - a.level) / (b.time - a.time) : 0.0;
    line.at = a.time;
    line.level = a.level;
    line.span = span;
    // The mean distance to a straight line equals the distance at the mean time, so no second pass
    // is needed.
    line.gap = line.value(mean_time) - mean_level;
    return true;
}

bool delay_history_t::fit(double from, double& slope, double& spread) const
{
    double n = 0, mt = 0, my = 0;
    for (int k = 0; k < count && back(k).time >= from; ++k)
        n += 1, mt += back(k).time, my += back(k).level;
    if (n < 3)
        return false;
    mt /= n, my /= n;
    double stt = 0, sty = 0;
    for (int k = 0; k < count && back(k).time >= from; ++k)
    {
        const point_t& p = back(k);
        stt += (p.time - mt) * (p.time - mt);
        sty += (p.time - mt) * (p.level - my);
    }
    if (!(stt > 0))
        return false;
    slope = sty / stt;
    spread = std::sqrt(stt);
    return true;
}

bool delay_history_t::block_fit(double from, double until, double block, double& slope, double& error) const
{
    // Oldest first: each block's highest level and its time.
    constexpr int c_most = 64;
    double bt[c_most], by[c_most];
    int blocks = 0;
    double end = -1e300;
    for (int k = count - 1; k >= 0; --k)
    {
        const point_t& p = back(k);
        if (p.time < from || p.time > until)
            continue;
        // A block starts at the first level past the previous block's end, not on a fixed grid:
        // with 10 s blocks, levels at 0, 9.5, 10 and 27 open blocks at 0, 10 and 27. The initial
        // `end` makes the first level open one, so by[blocks - 1] exists below.
        if (p.time >= end)
        {
            // Levels newer than the 64th block are left out of the fit.
            if (blocks == c_most)
                break;
            end = p.time + block;
            bt[blocks] = p.time, by[blocks] = p.level;
            ++blocks;
        }
        else if (p.level > by[blocks - 1])
            bt[blocks - 1] = p.time, by[blocks - 1] = p.level;
    }
    if (blocks < 4)
        return false;
    double mt = 0, my = 0;
    for (int j = 0; j < blocks; ++j)
        mt += bt[j], my += by[j];
    mt /= blocks, my /= blocks;
    double stt = 0, sty = 0;
    for (int j = 0; j < blocks; ++j)
        stt += (bt[j] - mt) * (bt[j] - mt), sty += (bt[j] - mt) * (by[j] - my);
    if (!(stt > 0))
        return false;
    slope = sty / stt;
    double sr = 0;
    for (int j = 0; j < blocks; ++j)
    {
        const double r = by[j] - my - slope * (bt[j] - mt);
        sr += r * r;
    }
    // Two degrees of freedom go to the slope and mean; the four-block minimum keeps the divisor
    // positive.
    error = std::sqrt(sr / (blocks - 2) / stt);
    return true;
}

double delay_history_t::edge_scatter(double from, double until, double block, const line_t& line) const
{
    // Newest first: each block's highest level, moved to the block's newest time along the line.
    double sum = 0, end = 1e300, top = -1e300;
    int blocks = 0;
    for (int k = 0; k < count; ++k)
    {
        const point_t& p = back(k);
        if (p.time < from)
            break;
        if (p.time > until)
            continue;
        if (p.time <= end - block)
        {
            // A block is summed when the next older one opens, hence nothing for the first, and
            // the oldest is added after the loop. A top above the line counts as 0.
            if (blocks++ > 0)
                sum += std::max(0.0, line.value(end) - top);
            end = p.time, top = -1e300;
        }
        top = std::max(top, p.level - line.slope * (p.time - end));
    }
    if (blocks == 0)
        return 0.0;
    sum += std::max(0.0, line.value(end) - top);
    return sum / blocks;
}
