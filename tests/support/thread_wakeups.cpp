/*
 * Takes snapshots of per-thread counters from /proc/self/task and turns two of them into
 * differences. read_thread_activity() keys a snapshot by thread id, activity_by_name() subtracts
 * matching entries and adds them up per name, and wakeups_of() picks one figure from that. Nothing
 * is kept here between calls: the caller holds both snapshots and passes the earlier one first.
 */
#include "tests/support/thread_wakeups.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace sonvia::test
{
namespace
{
std::string first_line(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}
} // namespace

std::map<pid_t, thread_activity_t> read_thread_activity()
{
    std::map<pid_t, thread_activity_t> out;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty map instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    {
        const pid_t tid = pid_t(std::strtol(task.path().filename().c_str(), nullptr, 10));
        thread_activity_t a;
        a.name = first_line(task.path() / "comm");
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
        {
            // rfind at position 0 tests for a prefix. 24 and 27 are the label lengths with the
            // colon, and strtoull skips the blank that follows.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                a.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                a.involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
        }
        // The first number in schedstat is the time on a CPU; parsing stops at the space after it.
        a.cpu_ns = std::strtoull(first_line(task.path() / "schedstat").c_str(), nullptr, 10);
        // A thread that ends while it is being read can leave an empty name, and is dropped.
        if (!a.name.empty())
            out[tid] = a;
    }
    return out;
}

std::map<std::string, thread_activity_t> activity_by_name(const std::map<pid_t, thread_activity_t>& before,
                                                          const std::map<pid_t, thread_activity_t>& after)
{
    std::map<std::string, thread_activity_t> out;
    for (const auto& [tid, now] : after)
    {
        thread_activity_t then;
        // A new thread, or an id reused under another name, is counted from zero. A count going
        // from 100 to 130 adds 30; a new thread at 7 adds 7.
        if (const auto it = before.find(tid); it != before.end() && it->second.name == now.name)
            then = it->second;
        thread_activity_t& sum = out[now.name];
        sum.name = now.name;
        sum.voluntary += now.voluntary - then.voluntary;
        sum.involuntary += now.involuntary - then.involuntary;
        sum.cpu_ns += now.cpu_ns - then.cpu_ns;
    }
    return out;
}

uint64_t wakeups_of(const std::map<pid_t, thread_activity_t>& before, const std::map<pid_t, thread_activity_t>& after,
                    const std::string& name)
{
    const auto by_name = activity_by_name(before, after);
    const auto it = by_name.find(name);
    return it == by_name.end() ? 0 : it->second.voluntary;
}

uint64_t process_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}
} // namespace sonvia::test
