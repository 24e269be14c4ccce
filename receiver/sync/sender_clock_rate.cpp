#include "receiver/sync/sender_clock_rate.h"

namespace
{
long double wall_seconds(int64_t sec, int64_t nsec)
{
    return static_cast<long double>(sec) + static_cast<long double>(nsec) / 1e9L;
}
} // namespace

void sender_clock_rate_t::add_clock(const std::string& daw, int64_t smp, int64_t sec, int64_t nsec, double rate)
{
    if (!(rate > 0))
        return;
    if (daw != measured_daw || rate != measured_rate)
    {
        // Another sender's device, or the same at another rate: what was measured is not its.
        recent.clear();
        whole.clear();
        measured_daw = daw;
        measured_rate = rate;
        reset_placed = false;
    }
    const long double x = static_cast<long double>(smp) / rate;
    const long double y = wall_seconds(sec, nsec);
    recent.add(x, y);
    whole.add(x, y);
}

void sender_clock_rate_t::counter_may_jump()
{
    recent.new_segment();
    whole.new_segment();
}

void sender_clock_rate_t::midi_reset_point(const std::string& daw, int64_t sec, int64_t nsec)
{
    reset_daw = daw;
    reset_wall_s = wall_seconds(sec, nsec);
    // One from before the first clock measured (sent again to a receiver that joined late)
    // lies where nothing was measured.
    reset_placed = daw == measured_daw && recent.started() && reset_wall_s >= recent.first_reference();
    if (!reset_placed)
        return;
    // Near the last clock: the wall time between, counted at the rate now.
    reset_position = recent.position() + (reset_wall_s - recent.last_reference()) / recent.scale();
    reset_lead = recent.lead_at(reset_position);
}

long double sender_clock_rate_t::real_seconds(const std::string& daw, long double time) const
{
    if (daw.empty() || daw != measured_daw)
        return time;
    if (!recent.started() || daw != reset_daw)
        return time * static_cast<long double>(whole.scale());
    long double position = reset_position;
    long double lead = reset_lead;
    if (!reset_placed)
    {
        // Before the first clock measured: counted at the whole fit's rate up to it.
        const long double scale = whole.scale();
        position = -(recent.first_reference() - reset_wall_s) / scale;
        lead = (scale - 1) * position;
    }
    return time + recent.lead_at(position + time) - lead;
}
