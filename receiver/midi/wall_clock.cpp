/*
 * Turns one POSIX clock reading into fractional seconds.
 */
#include "receiver/midi/wall_clock.h"

#include <ctime>

long double wall_clock_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 2 s and 500000000 ns give 2.5.
    return static_cast<long double>(ts.tv_sec) + static_cast<long double>(ts.tv_nsec) / 1e9L;
}
