#include "common/settings_file_update.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logger.h"
#include "common/private_file.h"
#include "common/settings_file_guard.h"

namespace
{
std::mutex s_update_mx;

// The exclusive lock on "<path>.lock" while the object lives. Without it (no lock file could be
// made, or another writer kept it past the wait) the rewrite still goes ahead: the file is
// written the way it always was, and the log says why.
class lock_file_t
{
public:
    lock_file_t(const std::string& path, const char* who, std::chrono::milliseconds wait)
    {
        const std::string lock_path = path + ".lock";
        // O_NONBLOCK: a FIFO someone put there must not hold the open.
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0)
        {
            lgr_err(lgr_area_fs, "%s - cannot open %s (%s); writing without the lock\n", who, lock_path.c_str(),
                    std::strerror(errno));
            return;
        }
        struct stat st
        {
        };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        {
            lgr_err(lgr_area_fs, "%s - %s is not a regular file; writing without the lock\n", who, lock_path.c_str());
            release();
            return;
        }
        // One made by an earlier version or by hand: nobody else may lock the user out.
        if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid())
            ::fchmod(fd, 0600);
        const auto give_up = std::chrono::steady_clock::now() + wait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up)
            {
                lgr_err(lgr_area_fs, "%s - cannot lock %s (%s); writing without the lock\n", who, lock_path.c_str(),
                        errno == EWOULDBLOCK ? "another writer holds it" : std::strerror(errno));
                release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~lock_file_t() { release(); }
    lock_file_t(const lock_file_t&) = delete;
    lock_file_t& operator=(const lock_file_t&) = delete;

private:
    void release()
    {
        if (fd >= 0)
            ::close(fd); // lets the lock go
        fd = -1;
    }
    int fd = -1;
};
} // namespace

settings_update_e update_settings_file(const std::string& path, const char* who, const settings_merge_t& merge,
                                       const std::function<void()>& written, std::string* why,
                                       std::chrono::milliseconds lock_wait)
{
    std::lock_guard<std::mutex> in_process(s_update_mx);
    const lock_file_t lock(path, who, lock_wait);

    std::string text, not_read;
    const settings_text_e found = read_settings_text(path, text, &not_read);
    if (found == settings_text_e::unreadable)
    {
        if (why)
            *why = not_read;
        return settings_update_e::unreadable;
    }
    // Runs at instance removal too: nothing may escape.
    std::string next;
    try
    {
        const bool has_text = found == settings_text_e::ok && text.find_first_not_of(" \t\r\n") != std::string::npos;
        try
        {
            next = merge(has_text ? &text : nullptr);
        }
        catch (const settings_damaged_error& e)
        {
            if (!keep_damaged_settings_file_logged(who, path, e.what()))
                return settings_update_e::not_written;
            next = merge(nullptr);
        }
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_fs, "%s - %s not written: %s\n", who, path.c_str(), e.what());
        return settings_update_e::not_written;
    }
    std::string error;
    if (!shared::write_private_file(path, next, error))
    {
        lgr_err(lgr_area_fs, "%s - cannot write %s: %s\n", who, path.c_str(), error.c_str());
        return settings_update_e::not_written;
    }
    if (written)
    {
        try
        {
            written();
        }
        catch (const std::exception& e)
        {
            // Only costs a repeat of this instance's changes at its next write.
            lgr_err(lgr_area_fs, "%s - %s written; %s\n", who, path.c_str(), e.what());
        }
    }
    return settings_update_e::written;
}
