#include "receiver/sync/clock_lead.h"

#include "common/audio_block_code.h"

#include <algorithm>

clock_lead_t::clock_lead_t(double max_jump_s, double memory_s, across_jump_t across_)
    : fit(max_jump_s, memory_s), tie_after_s(memory_s), across(across_)
{
}

void clock_lead_t::clear()
{
    fit.clear();
    restart_positions();
}

void clock_lead_t::restart()
{
    fit.new_segment();
    restart_positions();
}

void clock_lead_t::restart_positions()
{
    started_ = false;
    position_ = 0;
    lead = 0;
}

SONVIA_AUDIO_BLOCK_CODE void clock_lead_t::add(long double x, long double y)
{
    const clock_fit_t::point_t point = fit.add(x, y);
    if (point == clock_fit_t::point_t::left_out)
        return;
    const long double scale = fit.scale();
    if (!started_ || point == clock_fit_t::point_t::new_line)
    {
        if (!started_)
        {
            started_ = true;
            first_y = y;
        }
        else
        {
            // A clock that moved back jumped; of two that moved forward, the one that moved
            // further did. Both back: no time between is known.
            const long double counted = x - last_x;
            const long double referenced = (y - last_y) / scale;
            long double between = counted;
            if (across == across_jump_t::shorter && (counted < 0 || (referenced >= 0 && referenced < counted)))
                between = referenced;
            between = std::max<long double>(0, between);
            position_ += between;
            lead += (scale - 1) * between;
        }
        seg_x0 = x;
        seg_lead0 = lead;
        tie_kept = false;
    }
    else
    {
        position_ += x - last_x;
        if (!tie_kept)
        {
            // The line's span is still short enough to hold one rate: the lead moves at its
            // slope from the segment's start.
            tie = seg_lead0 - fit.line_lead(seg_x0);
            tie_variance = fit.line_lead_variance(seg_x0);
            tie_kept = x - seg_x0 >= tie_after_s;
        }
        // Where the fit finds no error the lead holds, unless the line has moved beyond its
        // doubt (its own and its tie's) from it: an error too small to tell from the slope
        // still adds up. Compared squared: no root per point.
        const long double line = fit.line_lead(x) + tie;
        const long double off = line - lead;
        if (scale != 1 || off * off > c_doubts * c_doubts * (fit.line_lead_variance(x) + tie_variance))
            lead = line;
    }
    last_x = x;
    last_y = y;
}
