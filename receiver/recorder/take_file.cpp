/*
 * Opens a recording and reads any range of its frames as floats. open lets check_take examine the
 * file through read_at and fill fmt; read then turns frame numbers into byte offsets with fmt and
 * passes the bytes to decode_take_frames. The descriptor and fmt stay unchanged after open.
 */
#include "receiver/recorder/take_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
/// pread until `bytes` are read, the file ends or it fails.
int64_t read_at(int fd, int64_t offset, void* into, int64_t bytes)
{
    int64_t done = 0;
    while (done < bytes)
    {
        const ssize_t n = ::pread(fd, static_cast<char*>(into) + done, (size_t)(bytes - done), (off_t)(offset + done));
        // A signal may interrupt the read before any byte arrives; that is retried, while other
        // errors end the loop with what was read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}
} // namespace

std::unique_ptr<take_file_t> take_file_t::open(const std::string& path, std::string& reason)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        reason = std::strerror(errno);
        return nullptr;
    }
    // From here the object owns the descriptor, so each early return below closes it.
    std::unique_ptr<take_file_t> file(new take_file_t(fd));
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        reason = "not a regular file";
        return nullptr;
    }
    reason = check_take([fd](int64_t offset, void* into, int64_t bytes) { return read_at(fd, offset, into, bytes); },
                        (int64_t)st.st_size, file->fmt);
    if (!reason.empty())
        return nullptr;
    return file;
}

take_file_t::~take_file_t()
{
    if (fd >= 0)
        ::close(fd);
}

int take_file_t::read(int64_t first, int count, float* const* out, std::vector<uint8_t>& raw) const
{
    count = std::clamp(count, 0, c_max_read_frames);
    const int64_t left = first >= 0 ? std::max<int64_t>(0, fmt.frames - first) : 0;
    const int wanted = (int)std::min<int64_t>(count, left);
    int got = 0;
    if (wanted > 0)
    {
        const int64_t bytes = (int64_t)wanted * fmt.frame_bytes;
        if ((int64_t)raw.size() < bytes)
            raw.resize((size_t)bytes);
        // The division drops a partly read frame: 10 bytes of 4-byte frames give 2.
        got = (int)(read_at(fd, fmt.data_offset + first * fmt.frame_bytes, raw.data(), bytes) / fmt.frame_bytes);
        decode_take_frames(fmt, raw.data(), got, out);
    }
    // For 64 frames asked 10 before the end, at least the last 54 are zeros.
    for (int ch = 0; ch < fmt.channels; ++ch)
        std::fill(out[ch] + got, out[ch] + count, 0.0f);
    return got;
}
