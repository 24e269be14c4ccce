#pragma once
// The wall clock the MIDI and time-code timing runs on: the system real-time clock as
// seconds + nanoseconds / 1e9 in extended precision. Sender and receiver schedule MIDI
// against each other's wall clocks, so this is deliberately not a steady clock; waits are
// still measured on the steady clock. Tests inject their own clock.

#include <cstdint>
#include <functional>

using wall_clock_t = std::function<long double()>;

/// The system real-time clock now, in seconds.
long double wall_clock_now();
