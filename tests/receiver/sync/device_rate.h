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

/// A session whose device's rate changes hours in: the same sessions for every clock the
/// receiver follows (the sender's, for notes; the host's, for the time code).
struct rate_change_case_t
{
    const char* name;
    double ppm;     ///< the device's error at the start
    double seconds; ///< the session's length
    rate_change_t change;
};

inline constexpr rate_change_case_t c_rate_change_cases[] = {
    {"0 ppm, +20 ppm step after 2 h", 0, 3 * 3600, {2 * 3600, 20}},
    {"0 ppm, -20 ppm step after 2 h", 0, 3 * 3600, {2 * 3600, -20}},
    {"-40 ppm, +80 ppm step after 2 h", -40, 3 * 3600, {2 * 3600, 80}},
    {"+40 ppm, -80 ppm step after 2 h", 40, 3 * 3600, {2 * 3600, -80}},
    {"-50 ppm, +100 ppm step after 2 h", -50, 3 * 3600, {2 * 3600, 100}},
    {"0 ppm, -100 ppm step after 2 h", 0, 3 * 3600, {2 * 3600, -100}},
    {"-50 ppm, ramp of 50 ppm/h for 2 h after 1 h", -50, 3 * 3600, {3600, 0, 50}},
    {"+20 ppm, swing of 30 ppm over an hour from 1 h", 20, 3 * 3600, {3600, 0, 0, 30}},
};
