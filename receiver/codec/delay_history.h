#pragma once
// The soonest-arrival levels of a stream's delay over the last minutes, and the lines that
// bound them from above.
//
// A level is the delay of the messages of half a second that came soonest. The network only
// ever makes a message later, so whatever it does (jitter at any level, messages held up, a
// queue that fills) pulls levels down and never up: the line that lies above every level of
// the last minutes and nearest to them is where the delay really is, and its slope is the
// clocks' difference. What lies under it is the network's and explains nothing.
//
// Fixed storage; no allocation. Audio thread only (through clock_follower_t).

class delay_history_t
{
public:
    /// Ten minutes and a half of half-second levels.
    static constexpr int c_capacity = 1280;

    struct point_t
    {
        double time = 0;  ///< seconds
        double level = 0; ///< seconds of delay, as if the stream played at the nominal rate
    };

    /// A line above every level since a time: y = level + slope (t - at).
    struct line_t
    {
        double slope = 0, level = 0, at = 0;
        double span = 0; ///< seconds of levels under it
        double gap = 0;  ///< the levels' mean distance below it
        double value(double t) const { return level + slope * (t - at); }
    };

    void clear() { count = 0; }
    /// Times only grow; the oldest level falls out once the history is full.
    void push(double time, double level);
    /// Moves every level from `time` on by `by` (a change of the path, taken out).
    void shift_from(double time, double by);
    /// Forgets the levels before `time`.
    void drop_before(double time);
    int size() const { return count; }
    const point_t& back(int k) const { return points[(head + c_capacity - 1 - k) % c_capacity]; }
    double first_time() const { return count > 0 ? back(count - 1).time : 0.0; }

    /// The highest of the levels from `from` to `until`, each moved to `now` at `slope`.
    double envelope(double from, double until, double now, double slope) const;
    /// The line of any slope above every level from `from` to `until` that is nearest them on
    /// average (the upper hull's edge over their mean time). Needs two levels at different times.
    bool support(double from, double until, line_t& line) const;

    /// The least-squares slope of the levels since `from`, and the root of their squared
    /// distances from their mean time (a slope's error is the levels' noise over it).
    bool fit(double from, double& slope, double& spread) const;

    /// The least-squares line through the highest level of each `block` seconds from `from` to
    /// `until`, its slope's standard error from their scatter about it. Needs four blocks.
    bool block_fit(double from, double until, double block, double& slope, double& error) const;

    /// How far the highest level of each `block` seconds from `from` to `until` stands under
    /// `line`, on average: the scatter of the upper edge itself, which is far less than the
    /// levels' own where messages are held up.
    double edge_scatter(double from, double until, double block, const line_t& line) const;

private:
    point_t points[c_capacity];
    int head = 0, count = 0;
    /// Scratch for the hull (indices from the oldest).
    mutable int hull[c_capacity];
};
