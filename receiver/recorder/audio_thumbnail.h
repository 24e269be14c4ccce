#pragma once
// The waveform of a loaded recording as bars of 50 ms, computed in slices on the player's
// background thread, and the window's view of it: up to width - 1 bars around the play
// position, the play position near the middle.
//
// The bars cover the frames the take really holds (take_file_t), so the work is bounded by the
// file's size whatever its header claims, and each slice reads at most c_slice_bytes of it
// beyond its first bar.

#include "receiver/recorder/take_file.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

/// One bar: the lowest and highest sample of all channels over bar_length_ms (both start at 0).
struct thumb_bar_t
{
    float max_level = 0;
    float min_level = 0;
    int64_t time_ms = 0; ///< bar index x bar length
};

/// What the waveform has done since its player started, and what it holds now.
struct thumbnail_work_t
{
    int64_t bytes_read = 0;    ///< bytes of takes read
    int64_t bars_computed = 0; ///< bars made (a bar made again after a restart counts again)
    int64_t bytes_held = 0;    ///< bytes its bars, its view and its read buffers hold
};

/// What the window draws.
struct thumbnail_buffer_t
{
    std::vector<thumb_bar_t> bars;
    int current = 0; ///< index within bars of the bar at the play position (-1: before the first)
};

class audio_thumbnail_t
{
public:
    /// Bytes of the file one slice reads at most, past its first bar.
    static constexpr int64_t c_slice_bytes = 1 << 20;

    virtual ~audio_thumbnail_t() = default;

    /// Computes up to bars_per_slice bars. Returns -1 when every bar is done (or the work was
    /// cancelled), 0 to be called again at once. Sends the first picture once width / 2 bars
    /// exist or the file is done.
    int use_time_slice();

    /// Hands the current view to the owner; implemented by the player.
    virtual void draw_thumbnail() = 0;

    /// Rebuilds the view around the current bar; null while there are no bars. The pointer
    /// stays valid until the next call; call it from one thread at a time (the player draws
    /// only from its background thread).
    thumbnail_buffer_t* get_thumbnail_buffer();

    /// For tests and benchmarks; any thread.
    thumbnail_work_t work_counts();

protected:
    /// Starts the work on a new take (or clears the bars for none), on the thread that calls
    /// use_time_slice. The caller keeps the take alive until the next begin or cancel.
    void begin(const take_file_t* new_take);
    /// Stops the work; not while use_time_slice runs.
    void cancel();
    /// After a rendered block, at `seconds` into the file: the current bar moves on by at most
    /// one. Returns whether it moved. Never waits: when the lock is busy it moves next block.
    bool advance_current_bar(double seconds) noexcept;
    /// Back to the file's start.
    void reset_current_bar();

    int width = 200;
    int bar_length_ms = 50;
    int bars_per_slice = 10;
    int next_bar = 0;
    std::mutex lock;
    std::vector<thumb_bar_t> bars;
    int current_bar = 0;
    thumbnail_buffer_t output;
    // The thread of use_time_slice's own.
    const take_file_t* take = nullptr;
    std::vector<float> samples; ///< one read's frames, channel ch at ch * c_max_read_frames
    std::vector<uint8_t> raw;
    std::atomic<bool> active{false};
    std::atomic<int64_t> bytes_read{0};
    std::atomic<int64_t> bars_computed{0};
    bool drawn = false;
};
