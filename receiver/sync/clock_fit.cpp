#include "receiver/sync/clock_fit.h"

#include "common/audio_block_code.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
/// e^-a. A point's fade (a block's time over the memory, a few ten-thousandths) is the sum of
/// the series' first terms there, right to the last bit of a long double and many times
/// cheaper than the library's exp, which takes the rest.
SONVIA_AUDIO_BLOCK_CODE long double fade(long double a)
{
    if (a >= 0 && a < 2e-3L)
        return 1 + a * (-1 + a * (1.0L / 2 + a * (-1.0L / 6 + a * (1.0L / 24 + a * (-1.0L / 120 + a * (1.0L / 720))))));
    return std::exp(-a);
}
} // namespace

clock_fit_t::clock_fit_t(double max_jump_s_, double memory_s_)
    : max_jump_s(max_jump_s_), per_memory(memory_s_ > 0 ? 1 / static_cast<long double>(memory_s_) : 0),
      memory_s(memory_s_), jump2(static_cast<long double>(max_jump_s_) * max_jump_s_)
{
}

void clock_fit_t::close_segment()
{
    if (seg_n >= 2)
    {
        pool_w += seg_w;
        pool_offsets += seg_w2 / seg_w;
        pool_xx += cxx;
        pool_xy += cxy;
        pool_yy += cyy;
    }
    seg_n = 0;
    off_line = 0;
}

void clock_fit_t::new_segment()
{
    close_segment();
}

void clock_fit_t::clear()
{
    seg_n = 0;
    off_line = 0;
    points = 0;
    counted_s = 0;
    pool_w = 0;
    pool_offsets = 0;
    pool_xx = pool_xy = pool_yy = 0;
    jump2 = max_jump_s * max_jump_s;
    slope = scale_;
    variance = -1;
}

SONVIA_AUDIO_BLOCK_CODE void clock_fit_t::forget(long double elapsed)
{
    if (!(elapsed > 0))
        return;
    counted_s += elapsed;
    if (!(memory_s > 0))
        return;
    const long double keep = fade(elapsed * per_memory);
    seg_w *= keep;
    seg_w2 *= keep * keep;
    cxx *= keep;
    cxy *= keep;
    cyy *= keep;
    if (!(pool_w > 0))
        return;
    pool_w *= keep;
    pool_offsets *= keep; // each segment's sum of squared weights over its sum of weights
    pool_xx *= keep;
    pool_xy *= keep;
    pool_yy *= keep;
    if (pool_w < 1)
    {
        // Less than a point's worth left: not worth carrying on down to nothing.
        pool_w = 0;
        pool_offsets = 0;
        pool_xx = pool_xy = pool_yy = 0;
    }
}

SONVIA_AUDIO_BLOCK_CODE clock_fit_t::point_t clock_fit_t::add(long double x, long double y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return point_t::left_out;
    if (seg_n > 0)
    {
        if (x == last_x)
            return point_t::left_out; // the same frames once more tell nothing
        if (x < last_x)
            close_segment();
        else
        {
            // Off the line through the segment's mean point (which the jitter hardly moves) at
            // the rate known so far: a late callback, or a jump once the next ones follow it.
            const long double expected = mean_y + static_cast<long double>(scale_) * (x - seg_x0 - mean_x);
            const long double off = y - seg_y0 - expected;
            if (off * off <= jump2)
                off_line = 0;
            else if (++off_line < c_jump_points)
                return point_t::left_out;
            else
                close_segment();
        }
    }
    const bool starts = seg_n == 0;
    // The device's count since the last point, or across a jump the reference clock's.
    if (points > 0)
        forget(starts ? y - last_y : x - last_x);
    if (starts)
    {
        seg_x0 = x;
        seg_y0 = y;
        seg_w = seg_w2 = 0;
        mean_x = mean_y = 0;
        cxx = cxy = cyy = 0;
    }
    last_x = x;
    last_y = y;
    // Welford's weighted update about the running means: no sum of large squares to cancel.
    const long double rx = x - seg_x0;
    const long double ry = y - seg_y0;
    ++seg_n;
    ++points;
    seg_w += 1;
    seg_w2 += 1;
    seg_per_w = 1 / seg_w;
    const long double dx = rx - mean_x;
    const long double dy = ry - mean_y;
    mean_x += dx * seg_per_w;
    mean_y += dy * seg_per_w;
    cxx += dx * (rx - mean_x);
    cxy += dx * (ry - mean_y);
    cyy += dy * (ry - mean_y);
    update_scale();
    return starts ? point_t::new_line : point_t::on_line;
}

SONVIA_AUDIO_BLOCK_CODE long double clock_fit_t::line_lead(long double x) const
{
    return (seg_y0 - seg_x0) + (mean_y - mean_x) + (slope - 1) * (x - seg_x0 - mean_x);
}

SONVIA_AUDIO_BLOCK_CODE long double clock_fit_t::line_lead_variance(long double x) const
{
    if (!(variance >= 0) || !(seg_w > 0))
        return std::numeric_limits<long double>::infinity();
    const long double from_mean = x - seg_x0 - mean_x;
    // variance * (1 / seg_w + from_mean^2 / fit_sxx), with one division.
    return variance * (fit_sxx + from_mean * from_mean * seg_w) / (seg_w * fit_sxx);
}

SONVIA_AUDIO_BLOCK_CODE void clock_fit_t::update_scale()
{
    const bool open = seg_n >= 2;
    const long double n = pool_w + (open ? seg_w : 0);
    // The residual's expected share of the points' weight that an offset per segment and the
    // slope take: each offset its segment's sum of squared weights over its sum of weights (1
    // for points of full weight, a faded segment's share of a point), the slope at most 1.
    const long double offsets = pool_offsets + (open ? seg_w2 * seg_per_w : 0);
    const long double freedom = n - offsets - 1;
    const long double sxx = pool_xx + (open ? cxx : 0);
    const long double sxy = pool_xy + (open ? cxy : 0);
    const long double syy = pool_yy + (open ? cyy : 0);
    if (n < c_min_points || !(freedom >= 1) || !(sxx > 0))
        return;
    const long double k = sxy / sxx;
    if (!(k > 0) || !std::isfinite(k))
        return;
    const long double residual = std::max<long double>(0, syy - sxy * k);
    variance = residual / freedom;
    fit_sxx = sxx;
    // Eight standard deviations within the bounds, squared as add() compares it.
    jump2 = std::clamp<long double>(64 * variance, c_min_jump_s * c_min_jump_s, max_jump_s * max_jump_s);
    // The error a = 1 / k - 1 has the standard error se_k / k^2, se_k^2 = variance / sxx; the
    // tests below are those on a and its standard error multiplied out and squared, so no
    // root and no further division: a k = 1 - k, and a^2 >= s^2 se_a^2 reads
    // (1 - k)^2 k^2 sxx >= s^2 variance.
    const long double ak = 1 - k;
    if (std::fabs(ak) > c_max_error * k)
    {
        slope = scale_;
        return;
    }
    slope = k;
    const long double significant = memory_s > 0 && counted_s >= memory_s ? 5 : 3;
    const long double k2sxx = k * k * sxx;
    if (ak * ak * k2sxx >= significant * significant * variance)
        scale_ = static_cast<double>(k);
    else if (variance <= c_settled_error * c_settled_error * k2sxx * k * k)
        scale_ = 1.0;
}
