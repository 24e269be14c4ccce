#include "receiver/editor/file_birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

int64_t file_birth_ms(const std::string& path)
{
    struct statx st = {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &st) != 0)
        return 0;
    // Some file systems (older tmpfs, many network mounts) keep no birth time: the
    // modification time is the nearest stand-in, since a take is written once.
    const struct statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec) / 1000000;
}
