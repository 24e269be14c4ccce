#pragma once
// Files that a reader of settings must survive: a FIFO (opening it for reading waits for a
// writer), an endless device and a file far larger than any settings file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

enum class hostile_file_e
{
    fifo,
    endless_device,
    oversized, ///< 2 MiB of valid JSON
};

inline const char* hostile_file_name(hostile_file_e kind)
{
    switch (kind)
    {
    case hostile_file_e::fifo:
        return "a FIFO";
    case hostile_file_e::endless_device:
        return "a link to /dev/zero";
    case hostile_file_e::oversized:
        return "a 2 MiB file";
    }
    return "?";
}

/// Replaces whatever is at `path` with a hostile file of that kind.
inline void make_hostile_file(const std::string& path, hostile_file_e kind)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    switch (kind)
    {
    case hostile_file_e::fifo:
        ::mkfifo(path.c_str(), 0600);
        break;
    case hostile_file_e::endless_device:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case hostile_file_e::oversized:
        std::ofstream(path, std::ios::binary) << R"({"session_list":[],"hostname":"big.example","padding":")"
                                              << std::string(2 * 1024 * 1024, 'p') << "\"}";
        break;
    }
}

/// Runs `read` on its own thread and says whether it returned within `timeout`. A reader
/// still waiting on a FIFO at `path` is then released (a writer opens and closes it), so the
/// thread always ends before this returns.
inline bool returns_within(const std::function<void()>& read, const std::string& path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    std::packaged_task<void()> task(read);
    std::future<void> done = task.get_future();
    std::thread reader(std::move(task));
    const bool in_time = done.wait_for(timeout) == std::future_status::ready;
    if (!in_time)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    done.get(); // rethrows what the reader threw
    return in_time;
}
