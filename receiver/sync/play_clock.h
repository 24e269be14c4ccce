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
// reanchor() restarts the count at the wall clock; the rate measured so far stays. Both take
// the callbacks' clock as it read at the anchor, so that the clock knows where on the wall
// clock a callback stands.
//
// A host that stops calling for a while (it bypassed the plug-in, it prepared and waited before
// its first block, its device stalled) plays the next block when it calls again, but its
// frames' count carries on from before the stop: counted on, every later block would be
// labelled the stop's length early. So the clock restarts the count itself at a callback that
// stands further behind the count than a late callback can (stop_after_s()), placing that block
// at its callback on the wall clock. The distance is measured from the anchor's own reading of
// the callbacks' clock, never from the run's first callback: a first block that came late after
// the anchor would otherwise stay that late in every run after. Counted at the rate the clock
// counts, it also takes in the device's error and shorter stops that add up: the clock never
// stands further behind the callbacks than a late one. The plain clock, whose count runs off
// the callbacks by the device's error, watches each callback's gap instead.
// A stop shorter than a late callback passes for one: the clock stays behind by that stop.
//
// A host whose transport stops or starts (a count-in) keeps calling: nothing of that reaches
// the clock, whose blocks go on; the time code freezes and jumps by the stream's own marks.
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
    /// A callback comes up to a block late, now and then a few blocks (a host that calls in
    /// bursts), and on top of that this much later still (a page fault, the host's other
    /// work) before the host catches up.
    static constexpr double c_max_late_s = 0.12;
    static constexpr double c_late_blocks = 4;

    /// How far behind the count a callback must stand, with blocks of block_s, for the host to
    /// have stopped calling.
    static double stop_after_s(double block_s) { return c_max_late_s + c_late_blocks * block_s; }

    /// The host (re)starts: its next block plays from wall_s, where the callbacks' clock reads
    /// callback_s (unless that block's callback shows the host waited before calling). follow:
    /// count at the host device's measured rate; false: at the nominal rate (the plain clock).
    void restart(double wall_s, double callback_s, bool follow);
    /// The count restarts at wall_s, where the callbacks' clock reads callback_s.
    void reanchor(double wall_s, double callback_s);
    /// One block of `frames` at `rate`, its callback at `callback_s` on a steady clock that
    /// runs at the wall clock's rate. Returns the block's play time: the anchor plus the frames
    /// handed over up to the block's end, in wall seconds. A block whose callback shows that
    /// the host stopped calling restarts the count at its callback.
    double block(int frames, double rate, double callback_s);
    /// The play time up to the last block's end.
    double played_until() const;

    double scale() const { return lead.scale(); }

private:
    clock_lead_t lead{c_max_jump_s, c_memory_s, clock_lead_t::across_jump_t::count};
    /// The count starts anew at wall_s, where the callbacks' clock reads callback_s.
    void restart_count(double wall_s, double callback_s);

    bool follow = false;
    double start_s = 0;          ///< the anchor, wall seconds
    double start_callback_s = 0; ///< the callbacks' clock at the anchor
    double elapsed_s = 0;        ///< frames handed over since the anchor, at the nominal rate
    /// Where the plain clock expects the next callback: at the anchor, then a block after the
    /// last one.
    double next_callback_s = 0;
};
