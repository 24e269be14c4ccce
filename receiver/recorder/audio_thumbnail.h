#pragma once
// The waveform of a loaded recording as bars of 50 ms, and the window's view of it: up to
// width - 1 bars around the play position, the play position near the middle. The width is the
// view's (set_width), within c_min_width and c_max_width.
//
// Bars are made only where the window can show them: from width / 2 bars behind the current
// bar to width / 2 ahead of it and, while a take plays, c_lead_bars further, so that the view
// does not wait for bars as the play position moves. They are kept in a ring of
// width + c_lead_bars bars, so the waveform's memory is set by the view, whatever the take's
// length or what its header claims: the ring, the view and one read's buffers (at most
// c_read_samples samples): at most about 145 KiB for the window's view of 287 columns, and
// 355 KiB at c_max_width.
//
// The reading follows the view. A loaded take reads what its view shows (width / 2 bars) and
// then nothing more until it plays; a playing take is read as its play position moves, about
// as fast as it plays. A move to the take's start (a play start, a stop) puts the take's first
// width / 2 + c_lead_bars bars, kept apart for it, back into the ring, so the view is there at
// once, as far as a play starting moves it before more bars are made.
//
// The work comes in slices (use_time_slice) on the player's thread, each reading at most
// c_slice_bytes of the file: a bar of a wide, fast take spans several slices, and the player
// keeps its read-ahead full between them. The window gets a picture whenever what it shows
// changes: an empty one when a take is begun (none, one refused or one without a whole bar
// stays empty), then one after each slice that made bars it shows, so a picture builds up from
// the play position as its bars are made.
//
// The bars cover the whole bars the file really holds (take_file_t): where the file turns out
// shorter than its header said (cut while loaded), the bars end.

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
    /// Bytes of the file one slice reads at most.
    static constexpr int64_t c_slice_bytes = 1 << 20;
    /// Bars made ahead of the view's right edge while a take plays (1 s).
    static constexpr int c_lead_bars = 20;
    /// Samples (all channels) one read of the file takes at most.
    static constexpr int c_read_samples = 16384;
    /// The view's width in bars: at least a bar either side of the play position, at most a
    /// wide screen's pixels across.
    static constexpr int c_min_width = 4;
    static constexpr int c_max_width = 4096;

    virtual ~audio_thumbnail_t() = default;

    /// Makes bars towards what the view needs, reading at most c_slice_bytes. Returns -1 when
    /// the view needs nothing more for now (or there is no take), 0 to be called again at
    /// once. Sends a picture when it made bars the view shows.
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
    /// use_time_slice, and sends the empty picture. The caller keeps the take alive until the
    /// next begin or cancel.
    void begin(const take_file_t* new_take);
    /// The view's width in bars, clamped to [c_min_width, c_max_width], on the thread that calls
    /// use_time_slice (which allocates for it). A new width keeps the current bar and makes
    /// the view's bars again around it, from width / 2 behind it.
    void set_width(int bars);
    /// Reads frames [first, first + count) of the take into `out` as take_file_t::read does.
    /// The thread of use_time_slice's, outside the lock; tests wrap it.
    virtual int read_take(int64_t first, int count, float* const* out);
    /// One past the last bar the view needs now: width / 2 past the current bar, c_lead_bars
    /// more while a take plays, never past the take's end. Under the lock.
    int64_t view_end() const;
    /// Stops the work; not while use_time_slice runs.
    void cancel();
    /// After a rendered block, at `seconds` into the file: the current bar moves on by at most
    /// one, once the bar after it is made. Returns whether it moved. Never waits: when the lock
    /// is busy it moves next block.
    bool advance_current_bar(double seconds) noexcept;
    /// Back to the file's start, with the take's first bars back in the ring: the bars a slice
    /// under way makes from where the view was are dropped. Any thread but the audio thread.
    void reset_current_bar();

    /// Written under the lock, by the thread of use_time_slice's only.
    int width = 200;
    int bar_length_ms = 50;
    /// A play is on: bars are made c_lead_bars further ahead. The thread of use_time_slice's.
    bool lead_ahead = false;

    std::mutex lock;
    // Under the lock. The ring holds bars [first_bar, next_bar), bar b at b % ring.size().
    std::vector<thumb_bar_t> ring;
    int64_t first_bar = 0;
    int64_t next_bar = 0;
    int64_t current_bar = 0;
    thumbnail_buffer_t output;
    /// The take's first bars, [0, start_made), put back into the ring by a move to the start.
    std::vector<thumb_bar_t> start_bars;
    int64_t start_made = 0;
    /// Counts those moves: bars made for the ring's end before one are dropped.
    uint32_t moves_back = 0;

    // The thread of use_time_slice's own.
    const take_file_t* take = nullptr;
    int64_t frames_per_bar = 0;
    int64_t end_bar = 0;    ///< the take's whole bars (fewer once the file turns out shorter)
    int64_t bar_frames = 0; ///< frames of bar next_bar read so far
    float bar_lowest = 0;
    float bar_highest = 0;
    int read_frames = 0;
    uint32_t moves_seen = 0;
    std::vector<thumb_bar_t> made; ///< one slice's bars, put into the ring under the lock
    std::vector<float> samples;    ///< one read's frames, channel ch at ch * read_frames
    std::vector<uint8_t> raw;
    std::atomic<bool> active{false};

    std::atomic<int64_t> bytes_read{0};
    std::atomic<int64_t> bars_computed{0};
};
