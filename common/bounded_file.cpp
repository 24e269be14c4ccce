/*
 * Reads a whole file into a string and turns each outcome into a result code, with a reason when
 * there is no text. The path is checked with stat, opened, checked again through the descriptor,
 * then read until end of file or until more than the cap has arrived. refusal() holds the rules
 * that both checks share.
 */
#include "common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace
{
bounded_read_t outcome(bounded_read_e result, std::string why)
{
    bounded_read_t r;
    r.result = result;
    r.why = std::move(why);
    return r;
}

bounded_read_t too_large(std::size_t max_bytes)
{
    return outcome(bounded_read_e::too_large, "the file is larger than " + std::to_string(max_bytes) + " bytes");
}

// What a stat result says about reading: empty when it is a regular file within the cap.
std::string refusal(const struct stat& st, std::size_t max_bytes, bounded_read_e& result)
{
    // A folder counts as missing, so a caller that tolerates an absent file tolerates this as
    // well.
    if (S_ISDIR(st.st_mode))
    {
        result = bounded_read_e::missing;
        return "the path is a folder";
    }
    if (!S_ISREG(st.st_mode))
    {
        result = bounded_read_e::not_regular;
        return "the path is not a regular file";
    }
    // The comparison is strict: a file of exactly max_bytes passes.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    {
        result = bounded_read_e::too_large;
        return too_large(max_bytes).why;
    }
    return {};
}
} // namespace

bounded_read_t read_bounded_file(const std::string& path, std::size_t max_bytes)
{
    // Looked at before opening, so that no device or FIFO is ever opened.
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return outcome(bounded_read_e::missing, std::strerror(errno));
    bounded_read_e result = bounded_read_e::ok;
    if (std::string why = refusal(st, max_bytes, result); !why.empty())
        return outcome(result, why);

    // Non-blocking: something swapped in after the check still cannot make the open wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return outcome(bounded_read_e::unopenable, std::strerror(errno));
    bounded_read_t r;
    // Growing the text can throw; catching it here lets the descriptor still be closed below.
    try
    {
        // The path may have come to name another file since the first check; the descriptor is
        // bound to the one that will be read.
        if (::fstat(fd, &st) != 0)
            r = outcome(bounded_read_e::failed, std::strerror(errno));
        else if (std::string why = refusal(st, max_bytes, result); !why.empty())
            r = outcome(result, why);
        else
        {
            // The size may change while we read: never take more than the cap.
            r.text.resize(static_cast<std::size_t>(st.st_size) + 1);
            // The spare byte lets an unchanged file finish without growing the buffer: 100 bytes
            // go into 101, and the next read returns 0.
            std::size_t used = 0;
            for (;;)
            {
                if (used == r.text.size())
                {
                    // The buffer never exceeds max_bytes + 1, so filling that last byte proves the
                    // file is over the cap.
                    if (used > max_bytes)
                        break;
                    // Doubling keeps the number of reads low: a full buffer of 101 bytes grows to
                    // 4298, or to the cap plus one if that is less.
                    r.text.resize(std::min(used * 2 + 4096, max_bytes + 1));
                }
                const ssize_t n = ::read(fd, &r.text[used], r.text.size() - used);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                {
                    r = outcome(bounded_read_e::failed, std::strerror(errno));
                    break;
                }
                if (n == 0)
                {
                    r.text.resize(used);
                    r.result = bounded_read_e::ok;
                    break;
                }
                used += static_cast<std::size_t>(n);
            }
            // r starts as failed with an empty reason, and only the break at the cap leaves it so;
            // a read error has set its own reason.
            if (r.result != bounded_read_e::ok && r.why.empty())
                r = too_large(max_bytes);
        }
    }
    catch (const std::bad_alloc&)
    {
        r = outcome(bounded_read_e::failed, "not enough memory to read the file");
    }
    ::close(fd);
    return r;
}
