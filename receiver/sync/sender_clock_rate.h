#pragma once
// How fast the sender's audio device runs against the sender's wall clock, from the running
// clock messages of its stream, and the received MIDI times turned into real seconds with it.
//
// A sender stamps each MIDI message with its time since the MIDI clock reset point, counted in
// its device's samples at the nominal rate. A device a ppm fast counts that time a ppm long, so
// a note scheduled from it drifts off the audio it came with by its time times a ppm (a day at
// 100 ppm: 8.6 s). Every clock message pairs the sender's sample counter with its wall clock
// for that block. A note's real time is the wall time of its sample less the reset point's:
// the counted time plus the lead the wall clock gained over the count between the two
// (clock_lead_t, read off the recent line through the clocks, so a device whose rate changes
// is followed within minutes and the hours before keep the rate they ran at). The reset point
// is placed on that course when it arrives; one from before the first clock measured (a
// receiver that joins late) lies where nothing was measured, and the time up to the first clock
// is counted at the rate of a fit of every clock since (clock_fit_t without memory), the best
// guess for a rate never seen.
//
// The measured DAW (clock messages name the sender's process) is the only one corrected: MIDI
// from another DAW keeps its time. A new DAW or sample rate forgets the points (another device)
// and keeps the scale until new points settle it; a reset point or a new stream format may move
// the counter, so the next clock starts a new segment of the fit.
//
// The session client's network thread only. O(1) per message; no allocation once the DAW's
// name is stored.

#include <cstdint>
#include <string>

#include "receiver/sync/clock_fit.h"
#include "receiver/sync/clock_lead.h"

class sender_clock_rate_t
{
public:
    /// A counter or wall clock that moves this far off the line always starts a new segment
    /// (less does once the stamps' jitter is measured); callback jitter stays well below.
    static constexpr double c_max_jump_s = 0.25;
    /// The recent line's memory: long enough that the stamps' jitter averages out, short
    /// enough that a change of the device's rate leaves the line soon.
    static constexpr double c_memory_s = 60;

    /// One clock message: the sender's DAW, its sample counter, its wall clock for that block,
    /// and the sample rate of its reset point.
    void add_clock(const std::string& daw, int64_t smp, int64_t sec, int64_t nsec, double rate);
    /// The counter may jump before the next clock (a reset point, a stream format).
    void counter_may_jump();
    /// The MIDI clock's reset point of a DAW: its wall clock, where MIDI time 0 lies.
    void midi_reset_point(const std::string& daw, int64_t sec, int64_t nsec);

    /// A MIDI time (seconds counted in the sender's samples since its reset point) in seconds
    /// of the sender's wall clock. Unchanged for a DAW other than the one measured.
    long double real_seconds(const std::string& daw, long double time) const;
    /// Wall seconds per counted second of the measured DAW now (1 before a fit settles).
    double scale() const { return recent.scale(); }

private:
    clock_lead_t recent{c_max_jump_s, c_memory_s, clock_lead_t::across_jump_t::shorter};
    clock_fit_t whole{c_max_jump_s};
    std::string measured_daw;
    double measured_rate = 0;

    // The last MIDI reset point, and where it lies on the measured course once placed there.
    std::string reset_daw;
    long double reset_wall_s = 0;
    bool reset_placed = false;
    long double reset_position = 0;
    long double reset_lead = 0;
};
