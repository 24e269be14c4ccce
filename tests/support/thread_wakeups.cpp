#include "tests/support/thread_wakeups.h"

#include <filesystem>
#include <fstream>

namespace
{

// One task's name and voluntary switches; false when it ended while being read.
bool read_task(const std::filesystem::path& status, std::string& name, uint64_t& switches)
{
    std::ifstream in(status);
    if (!in)
        return false;
    bool have_name = false, have_switches = false;
    std::string line;
    while (std::getline(in, line))
    {
        static const std::string c_name = "Name:\t";
        static const std::string c_switches = "voluntary_ctxt_switches:";
        if (line.compare(0, c_name.size(), c_name) == 0)
        {
            name = line.substr(c_name.size());
            have_name = true;
        }
        else if (line.compare(0, c_switches.size(), c_switches) == 0)
        {
            switches = std::stoull(line.substr(c_switches.size()));
            have_switches = true;
        }
    }
    return have_name && have_switches;
}

} // namespace

thread_wakeups_t thread_wakeups()
{
    thread_wakeups_t out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    {
        std::string name;
        uint64_t switches = 0;
        if (read_task(task.path() / "status", name, switches))
            out[name] += switches;
    }
    return out;
}

thread_wakeups_t wakeups_between(const thread_wakeups_t& before, const thread_wakeups_t& after)
{
    thread_wakeups_t out;
    for (const auto& [name, count] : after)
    {
        const auto it = before.find(name);
        const uint64_t was = it == before.end() ? 0 : it->second;
        out[name] = count > was ? count - was : 0;
    }
    return out;
}
