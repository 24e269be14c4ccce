#pragma once
// How fast the sender's audio device runs against the sender's wall clock, from the running
// clock messages of its stream, and the received MIDI times turned into real seconds with it.
//
// A sender stamps each MIDI message with its time since the MIDI clock reset point, counted in
// its device's samples at the nominal rate. A device a ppm fast counts that time a ppm long, so
// a note scheduled from it drifts off the audio it came with by its time times a ppm (a day at
// 100 ppm: 8.6 s). Every clock message pairs the sender's sample counter with its wall clock
// for that block; a least-squares line through them (clock_fit_t) gives the device's wall
// seconds per counted second, and a MIDI time times that is the real time since the reset.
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

class sender_clock_rate_t
{
public:
    /// A counter or wall clock that moves this far off the line always starts a new segment
    /// (less does once the stamps' jitter is measured); callback jitter stays well below.
    static constexpr double c_max_jump_s = 0.25;

    /// One clock message: the sender's DAW, its sample counter, its wall clock for that block,
    /// and the sample rate of its reset point.
    void add_clock(const std::string& daw, int64_t smp, int64_t sec, int64_t nsec, double rate);
    /// The counter may jump before the next clock (a reset point, a stream format).
    void counter_may_jump() { fit.new_segment(); }

    /// A MIDI time (seconds counted in the sender's samples since its reset point) in seconds
    /// of the sender's wall clock. Unchanged for a DAW other than the one measured.
    long double real_seconds(const std::string& daw, long double time) const;
    /// Wall seconds per counted second of the measured DAW (1 before a fit settles).
    double scale() const { return fit.scale(); }

private:
    clock_fit_t fit{c_max_jump_s};
    std::string measured_daw;
    double measured_rate = 0;
};
