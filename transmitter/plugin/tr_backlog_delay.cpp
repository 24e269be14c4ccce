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
    // The newest sample at least a window old, else the oldest one of the busy spell if it spans
    // half a window.
    const left_t* from = nullptr;
    for (std::size_t i = 0; i < m_left_count; ++i)
    {
        const left_t& s = m_left[(m_left_next + c_paces - 1 - i) % c_paces];
        if (s.at < m_busy_since)
            break;
        from = &s;
        if (now - s.at >= c_pace_window)
            break;
    }
    if (!from || now - from->at < c_pace_window / 2)
        return us(0); // too young a spell to tell a pace
    const double seconds = std::chrono::duration<double>(now - from->at).count();
    const double pace = double(left - from->left) / seconds; // bytes a second
    if (pace <= 0)
        return c_stalled;
    return std::min<us>(us(int64_t(double(waiting) / pace * 1e6)), c_stalled);
}
