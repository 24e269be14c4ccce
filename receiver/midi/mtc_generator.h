#pragma once
// MIDI time code that follows the sender's session position.
//
// The session client reports with every audio block the position the block carries and the
// wall-clock time it plays (set_mtc_time_for_next_audio_buffer), and announces jumps of the
// sender's clock (schedule_mtc_event). A real-time thread turns these into a continuous time
// code: a full-frame message whenever the position jumps (and at every start), then one
// quarter-frame message four times per frame on a fixed grid, so waking late never makes the
// code drift. Between reports the position runs at the sender's speed from the last report;
// with averaging on it follows a least-squares line through the last five reports instead.
// While the sender's transport stands the code is frozen: one full frame, no quarter frames.
//
// Threads: start, stop and update_settings come from the message thread and network threads
// and are serialised, so the generator thread is never joined twice nor left joinable; the two
// reports come from the audio thread and never allocate; the sink is called on the generator
// thread and must only copy or send (the thread is real-time).

#include <cstddef>
#include <memory>

#include "common/shared_data.h"
#include "receiver/midi/mtc_settings.h"
#include "receiver/midi/wall_clock.h"

/// Receives the generator's output on the generator thread.
class mtc_event_sink_it
{
public:
    virtual ~mtc_event_sink_it() = default;
    /// One MIDI message: a quarter frame (2 bytes) or a full frame (10 bytes).
    virtual void on_mtc_event(const unsigned char* bytes, int length) = 0;
    /// The time the code now carries (at every full frame and every quarter-frame cycle).
    virtual void on_mtc_frame(const shared::timecode_t& time) = 0;
};

class mtc_generator_impl_t;

class mtc_generator_t
{
public:
    /// Queued position events beyond this many drop the oldest.
    static constexpr size_t c_max_events = 16;

    /// averaging: the configuration's "mtc_averaging". The sink must outlive the generator.
    explicit mtc_generator_t(mtc_event_sink_it* sink, bool averaging = false, wall_clock_t clock = wall_clock_now);
    /// Stops the generator (joins its thread).
    ~mtc_generator_t();

    mtc_generator_t(const mtc_generator_t&) = delete;
    mtc_generator_t& operator=(const mtc_generator_t&) = delete;

    /// A copy of the settings.
    mtc_settings_t settings() const;
    /// The destination alone; copies no string, so the sink can ask for every message.
    mtc_output_t output() const;
    /// Stores the settings; when is_on changed, starts (on, source connected) or stops.
    /// Settings with a rate code the time code does not know are refused and logged.
    void update_settings(const mtc_settings_t& settings);

    /// Starts the thread, which sends a full frame first. Nothing when running.
    void start();
    /// Stops the thread and drops queued events; returns once the thread has ended (at most
    /// one quarter frame). Called on the generator thread itself (from the sink) it only asks.
    void stop();
    bool is_running() const;

    /// The source session's connected state: when it changes and the settings are on, the
    /// generator starts (connected) or stops. A removed source session reports false.
    void set_source_connected(bool connected);
    bool source_connected() const;

    /// Audio thread: the block that plays at block_time (wall-clock seconds) carries this
    /// session position (seconds). Non-finite values are ignored.
    void set_mtc_time_for_next_audio_buffer(double position, double block_time);
    /// Audio thread: the position jumps to position + offset at block_time + offset; playing
    /// false freezes the code there. Due within 0.1 ms: applied at once; else queued. Never
    /// waits: false, and nothing changed, when the generator's thread holds its state just
    /// then (ask again with the next block). Non-finite values are ignored (true).
    bool schedule_mtc_event(bool playing, double position, double block_time, double offset);

private:
    std::shared_ptr<mtc_generator_impl_t> impl;
};
