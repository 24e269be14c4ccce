#pragma once
// A take opened for playing: the file checked by check_take (take_format.h) and its samples read
// as floats, a bounded number of frames at a time.
//
// Only a regular file is opened, without waiting (a FIFO left in the folder would otherwise
// block the open). Reads are positioned, so the player's read-ahead and the waveform may read
// the same file in turn without sharing a position.

#include "receiver/recorder/take_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class take_file_t
{
public:
    /// Most frames one read takes.
    static constexpr int c_max_read_frames = 4096;

    /// Opens and checks the file at `path`. Null when it does not play; `reason` then says why.
    static std::unique_ptr<take_file_t> open(const std::string& path, std::string& reason);
    ~take_file_t();

    take_file_t(const take_file_t&) = delete;
    take_file_t& operator=(const take_file_t&) = delete;

    const take_format_t& format() const noexcept { return fmt; }

    /// Frames [first, first + count) into out[ch][0..count) for every channel of the take
    /// (count at most c_max_read_frames). Frames past the take's end, or that the file no
    /// longer holds, are silence. `raw` is the caller's buffer for the file's bytes. Returns
    /// how many frames came from the file.
    int read(int64_t first, int count, float* const* out, std::vector<uint8_t>& raw) const;

private:
    explicit take_file_t(int fd_) : fd(fd_) {}

    int fd = -1;
    take_format_t fmt;
};
