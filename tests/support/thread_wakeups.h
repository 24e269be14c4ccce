#pragma once
// How often the threads of this process gave up the CPU of their own accord: the
// "voluntary_ctxt_switches" of every /proc/self/task/<tid>/status, summed by thread name. A
// thread that sleeps in a loop or waits with a timeout counts one switch per wake-up; a thread
// that waits on an event until work comes counts none while nothing happens. Counts, not times:
// take two snapshots around an idle period and compare them with wakeups_between.

#include <cstdint>
#include <map>
#include <string>

// Thread name (as the kernel holds it: at most 15 characters) -> voluntary context switches of
// all live threads of that name in this process.
using thread_wakeups_t = std::map<std::string, uint64_t>;

thread_wakeups_t thread_wakeups();

// What each name in `after` gained over `before` (a name only in `after` counts from 0; a
// count that fell, because a thread of that name ended, counts as 0).
thread_wakeups_t wakeups_between(const thread_wakeups_t& before, const thread_wakeups_t& after);
