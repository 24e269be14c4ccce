#pragma once
// The file stream a take's WAV writer writes through.
//
// A take's file is a header (rewritten in place with the length so far) followed by sample
// data that only ever grows. This stream keeps the two apart so that whatever the disk does,
// the file keeps a header that matches data which truly reached it:
// - Sample data is written straight through to the file, never held in a buffer: a block the
//   writer counted as written is in the kernel's hands, and a block that failed is not counted.
// - The header is collected in memory and put into the file with one positioned write when the
//   writer moves on (setPosition, flush or the end of the stream). A header write that fails
//   leaves the previous header as it was.
// - After the first failed write (a full disk, a quota, an I/O error) no more sample data is
//   written; headers still are, since they overwrite space the file already has. When the
//   stream ends after such a failure, the file is cut where the header in it says the data
//   ends: after the last whole block, so the header's length and the file agree.

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

/// How a take's bytes reach its file: as pwrite(2), `bytes` of `data` at `offset` of the open
/// file `fd`, returning the bytes written or -1 with errno set. Tests stand in a slow or
/// stalling disk here.
using take_write_t = std::function<ssize_t(int fd, const void* data, size_t bytes, off_t offset)>;

class take_stream_t final : public juce::OutputStream
{
public:
    /// Creates `file`, which must not exist yet. opened() tells whether that worked; when not,
    /// the stream writes nothing and error_text() says why. Every write, of header and data,
    /// goes through `write` (pwrite when empty).
    explicit take_stream_t(const juce::File& file, take_write_t write = {});
    /// Puts a header still held in memory into the file, cuts the file after its last whole
    /// block when a write failed, and closes it.
    ~take_stream_t() override;

    take_stream_t(const take_stream_t&) = delete;
    take_stream_t& operator=(const take_stream_t&) = delete;

    bool opened() const noexcept { return fd >= 0; }

    /// What was written until now is the header; everything from here on is sample data.
    /// Puts the header into the file; false when that failed.
    bool begin_data();

    /// A write failed (or the file could not be created); nothing more of the data is written.
    bool failed() const noexcept { return error != 0; }
    /// Bytes of sample data in the file in whole blocks (with the pad byte the writer may have
    /// added after an odd length).
    int64_t data_bytes() const noexcept { return data_start == INT64_MAX ? 0 : data_end - data_start; }
    /// The system's text for the first failure, e.g. "No space left on device".
    juce::String error_text() const;
    /// The first failure's errno, 0 before any.
    int error_code() const noexcept { return error; }

    // juce::OutputStream
    void flush() override;
    bool setPosition(juce::int64 new_position) override;
    juce::int64 getPosition() override { return position; }
    bool write(const void* data, size_t bytes) override;

private:
    bool commit_header();
    bool write_at(const char* data, size_t bytes, int64_t at);
    void fail(int err) noexcept;

    const take_write_t write_fn;
    int fd = -1;
    int error = 0;
    int64_t position = 0;
    /// Where the sample data starts; until begin_data every write belongs to the header.
    int64_t data_start = INT64_MAX;
    /// The end of the last whole block of data written.
    int64_t data_end = 0;
    /// The data end that the header being collected names, and that of the header in the file
    /// (-1 before the first).
    int64_t image_end = 0;
    int64_t header_end = -1;
    std::vector<char> header;
    bool header_pending = false;
};
