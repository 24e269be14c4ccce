#pragma once
// tr_sender_t: the one sending thread of this bundle, serving every
// transmitter instance in the process.
//
// Each instance's audio callback writes its messages into its own outbox (see
// tr_outbox_t) and marks the end of the block; this thread takes the records
// out and hands them to the instances' session clients. One thread for all
// instances keeps the thread count and the wake-ups from growing with the
// number of instances.
//
// How the thread learns that a block is ready, without the audio thread
// making a system call for it: every block end carries a time stamp (a vDSO
// clock read, no system call), and from these the thread learns each
// instance's block rhythm (tr_block_rhythm_t). It sleeps until the earliest
// block expected next, then looks at short intervals until that block is
// there. A block later than expected (an irregular host) is picked up by a
// millisecond poll. The audio thread wakes the thread only when it sleeps
// with no stream at all (the first block after a quiet spell): one
// non-blocking write per stream start, never one per block.
//
// The thread also runs the instances' session clients' network loops
// (net_driver()) while their connections are open: a source writes its frames
// by polling its client right after handing them over, and while a stream
// flows all clients are polled every `net_poll` interval for what arrived. So
// a block's frames go out without waking any other thread, and no instance
// needs a network thread of its own. Connections are made on the driver's one
// set-up thread.
//
// While no instance streams, the thread sleeps on the open clients' loops: it
// wakes for what arrives or is due on a connection (a ping, a close), for work
// queued on a loop from another thread, and for a first block. It looks at the
// `idle` interval on its own only while something has to be watched that wakes
// nobody: a source's housekeeping after its stream ended
// (source_t::needs_looks). An idle process, signed in or not, costs no
// wake-ups.
//
// Threads: add() and remove() from any thread but the audio thread and this
// one; block_ended() only from the source's audio thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transmitter/client/ws_net_driver.h"
#include "transmitter/plugin/tr_block_rhythm.h"

class tr_sender_t
{
public:
    using clock = std::chrono::steady_clock;

    /// What the sender serves: one instance.
    class source_t
    {
    public:
        virtual ~source_t() = default;

        /// Sender thread: sends what is ready and does the housekeeping that
        /// must not wait for a block. Returns true when it sent anything.
        virtual bool serve(clock::time_point now) = 0;
        /// Any thread: records are waiting.
        virtual bool has_records() const noexcept = 0;
        /// Sender thread: serve() still has work to do while no record comes
        /// (letting go of what the stream used, a figure to refresh), so the
        /// thread keeps looking at its idle interval instead of sleeping.
        virtual bool needs_looks() const { return false; }

    private:
        friend class tr_sender_t;
        // Written by the audio thread at each block end.
        std::atomic<int64_t> m_ended_ns{0};
        std::atomic<uint32_t> m_ended_blocks{0};
        // The sender's own view (guarded by the sender's source list lock), on
        // a cache line of its own: the audio thread's stamps above do not
        // have to fetch it back after every visit of the sender.
        alignas(64) uint32_t m_seen_blocks = 0;
        clock::time_point m_last_sent{};
        tr_block_rhythm_t m_rhythm;
    };

    /// Intervals of the sender's wake-ups.
    struct timing_t
    {
        /// Looks this long before a block's expected end (a sleep overshoots).
        std::chrono::microseconds lead{30};
        /// First interval of the looks while an expected block is not there
        /// yet (they grow with its lateness).
        std::chrono::microseconds fine{50};
        /// After this much of a period past the expected end (at most
        /// late_limit), the block counts as late: the coarse poll takes over.
        double late_fraction = 0.5;
        std::chrono::microseconds late_limit{2000};
        /// Poll while a stream flows but no rhythm is known or a block is late.
        std::chrono::microseconds coarse{1000};
        /// Looks while no instance streams but a source or a connection
        /// attempt needs watching (otherwise the thread sleeps until woken).
        std::chrono::milliseconds idle{5};
        /// An instance that sent nothing for this long no longer streams.
        std::chrono::milliseconds stream_gap{100};
        /// Every client's network loop is polled at least this often.
        std::chrono::milliseconds net_poll{5};
    };

    tr_sender_t();
    explicit tr_sender_t(timing_t timing);
    /// Stops and joins the thread.
    ~tr_sender_t();

    tr_sender_t(const tr_sender_t&) = delete;
    tr_sender_t& operator=(const tr_sender_t&) = delete;

    /// The process's sender, made with the first instance and ended with the
    /// last one that holds it.
    static std::shared_ptr<tr_sender_t> shared();

    /// Starts serving `source`.
    void add(source_t& source);
    /// Stops serving `source`; once this returns, the thread does not touch it again.
    void remove(source_t& source);

    /// Audio thread, after the block's records were written: stamps the block
    /// end, and wakes the thread when it sleeps without a stream and there is
    /// something to send.
    void block_ended(source_t& source) noexcept;

    /// The driver of the clients' network loops this thread runs; give it to
    /// the clients of the instances served here.
    const std::shared_ptr<ws_net_driver_t>& net_driver() const noexcept { return m_net; }

    /// Wake-ups of the thread so far (for measurements and tests).
    uint64_t wakeups() const noexcept { return m_wakeups.load(std::memory_order_relaxed); }

private:
    void run();
    // Serves every source once; returns the time of the next look.
    clock::time_point serve_all(clock::time_point now, bool& streaming);
    clock::time_point next_look(source_t& s, clock::time_point now) const;
    void sleep_until(clock::time_point when);
    // No stream: sleeps until woken, or until the next look when one is needed.
    void sleep_idle();

    const timing_t m_timing;
    // Connections are made on the driver's set-up thread: a TLS handshake or an encoder
    // built for a new connection never holds up the instances' blocks.
    const std::shared_ptr<ws_net_driver_t> m_net =
        std::make_shared<ws_net_driver_t>(ws_net_driver_t::setup_t::own_thread);
    clock::time_point m_next_net_poll{}; // this thread only
    std::mutex m_mx;                     // guards m_sources and each source's sender view
    std::vector<source_t*> m_sources;
    std::atomic<bool> m_stop{false};
    // Read by every audio callback: kept apart from what the thread writes on each wake-up.
    alignas(64) std::atomic<bool> m_idle{false}; // sleeping in m_net without a stream
    alignas(64) std::atomic<uint64_t> m_wakeups{0};
    std::thread m_thread;
};
