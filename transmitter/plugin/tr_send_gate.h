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
// - Sending resumes once what waited has drained (`drained_bytes`), the link's queue has had time
//   to empty, and one latency has passed since then (and since the first dropped block): the
//   receivers see a pause longer than their latency and start the next run with a full cushion.
//
// A link that carries the stream never holds back a block. Times come from the caller, so a
// test can run hours of a link in a loop. One thread (the audio thread) owns the object; it
// neither allocates nor waits.

#include <chrono>
#include <cstddef>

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
    bool m_drained = false;
    clock::time_point m_first_dropped{};
    clock::time_point m_drained_at{};
};
