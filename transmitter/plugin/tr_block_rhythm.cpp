/*
 * Keeps a sliding window of block ends with running block counts, and derives the mean period and
 * the next end from its oldest and newest entries.
 */
#include "transmitter/plugin/tr_block_rhythm.h"

void tr_block_rhythm_t::observe(int64_t end_ns, uint32_t blocks) noexcept
{
    if (blocks == 0)
        return;
    m_blocks += blocks;
    if (m_count > 0)
    {
        const int64_t last = m_end[m_count - 1];
        // Taken before the new end is stored: with a 10 ms period, two blocks ending over 80 ms
        // after the last one restart the window.
        const int64_t period = period_ns();
        // Time going backwards or a long pause: what was learnt no longer holds.
        if (end_ns <= last || (period > 0 && end_ns - last > c_gap_periods * period * int64_t(blocks)))
            m_count = 0;
    }
    if (m_count == c_window + 1)
    {
        for (int i = 1; i <= c_window; ++i)
        {
            m_end[i - 1] = m_end[i];
            m_block[i - 1] = m_block[i];
        }
        --m_count;
    }
    m_end[m_count] = end_ns;
    m_block[m_count] = m_blocks;
    ++m_count;
}

int64_t tr_block_rhythm_t::period_ns() const noexcept
{
    if (m_count < 2)
        return 0;
    // Divides by blocks, not entries, since one observation may cover several.
    const uint64_t blocks = m_block[m_count - 1] - m_block[0];
    return blocks == 0 ? 0 : (m_end[m_count - 1] - m_end[0]) / int64_t(blocks);
}

int64_t tr_block_rhythm_t::next_end_ns() const noexcept
{
    const int64_t period = period_ns();
    return period > 0 ? m_end[m_count - 1] + period : 0;
}
