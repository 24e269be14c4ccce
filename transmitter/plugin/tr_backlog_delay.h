#pragma once
// tr_backlog_delay_t: how late the stream waiting to be sent is: the longer of how long its
// oldest byte has waited so far and how long its newest byte will wait at the pace the
// connection has been taking bytes lately.
//
// Bytes leave in the order they were handed to the connection. So with the count handed so far
// (H) and the count still waiting (W), the oldest waiting byte is byte H - W, and its age is the
// time since the count handed first passed it; H - W is also the count that has left, whose
// growth over the last quarter of a second (while something waited all along) is the pace. While
// nothing leaves, the last pace stands: a short pause is not taken for a stall, and a stall shows
// in the age, which grows with it.
//
// Marks of (count handed, time) are kept at most one per `c_spacing` in a fixed ring; marks of
// bytes that have left are dropped, and when the ring is full the oldest mark goes (the age then
// reads short by at most the span the ring no longer covers). One thread (the sender) owns the
// object; nothing is allocated after construction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class tr_backlog_delay_t
{
public:
    using clock = std::chrono::steady_clock;

    static constexpr auto c_spacing = std::chrono::milliseconds(5);
    /// Marks kept: at c_spacing apart, 20 s of stream.
    static constexpr std::size_t c_marks = 4096;
    /// The pace is the count that left over about this long.
    static constexpr auto c_pace_window = std::chrono::milliseconds(250);

    tr_backlog_delay_t() : m_marks(c_marks) {}

    /// By `now` the client has been handed `handed` bytes in all, of which `waiting` have not
    /// left yet; returns how late what waits is (0 when nothing waits). A handed count lower than
    /// the last one is another client's: the history starts again.
    std::chrono::microseconds observe(clock::time_point now, uint64_t handed, std::size_t waiting) noexcept;

    /// Forgets everything (a new client counts from 0).
    void reset() noexcept;

private:
    struct mark_t
    {
        uint64_t handed = 0;
        clock::time_point at{};
    };
    struct left_t
    {
        uint64_t left = 0;
        clock::time_point at{};
    };
    static constexpr std::size_t c_paces = 16; // left counts, c_pace_window / 8 apart

    void mark(clock::time_point now, uint64_t handed) noexcept;
    std::chrono::microseconds age(clock::time_point now, uint64_t oldest) noexcept;
    std::chrono::microseconds drain_time(clock::time_point now, uint64_t left, std::size_t waiting) noexcept;

    std::vector<mark_t> m_marks;
    std::size_t m_first = 0; // oldest mark
    std::size_t m_count = 0;
    left_t m_left[c_paces];
    std::size_t m_left_next = 0, m_left_count = 0;
    static constexpr double c_longest_s = 1000; // a drain time no latency comes near
    double m_pace = 0;                          // bytes a second, the last one measured (0: none yet)
    bool m_busy = false;                        // something has waited since m_busy_since
    clock::time_point m_busy_since{};
};
