/*
 * Turns seconds into time code fields and prints them. For drop frame, timecode_from_loc first
 * adds the skipped frame numbers as extra time; non_drop then splits the time into fields for both
 * kinds of rate.
 */
#include "common/timecode.h"

#include <cmath>
#include <cstdio>
#include <cstdint>

namespace shared
{
namespace
{
// Integer part of x truncated towards zero, reduced to its low bits; values
// beyond 64 bits (absurd times) give 0 instead of undefined behaviour.
int64_t trunc64(double x)
{
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
        return 0;
    return static_cast<int64_t>(x);
}

timecode_t non_drop(double s, const timecode_frame_rate_t& rate)
{
    timecode_t tc;
    double t = rate.pull_down ? s / 1.001 : s;
    // Keeps the hours at 0 to 23, so they fit their byte.
    t = std::fmod(t, 86400.0);

    const int64_t h = trunc64(t / 3600.0);
    tc.hours = static_cast<uint8_t>(h);
    t -= static_cast<double>(tc.hours) * 3600.0;
    const int64_t m = trunc64(t / 60.0);
    tc.minutes = static_cast<uint8_t>(m);
    t -= static_cast<double>(tc.minutes) * 60.0;
    tc.seconds = static_cast<uint8_t>(trunc64(t));
    t -= static_cast<double>(tc.seconds);

    const double f = t * rate.rate;
    // The constant is the largest double below 0.5. Adding 0.5 to that same value would give 1.0
    // and round it up.
    tc.frames = static_cast<uint16_t>(trunc64(f + std::copysign(0.49999999999999994, f)));
    tc.separator = rate.rate == 1000.0 ? '.' : ':';
    return tc;
}
} // namespace

timecode_t timecode_from_loc(double seconds, const timecode_frame_rate_t& rate)
{
    // Written as a negation so that NaN, which fails every comparison, also becomes zero.
    if (!(seconds > 0.0))
        seconds = 0.0;
    if (!rate.drop_frame)
        return non_drop(seconds, rate);

    // At rate 30 without pull-down, 61 s has 1 minute and 2 dropped numbers, so it becomes 61 +
    // 2/30 s and reads 00:01:01:02. At 600 s, 10 minutes give 2 * (10 - 1) = 18.
    const int64_t minutes = trunc64(seconds / 60.0);
    const int64_t dropped = 2 * (minutes - minutes / 10);
    const double shifted =
        seconds + static_cast<double>(trunc64(rate.rate / 30.0 * static_cast<double>(dropped))) / 30.0;
    timecode_t tc = non_drop(shifted, rate);
    // With pull-down at rate 30, 60 s is shifted to about 60.067 s and slowed to 60.007 s, which
    // lands on frame 0; the OR makes it 2.
    if (tc.seconds == 0 && tc.frames <= 1 && tc.minutes % 10 != 0)
        tc.frames |= 2;
    return tc;
}

std::string timecode_print(const timecode_t& tc)
{
    char text[32];
    const char* format = tc.separator == '.' ? "%02d:%02d:%02d%c%03d" : "%02d:%02d:%02d%c%02d";
    std::snprintf(text, sizeof text, format, int(tc.hours), int(tc.minutes), int(tc.seconds), tc.separator,
                  int(tc.frames));
    return text;
}
} // namespace shared
