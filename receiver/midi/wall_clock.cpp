#include "receiver/midi/wall_clock.h"

#include <ctime>

#include "common/audio_block_code.h"

long double wall_clock_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long double>(ts.tv_sec) + static_cast<long double>(ts.tv_nsec) / 1e9L;
}

SONVIA_AUDIO_BLOCK_CODE uint64_t wall_clock_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t((unsigned __int128)ts.tv_sec * 1000000000u + uint64_t(ts.tv_nsec)) / 1000u;
}
