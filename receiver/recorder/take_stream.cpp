#include "receiver/recorder/take_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

take_stream_t::take_stream_t(const juce::File& file, take_write_t write) : write_fn(std::move(write))
{
    // A take never replaces a file: its name was free a moment ago, and should something have
    // taken it since, the take is started again under a free name.
    fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        error = errno != 0 ? errno : EIO;
}

take_stream_t::~take_stream_t()
{
    if (fd < 0)
        return;
    commit_header();
    if (failed() && header_end >= data_start)
    {
        // Drops what a failed write left of its block, and anything past what the header in the
        // file names (when the last header could not be written); an odd length keeps its pad
        // byte. Should the cut fail, readers still stop where the header says.
        const int64_t end = header_end + ((header_end - data_start) & 1);
        [[maybe_unused]] const int cut = ::ftruncate(fd, (off_t)end);
    }
    ::close(fd);
}

juce::String take_stream_t::error_text() const
{
    return error != 0 ? juce::String(std::strerror(error)) : juce::String();
}

void take_stream_t::fail(int err) noexcept
{
    if (error == 0)
        error = err != 0 ? err : EIO;
}

bool take_stream_t::write_at(const char* data, size_t bytes, int64_t at)
{
    while (bytes > 0)
    {
        const ssize_t n = write_fn ? write_fn(fd, data, bytes, (off_t)at) : ::pwrite(fd, data, bytes, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        bytes -= (size_t)n;
        at += n;
    }
    return true;
}

bool take_stream_t::commit_header()
{
    if (!header_pending)
        return true;
    header_pending = false;
    if (fd < 0 || !write_at(header.data(), header.size(), 0))
        return false;
    header_end = image_end;
    return true;
}

bool take_stream_t::begin_data()
{
    data_start = position;
    data_end = position;
    image_end = position;
    header_pending = true;
    return commit_header();
}

void take_stream_t::flush()
{
    commit_header();
}

bool take_stream_t::setPosition(juce::int64 new_position)
{
    // A header that could not be written shows in failed(); the writer would take a false here
    // for a stream that cannot seek.
    commit_header();
    if (new_position < 0)
        return false;
    // A header written from here on names the data written until now.
    if (new_position < data_start)
        image_end = data_end;
    position = new_position;
    return true;
}

bool take_stream_t::write(const void* data, size_t bytes)
{
    if (fd < 0)
        return false;
    const char* const src = static_cast<const char*>(data);
    if (position < data_start)
    {
        // The header never reaches into the data: a writer that made it grow would overwrite
        // the first samples.
        if (data_start != INT64_MAX && position + (int64_t)bytes > data_start)
        {
            fail(EINVAL);
            return false;
        }
        const size_t end = (size_t)position + bytes;
        if (header.size() < end)
            header.resize(end, 0);
        std::copy(src, src + bytes, header.begin() + position);
        header_pending = true;
        position += (int64_t)bytes;
        return true;
    }
    if (failed() || !write_at(src, bytes, position))
        return false;
    position += (int64_t)bytes;
    data_end = std::max(data_end, position);
    return true;
}
