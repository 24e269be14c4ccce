#include "common/logger.h"

#include "common/config.h"

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include <pthread.h>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Readers write lines, the writer swaps the targets. Writer-preferring: with
// glibc's default rwlock a steady stream of lines from busy threads would keep
// a new instance's start-up waiting forever. Never taken recursively.
class swap_lock_t
{
public:
    swap_lock_t()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    swap_lock_t(const swap_lock_t&) = delete;
    swap_lock_t& operator=(const swap_lock_t&) = delete;
    void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
    void unlock_shared() { pthread_rwlock_unlock(&m_lock); }
    void lock() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

// Process-wide state of this bundle's logger. Leaked on purpose so that lines
// written while statics are destroyed at exit still find it.
struct lgr_state_t
{
    swap_lock_t swap_mx; // shared: a line is written; exclusive: targets swap
    FILE* s_lgr = nullptr;
    FILE* s_lgr2 = nullptr;
    std::atomic<uint32_t> mask{0xffffffff};
    std::atomic<int32_t> lod{lgr_lod_dbg};
};

lgr_state_t& state()
{
    static lgr_state_t* s = new lgr_state_t();
    return *s;
}

constexpr size_t c_line_buffer_size = 1024;

unsigned long long now_ms()
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<unsigned long long>(us / 1000);
}

bool passes_filter(const lgr_state_t& s, uint32_t area, int32_t lod)
{
    return (area & s.mask.load(std::memory_order_relaxed)) != 0 && lod <= s.lod.load(std::memory_order_relaxed);
}

void flush_targets(lgr_state_t& s)
{
    if (s.s_lgr)
        fflush(s.s_lgr);
    if (s.s_lgr2)
        fflush(s.s_lgr2);
}

void lgr_str_o(uint32_t area, int32_t lod, const char* text)
{
    auto& s = state();
    std::shared_lock<swap_lock_t> lock(s.swap_mx);
    if (s.s_lgr)
        fprintf(s.s_lgr, "%04x %s %016llu: %s\n", area, lgr_lod_name(lod), now_ms(), text);
    if (lod <= lgr_lod_err)
        flush_targets(s);
}

bool is_std_stream(FILE* f)
{
    return f == stderr || f == stdout;
}

void close_target(FILE*& f)
{
    if (f && !is_std_stream(f))
        fclose(f);
    f = nullptr;
}

FILE* open_target(const std::string& path)
{
    if (path.empty())
        return nullptr;
    if (path == "stderr")
        return stderr;
    if (path == "stdout")
        return stdout;
    // Log lines name sessions, hosts and users: the file is the user's alone, and a link planted
    // at its name is not followed. Close on exec, so processes we spawn (xdg-open) do not
    // inherit the log.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd, 0600); // a file an earlier version left open to others
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// A file that did not exist before: never one another instance or process
// writes. Null with errno set when it exists or cannot be created. Private to
// the user like every log file; O_EXCL never follows a link at the name.
FILE* create_new_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f)
        ::close(fd);
    return f;
}

// Replaces the targets (closing the previous ones, never stderr/stdout) and
// sets the filter; the new targets are opened before, outside the lock.
void install_targets(FILE* target, FILE* target2, const lgr_init_t& init)
{
    auto& s = state();
    {
        std::unique_lock<swap_lock_t> lock(s.swap_mx);
        close_target(s.s_lgr);
        close_target(s.s_lgr2);
        s.s_lgr = target;
        s.s_lgr2 = target2;
        s.mask.store(init.area);
        s.lod.store(init.lod);
    }
    if (init.log_startup_line)
        lgr(lgr_area_all, lgr_lod_dth, "Logger created: area: %x, lod: %s, time: %llu", init.area,
            lgr_lod_name(init.lod), now_ms());
}

// The log file goes with the bundle: when a host unloads the bundle (or the
// process ends) the file is closed, so a host that unloads and loads the bundle
// again and again does not collect open files. Lines written after this are
// dropped.
struct lgr_unload_closer_t
{
    ~lgr_unload_closer_t()
    {
        auto& s = state();
        std::unique_lock<swap_lock_t> lock(s.swap_mx);
        flush_targets(s);
        close_target(s.s_lgr);
        close_target(s.s_lgr2);
    }
} s_unload_closer;
} // namespace

void lgr_ov(uint32_t area, int32_t lod, const char* format, va_list args)
{
    if (!passes_filter(state(), area, lod))
        return;

    char buf[c_line_buffer_size];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof buf, format, args);
    if (n < 0)
    {
        va_end(copy);
        return;
    }
    // 1023 characters or more would not fit with room to spare: format again
    // into an exact heap buffer so that texts are never cut.
    if (static_cast<size_t>(n) >= c_line_buffer_size - 1)
    {
        std::vector<char> big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, copy);
        va_end(copy);
        lgr_str_o(area, lod, big.data());
        return;
    }
    va_end(copy);
    lgr_str_o(area, lod, buf);
}

#define SONVIA_LGR_FORWARD(area, lod, format)                                                                          \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    lgr_ov(area, lod, format, args);                                                                                   \
    va_end(args)

void lgr_err(uint32_t area, const char* format, ...)
{
    SONVIA_LGR_FORWARD(area, lgr_lod_err, format);
}
void lgr_msg(uint32_t area, const char* format, ...)
{
    SONVIA_LGR_FORWARD(area, lgr_lod_msg, format);
}
void lgr_dbg(uint32_t area, const char* format, ...)
{
    SONVIA_LGR_FORWARD(area, lgr_lod_dbg, format);
}
void lgr(uint32_t area, int32_t lod, const char* format, ...)
{
    SONVIA_LGR_FORWARD(area, lod, format);
}

bool lgr_enabled(uint32_t area, int32_t lod)
{
    return passes_filter(state(), area, lod);
}

const char* lgr_lod_name(int32_t lod)
{
    switch (lod)
    {
    case lgr_lod_no:
        return "no";
    case lgr_lod_dth:
        return "dth";
    case lgr_lod_err:
        return "err";
    case lgr_lod_msg:
        return "msg";
    case lgr_lod_dbg:
        return "dbg";
    default:
        return "";
    }
}

const std::map<std::string, uint32_t>& get_logger_area_string()
{
    static const std::map<std::string, uint32_t> c_lgr_areas_strs = {
        {"info", lgr_area_info},
        {"curl", lgr_area_curl},
        {"websocket", lgr_area_websocket},
        {"audio", lgr_area_audio},
        {"ui", lgr_area_ui},
        {"posix", lgr_area_posix},
        {"exception", lgr_area_exception},
        {"fcgi", lgr_area_fcgi},
        {"coord", lgr_area_coord},
        {"server", lgr_area_server},
        {"broadcaster", lgr_area_broadcaster},
        {"balancer", lgr_area_balancer},
        {"geoip", lgr_area_geoip},
        {"fs", lgr_area_fs},
        {"db", lgr_area_db},
        {"chat", lgr_area_chat},
        {"br_console", lgr_area_br_console},
        {"br_js_error", lgr_area_br_js_error},
        {"global_event", lgr_area_global_event},
        {"midi", lgr_area_midi},
        {"sync", lgr_area_sync},
        {"user_auth", lgr_area_user_auth},
        {"api_auth", lgr_area_api_auth},
        {"rpc", lgr_area_rpc},
        {"win_service", lgr_area_win_service},
        {"talkback", lgr_area_talkback},
        {"video", lgr_area_video},
        {"udp", lgr_area_udp},
        {"all", lgr_area_all},
        {"av", lgr_area_av},
    };
    return c_lgr_areas_strs;
}

void lgr_flush()
{
    auto& s = state();
    std::shared_lock<swap_lock_t> lock(s.swap_mx);
    flush_targets(s);
}

void lgr_init(const lgr_init_t& init)
{
    install_targets(open_target(init.file_path), open_target(init.file_path2), init);
}

std::string lgr_log_file_name(const std::string& prefix, int year, int month, int day, uint64_t n)
{
    std::string name = prefix + "-" + std::to_string(year) + std::to_string(month) + std::to_string(day);
    if (n > 0)
        name += "-" + std::to_string(n);
    return name + ".txt";
}

std::string lgr_log_file_path(const config_t& cfg, const std::string& prefix, std::atomic<uint64_t>& s_plugin_instance)
{
    if (!cfg.lgr_file.empty())
        return cfg.lgr_file;
    uint64_t n = s_plugin_instance.fetch_add(1);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return cfg.lgr_file_folder + lgr_log_file_name(prefix, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, n);
}

void lgr_clean_files_older_than(const std::string& folder, const std::string& prefix, int64_t limit_time)
{
    static const char* const c_fn = "clean_files_older_than";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
    {
        fprintf(stderr, "Error: in: %s cannot open dir: %s errno: %d", c_fn, folder.c_str(), errno);
        return;
    }
    const std::regex pattern(prefix + ".*", std::regex::ECMAScript);
    std::vector<std::string> old_files;
    while (dirent* entry = readdir(dir))
    {
        const bool maybe_file = entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        if (!maybe_file || !std::regex_match(entry->d_name, pattern))
            continue;
        std::string path = folder + entry->d_name;
        struct stat st
        {
        };
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (entry->d_type == DT_UNKNOWN && !S_ISREG(st.st_mode))
            continue;
        if (static_cast<int64_t>(st.st_mtime) < limit_time)
            old_files.push_back(std::move(path));
    }
    closedir(dir);
    for (const auto& path : old_files)
        if (unlink(path.c_str()) != 0)
            fprintf(stderr, "Error: in: %s cannot delete file: %s errno: %d", c_fn, path.c_str(), errno);
}

namespace
{
std::string open_instance_target(const config_t& cfg, const std::string& prefix,
                                 std::atomic<uint64_t>& s_plugin_instance)
{
    lgr_init_t init;
    init.lod = cfg.lgr_lod;
    init.area = cfg.lgr_area;
    if (!cfg.lgr_file.empty())
    {
        init.file_path = cfg.lgr_file;
        lgr_init(init);
        return init.file_path;
    }

    std::string path = lgr_log_file_path(cfg, prefix, s_plugin_instance);
    if (!cfg.lgr_file_folder.empty())
        lgr_clean_files_older_than(cfg.lgr_file_folder, prefix,
                                   static_cast<int64_t>(std::time(nullptr)) - c_lgr_max_file_age_s);
    // A generated name may already be taken: by the other transmitter bundle
    // of this host (its own counter gives the same names), by another host
    // process, or by an earlier run today. Such a file is never truncated; the
    // next number is tried instead.
    FILE* target = create_new_file(path);
    for (int tries = 1; !target && errno == EEXIST && tries < c_lgr_max_name_tries; ++tries)
    {
        path = lgr_log_file_path(cfg, prefix, s_plugin_instance);
        target = create_new_file(path);
    }
    install_targets(target, nullptr, init);
    return path;
}
} // namespace

std::string lgr_start_instance(const config_t& cfg, const std::string& prefix, std::atomic<uint64_t>& s_plugin_instance)
{
    std::string path = open_instance_target(cfg, prefix, s_plugin_instance);
    // A broken "config.json" was found before there was a log to tell.
    if (!cfg.read_error.empty())
        lgr_err(lgr_area_info, "%s\n", cfg.read_error.c_str());
    return path;
}
