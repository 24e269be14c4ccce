#pragma once
// The waveform of a loaded recording as bars of 50 ms, computed in slices on the player's
// background thread, and the window's view of it: up to width - 1 bars around the play
// position, the play position near the middle.

#include <juce_audio_formats/juce_audio_formats.h>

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

/// What the window draws.
struct thumbnail_buffer_t
{
    std::vector<thumb_bar_t> bars;
    int current = 0; ///< index within bars of the bar at the play position (-1: before the first)
};

class audio_thumbnail_t : public juce::TimeSliceClient
{
public:
    ~audio_thumbnail_t() override = default;

    /// Computes up to bars_per_slice bars. Returns -1 when every bar is done (or the work was
    /// cancelled), 0 to be called again at once. Sends the first picture once width / 2 bars
    /// exist or the file is done.
    int useTimeSlice() override;

    /// Hands the current view to the owner; implemented by the player.
    virtual void draw_thumbnail() = 0;

    /// Rebuilds the view around the current bar; null while there are no bars. The pointer
    /// stays valid until the next call; call it from one thread at a time (the player draws
    /// only from its background thread).
    thumbnail_buffer_t* get_thumbnail_buffer();

protected:
    /// Starts the work on a new reader (or clears the bars for none). The caller keeps the
    /// reader alive while this client runs.
    void begin(juce::AudioFormatReader* new_reader);
    /// Stops the work (the caller also removes this client from its thread).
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
    juce::AudioFormatReader* reader = nullptr;
    std::atomic<bool> active{false};
    bool drawn = false;
};
