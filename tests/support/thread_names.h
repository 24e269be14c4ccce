#pragma once
// The names of this process's threads, read from /proc: how tests and benchmarks tell which
// of the bundle's threads are running, or are left after an instance or a module has gone.
//
// Linux only; any thread.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonvia::test
{
/// The names of this process's threads, the main thread first.
inline std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

/// How many threads of this process carry the name `wanted`.
inline int threads_named(const std::string& wanted)
{
    const auto names = thread_names();
    return int(std::count(names.begin(), names.end(), wanted));
}

inline bool thread_named(const std::string& wanted)
{
    return threads_named(wanted) > 0;
}
} // namespace sonvia::test
