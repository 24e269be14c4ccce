#include "transmitter/plugin/tr_send_gate.h"

#include <algorithm>
#include <cmath>

namespace
{
// A latency the session cannot have (not a number, 0, hours) is taken at the nearest one it can.
constexpr double c_min_latency_s = 0.05;
constexpr double c_max_latency_s = 10.0;

std::chrono::microseconds seconds_to_us(double s)
{
    return std::chrono::microseconds(int64_t(s * 1e6));
}
} // namespace

tr_send_gate_t::decision_t tr_send_gate_t::decide(clock::time_point now, const backlog_t& backlog,
                                                  double latency_s) noexcept
{
    const double latency = std::isfinite(latency_s) ? std::clamp(latency_s, c_min_latency_s, c_max_latency_s) : 0.5;
    const auto latency_us = seconds_to_us(latency);
    decision_t d;

    if (!m_holding)
    {
        const bool over_ceiling = backlog.bytes > m_options.ceiling_bytes;
        const bool late = backlog.bytes > m_options.floor_bytes && !backlog.window_growing &&
                          backlog.delay + backlog.link_queue >= seconds_to_us(latency * m_options.delay_share);
        if (!over_ceiling && !late)
            return d;
        m_holding = true;
        m_sent = m_delivered = false;
        m_first_dropped = now;
        d.send = false;
        d.first_dropped = true;
        return d;
    }

    // Holding: the pause starts when the last stream sent has reached the relay.
    if (backlog.bytes > m_options.drained_bytes)
    {
        m_sent = m_delivered = false;
        d.send = false;
        return d;
    }
    // A connection that counts what its socket took marks the count once nothing waits, so the
    // mark covers all the stream sent; elsewhere the little that waits is left to go. A count
    // lower than the mark is a new connection's: nothing more of the old one comes.
    const bool counted = backlog.taken != 0;
    if (!m_sent || backlog.taken < m_taken_mark)
    {
        if (counted && backlog.bytes != 0)
        {
            d.send = false;
            return d;
        }
        m_sent = true;
        m_taken_mark = backlog.taken;
    }
    if (!m_delivered)
    {
        if (backlog.acked < m_taken_mark)
        {
            d.send = false;
            return d;
        }
        m_delivered = true;
        m_delivered_at = now;
    }
    // Counted from an acknowledgement, the relay's silence holds a round trip more than the
    // pause; counted from a drain, it lacks what the link's queue still holds.
    const auto travel = counted ? -backlog.least_round_trip : backlog.link_queue;
    const auto pause = std::max(latency_us + m_options.resume_margin + travel, std::chrono::microseconds(0));
    if (now - m_delivered_at < pause || now - m_first_dropped < latency_us)
    {
        d.send = false;
        return d;
    }
    m_holding = false;
    d.resumed = true;
    return d;
}
