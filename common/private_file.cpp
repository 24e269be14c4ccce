/*
 * Stores the text in a uniquely named temporary file beside the target, flushes it to disk, then
 * renames it over the target.
 */
#include "common/private_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        // A write may be partial: with 4 of 10 bytes taken, the next starts at offset 4.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
} // namespace

namespace shared
{
bool write_private_file(const std::string& path, const std::string& text, std::string& error)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data()); // mode 0600
    if (fd < 0)
    {
        error = "cannot create a file next to it: " + std::string(std::strerror(errno));
        return false;
    }
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // close stands first so the descriptor is released even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
    {
        // rename cannot replace a folder with a file; rmdir removes only an empty one.
        ok = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) && ::rmdir(path.c_str()) == 0 &&
             ::rename(tmp.c_str(), path.c_str()) == 0;
    }
    if (!ok)
    {
        error = std::strerror(errno);
        ::unlink(tmp.c_str());
    }
    return ok;
}
} // namespace shared
