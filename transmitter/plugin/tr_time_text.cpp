/*
 * Clamps the position to zero or above, formats it into the caller's buffer through one of two
 * snprintf forms, and turns snprintf's result into the length really stored.
 */
#include "transmitter/plugin/tr_time_text.h"

#include "common/timecode.h"

#include <cmath>
#include <algorithm>
#include <cstdio>

size_t tr_time_text(double seconds, const std::optional<shared::timecode_frame_rate_t>& rate, char* out,
                    size_t out_size)
{
    if (out_size == 0)
        return 0;
    // Neither form has a sign: a count-in, before the project's start, shows zero.
    if (!std::isfinite(seconds) || seconds < 0.0)
        seconds = 0.0;

    int n = 0;
    if (!rate)
    {
        // The cast drops the fraction: 3725.9 becomes 3725, shown as 01:02:05.
        const auto whole = static_cast<long long>(seconds);
        n = std::snprintf(out, out_size, "%02lld:%02lld:%02lld", whole / 3600, whole % 3600 / 60, whole % 60);
    }
    else
    {
        const auto tc = shared::timecode_from_loc(seconds, *rate);
        const char* fmt = tc.separator == '.' ? "%02d:%02d:%02d%c%03d" : "%02d:%02d:%02d%c%02d";
        n = std::snprintf(out, out_size, fmt, int(tc.hours), int(tc.minutes), int(tc.seconds), tc.separator,
                          int(tc.frames));
    }
    if (n < 0)
    {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the uncut length: 8 characters for a 6-byte buffer give 5 here.
    return std::min(static_cast<size_t>(n), out_size - 1);
}
