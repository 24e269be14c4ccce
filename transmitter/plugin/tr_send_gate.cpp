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
        m_drained = false;
        m_first_dropped = now;
        d.send = false;
        d.first_dropped = true;
        return d;
    }

    // Holding: the pause starts when the last stream sent has left this side.
    if (backlog.bytes > m_options.drained_bytes)
    {
        m_drained = false;
        d.send = false;
        return d;
    }
    if (!m_drained)
    {
        m_drained = true;
        m_drained_at = now;
    }
    const auto pause = latency_us + backlog.link_queue + m_options.resume_margin;
    if (now - m_drained_at < pause || now - m_first_dropped < latency_us)
    {
        d.send = false;
        return d;
    }
    m_holding = false;
    d.resumed = true;
    return d;
}
