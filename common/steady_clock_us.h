#pragma once
// steady_clock_us: the system's monotonic clock (the one std::chrono::steady_clock
// reads) in whole microseconds. It calls the system directly, without the library's
// wrapper, because an audio block reads it once and passes the value to everything
// in the block that needs the time: every clock read costs a few hundred cycles when
// the block starts with cold caches.

#include <cstdint>
#include <ctime>

inline uint64_t steady_clock_us() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}
