#pragma once
// The wall-clock time at which each host block plays, for the MIDI time code.
//
// The clock starts at the wall clock when the host prepares to play and advances by each
// block's frames. Counted at the nominal rate, as the plain clock does, it runs off the audio
// by the host device's error: 4 s a day at 50 ppm, and the time code labels the wrong audio.
// Following the host, the frames are counted at the device's real rate instead, measured by a
// least-squares line through the blocks' callback times against the frames handed over, so a
// callback that comes late or early does not move the time. The line is the recent one
// (clock_lead_t: the callbacks' lead over the frames read off the last c_memory_s), so a
// device whose rate changes hours into the session is followed within a few minutes and the
// hours before keep the rate they played at.
//
// restart() is the host's (re)start: the anchor, and the measured points forgotten (the
// device may have changed) while the measured rate stays until new points settle it.
// reanchor() restarts the count at the wall clock after blocks stopped coming; the rate
// measured so far stays.
//
// Audio thread (restart: the thread that prepares): no allocation, no lock, O(1) per block.

#include "receiver/sync/clock_lead.h"

class play_clock_t
{
public:
    /// Callbacks come up to a block late, and now and then later still; a host that stops
    /// calling or renders faster than real time always moves further than this (less starts
    /// a new segment too once the callbacks' jitter is measured).
    static constexpr double c_max_jump_s = 0.1;
    /// The fit's memory: long enough that the callbacks' jitter averages out, short enough
    /// that a change of the device's rate leaves the line soon.
    static constexpr double c_memory_s = 60;

    /// The host (re)starts: its next block plays from wall_s. follow: count at the host
    /// device's measured rate; false: at the nominal rate (the plain clock).
    void restart(double wall_s, bool follow);
    /// Blocks stopped coming: the count restarts at wall_s.
    void reanchor(double wall_s);
    /// One block of `frames` at `rate`, its callback at `callback_s` on a steady clock that
    /// runs at the wall clock's rate. Returns the block's play time: the anchor plus the frames
    /// handed over up to the block's end, in wall seconds.
    double block(int frames, double rate, double callback_s);
    /// The play time up to the last block's end.
    double played_until() const;

    double scale() const { return lead.scale(); }

private:
    clock_lead_t lead{c_max_jump_s, c_memory_s, clock_lead_t::across_jump_t::count};
    bool follow = false;
    double start_s = 0;   ///< the anchor, wall seconds
    double elapsed_s = 0; ///< frames handed over since the anchor, at the nominal rate
};
