#pragma once
// A settings file that this thread cannot read, as a file of another user or one whose mode was
// set to 0 would be: its mode becomes 0 while the object lives. Root reads such a file all the
// same, so when the tests run as root the calling thread also sets aside its capabilities to
// pass over file permissions (threads it starts meanwhile inherit that); both come back at the
// end. The file's content and times are left alone.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

class unreadable_file_t
{
public:
    explicit unreadable_file_t(std::string path) : path_(std::move(path))
    {
        struct stat st
        {
        };
        if (::stat(path_.c_str(), &st) == 0)
            mode_ = st.st_mode & 07777;
        ::chmod(path_.c_str(), 0);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0; // this thread
        if (::syscall(SYS_capget, &header_, saved_) == 0)
        {
            __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
            less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
        }
    }
    ~unreadable_file_t()
    {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
        ::chmod(path_.c_str(), mode_);
    }
    unreadable_file_t(const unreadable_file_t&) = delete;
    unreadable_file_t& operator=(const unreadable_file_t&) = delete;

    /// Whether the file is unreadable to this thread now (a test that cannot make it so says so).
    bool in_effect() const
    {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return true;
        ::close(fd);
        return false;
    }

private:
    std::string path_;
    mode_t mode_ = 0600;
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};
