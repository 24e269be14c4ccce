#pragma once
// tr_send_gate_t: whether a block's stream (its clock, sync point and audio) goes to the relay,
// decided block by block from what waits to be sent.
//
// A listener plays each burst of the stream one session latency after it began to arrive; that
// latency is all the cushion it has. Stream that reaches it later than the cushion allows
// underruns it, and a receiver starts a new burst (and so fills its cushion again) only after
// the stream has paused for longer than the latency. So on a link that cannot carry the stream:
//
// - A send phase ends when the stream waiting on this side, plus what the link itself queues,
//   is late by a share of the latency (`delay_share`): the last blocks sent still arrive in
//   time. A floor of waiting bytes (`floor_bytes`) keeps the jitter of a clean link from ever
//   ending a phase, and so does a connection still opening its window (a long link's first
//   seconds); over the ceiling (`ceiling_bytes`) a phase ends however young the waiting stream is.
// - Sending resumes once the relay has been without stream for one latency (and
//   `resume_margin`), and no sooner than one latency after the first dropped block: the
//   receivers see a pause longer than their latency and start the next run with a full cushion.
//   Without stream means all of it acknowledged, not only gone from this side: once nothing
//   waits here, every byte the connection's socket has taken by then. A packet lost at the
//   bottleneck and sent again arrives a round trip or more after the rest, and bytes in the
//   bottleneck's queue arrive as late as it holds them; a pause counted from the drain would
//   run while they are still on their way, and the relay would see a shorter one. The
//   acknowledgement's way back and the next run's way out take at least the least round trip,
//   which the pause counts as part of it. Where the connection does not count what it took (an
//   older kernel) the pause counts from the drain (`drained_bytes` at most waiting) and adds the
//   time the link's queue holds what it carries.
//
// A link that carries the stream never holds back a block. Times come from the caller, so a
// test can run hours of a link in a loop. One thread (the audio thread) owns the object; it
// neither allocates nor waits.

#include <chrono>
#include <cstddef>
#include <cstdint>

class tr_send_gate_t
{
public:
    using clock = std::chrono::steady_clock;

    /// Above this many bytes waiting, blocks are held whatever their age.
    static constexpr std::size_t c_ceiling_bytes = 0x3ffff;

    struct options_t
    {
        std::size_t ceiling_bytes = c_ceiling_bytes;
        std::size_t floor_bytes = 32 * 1024;
        double delay_share = 0.75;
        std::size_t drained_bytes = 2048;
        /// Added to the pause before a new run, for the receivers' block steps and jitter.
        std::chrono::microseconds resume_margin{50000};
    };

    /// What waits, as last measured.
    struct backlog_t
    {
        std::size_t bytes = 0; ///< not yet on the wire (in flight does not count)
        /// How late they are: how long the oldest has waited, or the newest will wait at the
        /// pace the link takes them, whichever is longer.
        std::chrono::microseconds delay{0};
        /// How long the link's own queue holds what it carries (round trip above its minimum).
        std::chrono::microseconds link_queue{0};
        /// The connection is still opening its window from its start (no loss yet, no round
        /// trip grown): what waits is the start's, and only the ceiling holds it.
        bool window_growing = false;
        /// Bytes the connection's socket has taken so far, and of those the bytes the relay has
        /// acknowledged (counts that never fall on one connection; see tcp_path). Both 0 where
        /// the kernel does not count them.
        uint64_t taken = 0;
        uint64_t acked = 0;
        /// The least round trip the connection has seen. An acknowledgement comes back one way
        /// and the next run goes out the other: a pause counted from an acknowledgement is at
        /// least this much longer at the relay.
        std::chrono::microseconds least_round_trip{0};
    };

    struct decision_t
    {
        bool send = true;           ///< this block's stream goes out
        bool first_dropped = false; ///< this block starts a spell of dropped blocks
        bool resumed = false;       ///< first block sent after a spell: it takes a new reference
    };

    tr_send_gate_t() = default;
    explicit tr_send_gate_t(options_t o) : m_options(o) {}

    /// The decision for a block at `now`, with `latency_s` the session latency.
    decision_t decide(clock::time_point now, const backlog_t& backlog, double latency_s) noexcept;

    bool holding() const noexcept { return m_holding; }
    const options_t& options() const noexcept { return m_options; }

private:
    options_t m_options;
    bool m_holding = false;
    bool m_sent = false;      // what waited here has gone since the spell began
    bool m_delivered = false; // and the relay has acknowledged it
    uint64_t m_taken_mark = 0;
    clock::time_point m_first_dropped{};
    clock::time_point m_delivered_at{};
};
