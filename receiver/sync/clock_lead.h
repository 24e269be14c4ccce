#pragma once
// How far a reference clock has run ahead of an audio device's count since a start, followed
// through the device's changes of rate.
//
// A device whose rate changes has no single scale that turns its count since a start into
// reference time: a scale fitted now applied to hours counted at another rate puts the whole
// difference on the present. So the lead (reference seconds less counted seconds) is kept
// along the stream instead: at each point it is read off the recent line of a forgetting
// clock_fit_t, an absolute reading that the fit's jitter does not accumulate in, and a step of
// the rate shows in it only while the line still mixes the old rate with the new. The line's
// offset is tied to the lead where its segment starts: while the segment is younger than the
// fit's memory the tie is read off the line as it stands (its whole span counted at its
// slope), then kept, so the first, jittered points of a segment do not stay in it.
//
// The lead moves with the line while the fit's scale is not 1. Where the fit finds no error
// the count passes as it is, the lead held, until the line stands more than c_doubts of its
// standard errors (its tie's included) from it: an error too small to show in the slope still
// adds up, and the lead then moves to the line.
//
// Across a jump (a new segment) the lead runs on at the scale for the time between the points,
// which one of the clocks tells: the count where its frames were all handed over (a host that
// stopped calling or ran faster than real time), else the clock that moved the shorter way
// forward, the other having jumped (a counter reset or relocation, a clock set).
//
// Positions are counted seconds along the stream from the first point after clear() or
// restart(), continuous across the segments.
//
// O(1) per point, no allocation; one thread at a time.

#include "receiver/sync/clock_fit.h"

class clock_lead_t
{
public:
    /// Which clock keeps counting across a jump.
    enum class across_jump_t
    {
        count,   ///< the count never jumps: the time between is the count's
        shorter, ///< either clock may jump: the time between is the shorter forward move's
    };

    /// Standard errors of the line's lead it may stand from the lead held.
    static constexpr double c_doubts = 5;

    /// max_jump_s and memory_s as clock_fit_t takes them (memory_s above 0).
    clock_lead_t(double max_jump_s, double memory_s, across_jump_t across);

    /// A point: the device's count x and the reference clock's reading y, in seconds.
    void add(long double x, long double y);
    /// The next point starts a new segment (the counter may jump there).
    void new_segment() { fit.new_segment(); }
    /// Forgets the points (another device; the scale stays) and starts the positions anew.
    void clear();
    /// A new segment whose first point is position 0 with lead 0; the fit keeps its points.
    void restart();

    /// A point taken since clear() or restart().
    bool started() const { return started_; }
    /// The last point's position, and the first and last points' reference readings.
    long double position() const { return position_; }
    long double first_reference() const { return first_y; }
    long double last_reference() const { return last_y; }
    /// The lead at a position near the last point's, carried on from it at the scale.
    long double lead_at(long double position) const
    {
        return lead + (static_cast<long double>(fit.scale()) - 1) * (position - position_);
    }
    /// Reference seconds per device second now.
    double scale() const { return fit.scale(); }

private:
    /// The next point is position 0, where the lead is 0.
    void restart_positions();

    clock_fit_t fit;
    const long double tie_after_s; ///< a segment's tie is kept once it spans this much
    const across_jump_t across;

    bool started_ = false;
    long double position_ = 0;
    long double lead = 0;
    long double first_y = 0;
    long double last_x = 0, last_y = 0;

    // The open segment: where it starts, the lead there, and the tie of its line to the lead.
    long double seg_x0 = 0;
    long double seg_lead0 = 0;
    long double tie = 0;          ///< lead less the line's lead
    long double tie_variance = 0; ///< the variance of the line's lead it was taken from
    bool tie_kept = false;
};
