#pragma once
// Records what the receiver plays into 24-bit WAV files, one file per take.
//
// The audio thread only copies each block into a lock-free FIFO (32768 frames per channel) and
// notes where a take starts or ends; it never opens, writes, closes or frees anything. The
// recorder's own thread ("sv-rc-recorder") asks the owner for the file of a new take, writes
// the FIFO into it and closes it at the end of the take. A take shorter than 0.3 s is deleted.
// While no take is requested or open, that thread sleeps until the window asks for one; while
// one is, it looks at the FIFO every few milliseconds (the audio thread never wakes it).
// Every end of a take is reported on that thread through update_records: the file's name, or
// an empty name when nothing was kept.
//
// The WAV header holds the take's length. That thread writes it again while the take records,
// not only when the take is closed: a take cut short by a host that dies (a crash, a kill, a
// forced quit) then reads whole up to its last rewrite, where a header written only at the end
// would still say the take is empty. It is rewritten every header_interval, and after every
// header_interval of audio written, between two writes of at most 2048 frames: however long
// each write takes, the header never trails the data in the file by more than that interval's
// audio and 2048 frames.
//
// A write that fails (a full disk, a quota, a failing drive) ends the take at once, as a stop
// would, and clears the record request, so the window shows recording as off and nothing more is
// tried until the user asks again. The take keeps what reached the file: its header names
// exactly the blocks written whole (see take_stream.h), and a take with nothing of it written is
// deleted. The system's reason is logged once.
//
// A disk too slow for the stream lets the FIFO fill. A block that does not fit whole into it is
// dropped and counted (dropped_blocks), never waited for, and the take ends before it, as on a
// full disk: nothing more goes into that take, which keeps every frame up to the lost block with
// a true header, recording is turned off, and the log says so once. A take thus never has a
// hole in it. A take also ends when the record request is cleared, when stop_recording is
// called (from any thread, even while the host sends no audio), or when the rate or channel
// count of the pushed blocks changes (which starts a new take at once).

#include <juce_core/juce_core.h>

#include "receiver/recorder/take_stream.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace juce
{
class AudioFormatWriter;
}

/// How the recorder asks its owner (the receiver's session core).
class audio_recorder_helper_t
{
public:
    virtual ~audio_recorder_helper_t() = default;
    /// A take ended: its file's name, or empty when it was too short and deleted.
    /// Called on the recorder's thread.
    virtual void update_records(const juce::String& file_name) = 0;
    /// The file for a new take. Called on the recorder's thread.
    virtual juce::File get_record_file() = 0;
};

class audio_recorder_t
{
public:
    static constexpr int c_fifo_frames = 32768;
    /// Blocks of more channels are not recorded (streams have 1..16).
    static constexpr int c_max_channels = 16;
    /// Shorter takes are deleted: 0.3 as a float, widened, so a take of exactly 0.3 s goes too.
    static constexpr double c_min_take_seconds = (double)0.3f;

    /// How often an open take's header is written again with the length recorded so far.
    static constexpr std::chrono::milliseconds c_header_interval{500};

    /// Starts the recorder's thread. `owner` must outlive the recorder. Takes are written
    /// through `write` (the system's pwrite when empty).
    explicit audio_recorder_t(audio_recorder_helper_t* owner,
                              std::chrono::milliseconds header_interval = c_header_interval, take_write_t write = {});
    /// Writes what is left of an open take and closes it (a short take is deleted) without
    /// calling the owner, which may be half destroyed by then. The audio thread must have
    /// stopped calling push_block.
    ~audio_recorder_t();

    audio_recorder_t(const audio_recorder_t&) = delete;
    audio_recorder_t& operator=(const audio_recorder_t&) = delete;

    /// The window wants recording on or off. Clearing it ends the open take at once.
    void set_record_request(bool on) noexcept;
    bool record_request() const noexcept { return request.load(std::memory_order_acquire); }

    /// Ends the open take (the argument is not used). Any thread; returns at once: the
    /// recorder's thread closes the file and reports it. While the request stays on, the
    /// next pushed block starts a new take.
    void stop_recording(bool unused = false) noexcept;

    /// Audio thread, once per block, after the block's audio is final: starts a take when the
    /// request is on and none is open (or rate or channel count changed, or the take was
    /// stopped), then copies `num_channels` x `num_frames` into the FIFO. Never blocks,
    /// allocates or touches a file.
    void push_block(const float* const* channels, int num_channels, int num_frames, double sample_rate) noexcept;

    /// Blocks not recorded since construction: FIFO full, or channels / rate / size out of range
    /// (rates: those the player takes, c_take_min_rate..c_take_max_rate of take_format.h).
    uint64_t dropped_blocks() const noexcept { return dropped.load(std::memory_order_relaxed); }
    /// Frames in the FIFO that the recorder's thread has not taken yet.
    uint64_t pending_frames() const noexcept
    {
        return write_pos.load(std::memory_order_acquire) - read_pos.load(std::memory_order_acquire);
    }

private:
    enum class event_kind_e
    {
        start,
        stop,
        /// The FIFO had no room for a block: the take ends at this frame.
        overrun,
    };
    /// A take starts or ends at FIFO frame `at_frame`.
    struct event_t
    {
        event_kind_e kind = event_kind_e::stop;
        double rate = 0;
        int channels = 0;
        uint32_t generation = 0;
        uint64_t at_frame = 0;
    };
    static constexpr size_t c_events = 64;

    bool push_event(const event_t& e) noexcept;
    void run();
    bool service();
    void apply(const event_t& e);
    void open_take(const event_t& e);
    void write_frames(uint64_t from, uint64_t to);
    void refresh_header();
    void fail_take(const char* where);
    void fall_behind();
    void end_recording();
    void close_take(bool report);

    audio_recorder_helper_t* const owner;
    const std::chrono::milliseconds header_interval;
    const take_write_t write_fn;
    std::atomic<bool> request{false};
    /// Raised by every stop; a take belongs to the generation it was started in.
    std::atomic<uint32_t> stop_generation{0};
    /// FIFO frame at the latest stop: what was pushed before it still goes into the take.
    std::atomic<uint64_t> stop_frame{0};
    std::atomic<uint64_t> dropped{0};

    // FIFO: planar rings of c_fifo_frames per channel; frame counters never wrap.
    std::vector<float> ring;
    std::atomic<uint64_t> write_pos{0}, read_pos{0};
    std::array<event_t, c_events> events;
    std::atomic<uint64_t> event_write{0}, event_read{0};

    // Audio thread only.
    bool audio_take_open = false;
    double audio_take_rate = 0;
    int audio_take_channels = 0;
    uint32_t audio_take_generation = 0;
    /// The open take lost a block: nothing more goes into it.
    bool audio_take_overrun = false;
    bool audio_overrun_sent = false;

    // Recorder thread only: the open take.
    std::unique_ptr<juce::AudioFormatWriter> writer;
    /// The file stream under writer, which owns it.
    take_stream_t* stream = nullptr;
    juce::File file;
    double rate = 0;
    int channels = 0;
    uint32_t take_generation = 0;
    /// Takes started in an earlier generation are not opened: they were queued before a
    /// failed write turned recording off.
    uint32_t no_take_before = 0;
    std::chrono::steady_clock::time_point header_written_at;
    /// The data the header in the file names.
    int64_t header_data_bytes = 0;
    bool open_failed = false;
    bool closing_down = false;
    uint64_t dropped_at_start = 0;

    std::mutex wake_mx;
    std::condition_variable wake;
    bool quit = false;
    std::thread thread;
};
