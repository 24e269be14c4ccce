#include "transmitter/plugin/tr_backlog_delay.h"

#include <algorithm>

namespace
{
using us = std::chrono::microseconds;

us positive_us(std::chrono::steady_clock::duration d)
{
    return d.count() > 0 ? std::chrono::duration_cast<us>(d) : us(0);
}
} // namespace

us tr_backlog_delay_t::observe(clock::time_point now, uint64_t handed, std::size_t waiting) noexcept
{
    if (m_count != 0 && handed < m_marks[(m_first + m_count - 1) % c_marks].handed)
        reset();
    mark(now, handed);
    const uint64_t left = waiting < handed ? handed - waiting : 0;
    const us drain = drain_time(now, left, waiting);
    if (waiting == 0)
        return us(0);
    return std::max(age(now, left), drain);
}

void tr_backlog_delay_t::reset() noexcept
{
    m_first = m_count = 0;
    m_left_next = m_left_count = 0;
    m_busy = false;
    m_pace = 0;
}

void tr_backlog_delay_t::mark(clock::time_point now, uint64_t handed) noexcept
{
    if (m_count != 0)
    {
        mark_t& last = m_marks[(m_first + m_count - 1) % c_marks];
        if (handed == last.handed)
            return;
        // Within the spacing the newest mark takes the count: its bytes are dated a little
        // early, never late.
        if (now - last.at < c_spacing)
        {
            last.handed = handed;
            return;
        }
    }
    if (m_count == c_marks)
    {
        m_first = (m_first + 1) % c_marks;
        --m_count;
    }
    m_marks[(m_first + m_count) % c_marks] = {handed, now};
    ++m_count;
}

us tr_backlog_delay_t::age(clock::time_point now, uint64_t oldest) noexcept
{
    // Byte `oldest` (counting from 0) is the first still waiting; a mark whose count does not
    // pass it holds only bytes that have left.
    while (m_count != 0 && m_marks[m_first].handed <= oldest)
    {
        m_first = (m_first + 1) % c_marks;
        --m_count;
    }
    return m_count == 0 ? us(0) : positive_us(now - m_marks[m_first].at);
}

us tr_backlog_delay_t::drain_time(clock::time_point now, uint64_t left, std::size_t waiting) noexcept
{
    const auto step = c_pace_window / 8;
    const left_t* newest = m_left_count ? &m_left[(m_left_next + c_paces - 1) % c_paces] : nullptr;
    if (!newest || now - newest->at >= step || left < newest->left)
    {
        if (newest && left < newest->left)
            m_left_count = 0;
        m_left[m_left_next] = {left, now};
        m_left_next = (m_left_next + 1) % c_paces;
        m_left_count = std::min(m_left_count + 1, c_paces);
    }
    if (waiting == 0)
    {
        m_busy = false;
        return us(0);
    }
    // Only while something waits does the count that left tell the link's pace: before, the
    // link took what it was given.
    if (!m_busy)
    {
        m_busy = true;
        m_busy_since = now;
    }
    // The pace is what left over the last window of the busy spell, over the time it was
    // leaving: steps in which nothing left (a retransmission, a busy moment, a stall) do not
    // count, so a pause leaves the pace as it was. A stall shows in the age, which grows with it.
    uint64_t newer_left = left;
    clock::time_point newer_at = now, oldest_at = now;
    double moved = 0, moving_s = 0;
    for (std::size_t i = 0; i < m_left_count; ++i)
    {
        const left_t& s = m_left[(m_left_next + c_paces - 1 - i) % c_paces];
        if (s.at < m_busy_since || now - s.at > c_pace_window)
            break;
        if (newer_left > s.left)
        {
            moved += double(newer_left - s.left);
            moving_s += std::chrono::duration<double>(newer_at - s.at).count();
        }
        newer_left = s.left;
        newer_at = s.at;
        oldest_at = s.at;
    }
    if (moving_s > 0 && now - oldest_at >= c_pace_window / 2)
        m_pace = moved / moving_s; // bytes a second
    const double pace = m_pace;
    if (!(pace > 0))
        return us(0); // no pace known yet
    return us(int64_t(std::min(double(waiting) / pace, c_longest_s) * 1e6));
}
