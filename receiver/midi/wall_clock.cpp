#include "receiver/midi/wall_clock.h"

#include <ctime>

long double wall_clock_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long double>(ts.tv_sec) + static_cast<long double>(ts.tv_nsec) / 1e9L;
}

uint64_t wall_clock_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t((unsigned __int128)ts.tv_sec * 1000000000u + uint64_t(ts.tv_nsec)) / 1000u;
}
