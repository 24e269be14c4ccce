#pragma once
// A simulated audio device's error over a session, in ppm: a base error, and from a moment on
// a step, a ramp and a sinusoidal swing with a period of an hour, as a device switched at
// either end or a machine warming up gives.

#include <cmath>

struct rate_change_t
{
    double at_s = -1; ///< when the change starts (none below 0)
    double step_ppm = 0;
    double ramp_ppm_per_hour = 0;
    double swing_ppm = 0; ///< amplitude of the swing
};

/// The device's error at `t` seconds into the session.
inline double device_ppm(double base_ppm, const rate_change_t& change, double t)
{
    if (change.at_s < 0 || t < change.at_s)
        return base_ppm;
    const double since_h = (t - change.at_s) / 3600;
    return base_ppm + change.step_ppm + change.ramp_ppm_per_hour * since_h +
           change.swing_ppm * std::sin(2 * M_PI * since_h);
}
