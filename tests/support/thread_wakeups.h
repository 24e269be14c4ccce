#pragma once
// What the threads of this process have done, read from /proc: for each thread
// its name, its context switches (a thread that sleeps and wakes switches out
// once per wake-up: voluntary ones are its own waits, involuntary ones
// preemption) and its CPU time. Tests and benchmarks compare two readings to
// tell how often, and at what cost, each named thread woke in between, without
// timing anything.
//
// Linux only; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace sonvia::test
{
struct thread_activity_t
{
    std::string name;
    uint64_t voluntary = 0;   ///< voluntary context switches: waits that ended
    uint64_t involuntary = 0; ///< preemptions
    /// Time on a CPU in nanoseconds, as the scheduler counts it (not sampled at the clock
    /// tick: a thread that runs in many short bursts is charged what it really ran).
    uint64_t cpu_ns = 0;
};

/// Every thread of this process now, by thread id.
std::map<pid_t, thread_activity_t> read_thread_activity();

/// Summed by thread name: what the threads of each name did between two readings (threads
/// that ended in between count with what they did before the first reading only).
std::map<std::string, thread_activity_t> activity_by_name(const std::map<pid_t, thread_activity_t>& before,
                                                          const std::map<pid_t, thread_activity_t>& after);

/// Voluntary context switches of the threads named `name` between two readings.
uint64_t wakeups_of(const std::map<pid_t, thread_activity_t>& before, const std::map<pid_t, thread_activity_t>& after,
                    const std::string& name);

/// The process's CPU time (all threads, also those that ended), in nanoseconds, as the
/// scheduler counts it.
uint64_t process_cpu_ns();
} // namespace sonvia::test
