#pragma once
// Records what the receiver plays into 24-bit WAV files, one file per take.
//
// The audio thread only copies each block into a lock-free FIFO and notes where a take starts or
// ends; it never opens, writes, closes or frees anything, and never waits. The recorder's own
// thread ("sv-rc-recorder") makes the FIFO, asks the owner for the file of a new take, writes the
// FIFO into it and closes it at the end of the take. A take shorter than 0.3 s is deleted. Every
// end of a take is reported on that thread through update_records: the file's name, or an empty
// name when nothing was kept (also when no take could be made).
//
// The FIFO holds at least c_buffer_seconds of the stream being recorded, so that a disk that
// stalls now and then (a USB stick, a busy drive, a network folder) costs nothing. It is made on
// the recorder's thread when recording is asked for and when the stream's rate or channel count
// grows past it, for that format only: 5 s x rate x channels x 4 bytes (1.9 MB for stereo at
// 48 kHz, 30.7 MB for 16 channels at 96 kHz, 246 MB at the most the recorder takes, 16 channels
// at 768 kHz), and freed when recording ends. Until it is there (the first moments of a take, or
// after such a change), blocks go into a small FIFO made with the recorder (c_start_frames per
// channel of up to c_max_channels, 2 MiB), or into the larger one still in use when its channels
// suffice. The audio thread wakes the recorder's thread (sem_post: an atomic add and, while that
// thread sleeps, one futex wake, never a wait) when a take starts or ends, when a new format
// needs a FIFO, and after every header_interval of audio or c_wake_frames frames, whichever
// comes first; otherwise that thread sleeps.
//
// The FIFO goes to the disk in pieces of c_write_bytes (256 KiB, rounded up to whole frames), or
// all that waits when less does, each one write of the file: a disk that takes 10 ms a write
// keeps up with 16 channels at 96 kHz.
//
// The WAV header holds the take's length. That thread writes it again while the take records,
// not only when the take is closed: a take cut short by a host that dies (a crash, a kill, a
// forced quit) then reads whole up to its last rewrite, where a header written only at the end
// would still say the take is empty. It is rewritten every header_interval, and after every
// header_interval of audio written, between two writes of at most one piece: however long each
// write takes, the header never trails the data in the file by more than that interval's audio
// and one piece.
//
// A write that fails (a full disk, a quota, a failing drive) ends the take at once, as a stop
// would, and clears the record request, so the window shows recording as off and nothing more is
// tried until the user asks again. The take keeps what reached the file: its header names
// exactly the pieces written whole (see take_stream.h), and a take with nothing of it written is
// deleted. The system's reason is logged once. A take that cannot be made at all (no folder, no
// permission) turns recording off the same way, logging the system's reason once, and is not
// tried again until the user asks.
//
// A disk slower than the stream for longer than the FIFO lasts lets it fill. The first block
// that does not fit ends the take before it, on the audio thread: the record request is cleared
// there and then (the window, which looks at it, shows recording off whatever the disk is still
// doing), the block is dropped and counted (dropped_blocks), never waited for, and the recorder's
// thread, once the disk lets it, writes every frame up to that block, closes the take with a
// true header and says so in the log once. A take thus never has a hole in it. A take also ends
// when the record request is cleared, when stop_recording is called (from any thread, even while
// the host sends no audio), or when the rate or channel count of the pushed blocks changes
// (which starts a new take at once).

#include <juce_core/juce_core.h>

#include "receiver/recorder/take_stream.h"

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
    /// Seconds of the recorded stream the FIFO holds at least, at any rate and channel count.
    static constexpr double c_buffer_seconds = 5.0;
    /// Frames per channel of the FIFO that bridges until the one sized for the stream is made.
    static constexpr int c_start_frames = 32768;
    /// The recorder's thread is woken at least once every so many frames pushed.
    static constexpr uint64_t c_wake_frames = c_start_frames / 4;
    /// Longer blocks are not recorded.
    static constexpr int c_max_block_frames = c_start_frames;
    /// Blocks of more channels are not recorded (streams have 1..16).
    static constexpr int c_max_channels = 16;
    /// Bytes of the file in one write whenever that much waits (rounded up to whole frames).
    static constexpr int c_write_bytes = 256 * 1024;
    /// Shorter takes are deleted: 0.3 as a float, widened, so a take of exactly 0.3 s goes too.
    static constexpr double c_min_take_seconds = (double)0.3f;

    /// How often an open take's header is written again with the length recorded so far.
    static constexpr std::chrono::milliseconds c_header_interval{500};

    /// Frames per channel of the FIFO made for a stream of `rate` Hz: c_buffer_seconds of it.
    static uint64_t buffer_frames(double rate) noexcept;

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
    /// Also cleared by the recorder when a take ends by itself (a failed write, a full FIFO, a
    /// take that cannot be made).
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
    /// Planar samples: `frames` per channel for `channels` channels. Never changed once made.
    struct ring_t
    {
        ring_t(int channels, uint64_t frames);
        const int channels;
        const uint64_t frames;
        std::vector<float> samples;
    };

    enum class event_kind_e
    {
        start,
        stop,
        /// The FIFO had no room for a block: the take ends at this frame, recording is off.
        overrun,
        /// From this frame on, frames are in `ring` (none: the audio thread holds no FIFO).
        ring,
        /// `ring` was taken for a stream it does not fit and is handed back unused.
        retire,
    };
    /// A take starts or ends at FIFO frame `at_frame`.
    struct event_t
    {
        event_kind_e kind = event_kind_e::stop;
        double rate = 0;
        int channels = 0;
        uint32_t generation = 0;
        uint64_t at_frame = 0;
        ring_t* ring = nullptr;
    };
    static constexpr size_t c_events = 64;

    bool push_event(const event_t& e) noexcept;
    void wake() noexcept;
    bool audio_ring_for(int num_channels, double sample_rate, uint64_t w) noexcept;
    bool switch_audio_ring(ring_t* to, uint64_t w) noexcept;
    void run();
    void offer_ring();
    void free_ring(ring_t* r);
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

    // FIFO: frame counters never wrap; a frame lives in the ring the audio thread wrote it to,
    // at its distance from the frame where that ring was entered, modulo the ring's frames.
    ring_t start_ring;
    std::atomic<uint64_t> write_pos{0}, read_pos{0};
    std::array<event_t, c_events> events;
    std::atomic<uint64_t> event_write{0}, event_read{0};
    /// Recorder thread -> audio thread: a FIFO made for the stream, not yet taken.
    std::atomic<ring_t*> ready{nullptr};
    /// Audio thread -> recorder thread: the latest block's channels and rounded-up rate
    /// (format_code), 0 before the first.
    std::atomic<uint64_t> format_seen{0};
    sem_t wake_sem;
    std::atomic<bool> quit{false};

    // Audio thread only.
    bool audio_take_open = false;
    double audio_take_rate = 0;
    int audio_take_channels = 0;
    uint32_t audio_take_generation = 0;
    uint64_t audio_format = 0;
    /// The FIFO being written, and the frame at which it was entered.
    ring_t* audio_ring = nullptr;
    uint64_t audio_ring_base = 0;
    /// The small FIFO may be entered again once the recorder's thread has read this far.
    uint64_t start_ring_left_at = 0;
    /// A FIFO taken but not fitting, and an overrun, whose events found the queue full.
    ring_t* audio_spare = nullptr;
    bool audio_overrun_pending = false;
    uint32_t audio_overrun_generation = 0;
    /// The recorder's thread is woken when the FIFO reaches this frame.
    uint64_t audio_wake_at = 0;
    uint64_t audio_wake_frames = 0;

    // Recorder thread only: the FIFO being read and the frame at which it was entered.
    ring_t* read_ring = nullptr;
    uint64_t read_base = 0;
    /// The latest FIFO put into `ready` (taken or not) while it lives.
    ring_t* offered = nullptr;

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
    bool closing_down = false;
    uint64_t dropped_at_start = 0;
    /// One piece of the take converted for its writer: planar, piece_frames per channel.
    std::vector<int> piece;
    int piece_frames = 0;

    std::thread thread;
};
