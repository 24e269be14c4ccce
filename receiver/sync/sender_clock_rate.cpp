#include "receiver/sync/sender_clock_rate.h"

void sender_clock_rate_t::add_clock(const std::string& daw, int64_t smp, int64_t sec, int64_t nsec, double rate)
{
    if (!(rate > 0))
        return;
    if (daw != measured_daw || rate != measured_rate)
    {
        // Another sender's device, or the same at another rate: what was measured is not its.
        fit.clear();
        measured_daw = daw;
        measured_rate = rate;
    }
    fit.add(static_cast<long double>(smp) / rate,
            static_cast<long double>(sec) + static_cast<long double>(nsec) / 1e9L);
}

long double sender_clock_rate_t::real_seconds(const std::string& daw, long double time) const
{
    if (daw.empty() || daw != measured_daw)
        return time;
    return time * static_cast<long double>(fit.scale());
}
