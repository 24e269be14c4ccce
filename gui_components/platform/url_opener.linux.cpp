#include "gui_components/platform/url_opener.h"

#include "common/logger.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spawn.h>
#include <sys/wait.h>

#include <juce_core/juce_core.h>

extern char** environ;

namespace shared
{
namespace
{
std::mutex s_opener_mutex;
url_opener_fn s_opener;

/// Starts xdg-open with one argument, detached from the host: setsid forks it off and ends at
/// once, so the host's only child is reaped here within moments and no thread of the bundle
/// waits for xdg-open (which may wait for the browser as long as it runs, and outlive the
/// bundle).
bool spawn_xdg_open(const std::string& what)
{
    std::string program = "setsid";
    std::string fork_option = "--fork";
    std::string opener = "xdg-open";
    std::string argument = what;
    char* argv[] = {program.data(), fork_option.data(), opener.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "setsid", nullptr, nullptr, argv, environ);
    if (rc != 0)
    {
        lgr_err(lgr_area_ui, "spawn_xdg_open - xdg-open could not be started: %s\n", std::strerror(rc));
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return true;
}
} // namespace

bool is_openable_url(const std::string& url)
{
    for (unsigned char c : url)
        if (c < 0x21 || c == 0x7F)
            return false;
    std::string lower;
    for (size_t i = 0; i < url.size() && i < 8; ++i)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    size_t host_at = 0;
    if (lower.rfind("https://", 0) == 0)
        host_at = 8;
    else if (lower.rfind("http://", 0) == 0)
        host_at = 7;
    else
        return false;
    return host_at < url.size() && url[host_at] != '/' && url[host_at] != '?' && url[host_at] != '#';
}

bool open_url_in_browser(const std::string& url)
{
    if (!is_openable_url(url))
    {
        lgr_dbg(lgr_area_ui, "open_url_in_browser - not an http(s) URL, not opened: %s\n", url.c_str());
        return false;
    }
    url_opener_fn opener;
    {
        std::lock_guard<std::mutex> lock(s_opener_mutex);
        opener = s_opener;
    }
    return opener ? opener(url) : spawn_xdg_open(url);
}

url_opener_fn set_url_opener(url_opener_fn opener)
{
    std::lock_guard<std::mutex> lock(s_opener_mutex);
    std::swap(s_opener, opener);
    return opener;
}

bool is_openable_folder(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    return juce::File(juce::String::fromUTF8(path.c_str())).isDirectory();
}

bool open_folder_in_file_manager(const std::string& path)
{
    if (!is_openable_folder(path))
    {
        lgr_dbg(lgr_area_ui, "open_folder_in_file_manager - not a local folder, not opened: %s\n", path.c_str());
        return false;
    }
    return spawn_xdg_open(path);
}
} // namespace shared
