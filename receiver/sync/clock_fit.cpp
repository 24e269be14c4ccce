#include "receiver/sync/clock_fit.h"

#include <algorithm>
#include <cmath>

clock_fit_t::clock_fit_t(double max_jump_s_) : max_jump_s(max_jump_s_), jump_s(max_jump_s_) {}

void clock_fit_t::close_segment()
{
    if (seg_n >= 2)
    {
        pool_n += seg_n;
        ++pool_segments;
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
    pool_n = 0;
    pool_segments = 0;
    pool_xx = pool_xy = pool_yy = 0;
    jump_s = max_jump_s;
}

void clock_fit_t::add(long double x, long double y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    if (seg_n > 0)
    {
        if (x == last_x)
            return; // the same frames once more tell nothing
        if (x < last_x)
            close_segment();
        else
        {
            // Off the line through the segment's mean point (which the jitter hardly moves) at
            // the rate known so far: a late callback, or a jump once the next ones follow it.
            const long double expected = mean_y + static_cast<long double>(scale_) * (x - seg_x0 - mean_x);
            if (std::fabs(y - seg_y0 - expected) <= jump_s)
                off_line = 0;
            else if (++off_line < c_jump_points)
                return;
            else
                close_segment();
        }
    }
    if (seg_n == 0)
    {
        seg_x0 = x;
        seg_y0 = y;
        mean_x = mean_y = 0;
        cxx = cxy = cyy = 0;
    }
    last_x = x;
    // Welford's update about the running means: no sum of large squares to cancel.
    const long double rx = x - seg_x0;
    const long double ry = y - seg_y0;
    ++seg_n;
    const long double dx = rx - mean_x;
    const long double dy = ry - mean_y;
    mean_x += dx / static_cast<long double>(seg_n);
    mean_y += dy / static_cast<long double>(seg_n);
    cxx += dx * (rx - mean_x);
    cxy += dx * (ry - mean_y);
    cyy += dy * (ry - mean_y);
    update_scale();
}

void clock_fit_t::update_scale()
{
    const bool open = seg_n >= 2;
    const int64_t n = pool_n + (open ? seg_n : 0);
    const int64_t segments = pool_segments + (open ? 1 : 0);
    const int64_t freedom = n - segments - 1; // one offset per segment and the shared slope
    const long double sxx = pool_xx + (open ? cxx : 0);
    const long double sxy = pool_xy + (open ? cxy : 0);
    const long double syy = pool_yy + (open ? cyy : 0);
    if (n < c_min_points || freedom < 1 || !(sxx > 0))
        return;
    const long double k = sxy / sxx;
    if (!(k > 0) || !std::isfinite(k))
        return;
    const long double residual = std::max<long double>(0, syy - sxy * k);
    const long double variance = residual / static_cast<long double>(freedom);
    const long double se_k = std::sqrt(variance / sxx);
    jump_s = std::clamp<long double>(8 * std::sqrt(variance), c_min_jump_s, max_jump_s);
    // a = 1 / k - 1, and its standard error through the derivative 1 / k^2.
    const double a = static_cast<double>(1 / k - 1);
    const double se_a = static_cast<double>(se_k / (k * k));
    fitted_error_ = a;
    fitted_std_error_ = se_a;
    if (std::fabs(a) > c_max_error)
        return;
    if (std::fabs(a) >= 3 * se_a)
        scale_ = static_cast<double>(k);
    else if (se_a <= c_settled_error)
        scale_ = 1.0;
}
