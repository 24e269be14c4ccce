#pragma once
// A disk that fills up, for tests of what is written while it does: no file of this process may
// grow past a given size, as under a quota, so a write past it fails with "File too large".
// Any machine can do this, without rights. It holds for the whole process while it lives.

#include <signal.h>
#include <sys/resource.h>

struct file_size_limit_t
{
    rlimit old{};
    void (*old_handler)(int) = SIG_DFL;

    explicit file_size_limit_t(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        // Without this the system stops the process instead of failing the write.
        old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    /// Files may grow again as before.
    void lift() { setrlimit(RLIMIT_FSIZE, &old); }
    ~file_size_limit_t()
    {
        lift();
        signal(SIGXFSZ, old_handler);
    }
    file_size_limit_t(const file_size_limit_t&) = delete;
    file_size_limit_t& operator=(const file_size_limit_t&) = delete;
};
