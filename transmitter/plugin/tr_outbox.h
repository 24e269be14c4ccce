#pragma once
// tr_outbox_t: what the audio thread hands to the network side, without
// allocating, locking or waiting.
//
// The audio callback must never call into the WebSocket library (every send
// there allocates a message, takes the connection's write lock and may run a
// connection's destructor). Instead it writes compact records into this
// fixed-size single-producer/single-consumer byte ring, and the sender thread
// takes them out in order and turns them into sends. Order is
// kept: a block's clock messages, audio and MIDI leave in the order they were
// written.
//
// A record is {kind, tag, sequence number, payload bytes}. The payload is the
// concatenation of up to two byte spans, so a fixed header struct and a
// variable byte run (MIDI bytes, a packet) go in with one call.
//
// Threads: push() only from one producer (the audio thread); pop() and
// done() only from one consumer (the sender thread). pending_bytes() and
// empty() from anywhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class tr_outbox_t
{
public:
    struct record_t
    {
        uint32_t kind = 0;
        uint32_t seq = 0;          ///< caller's grouping number (the block number)
        const void* tag = nullptr; ///< caller's identity of the destination; never dereferenced here
        const uint8_t* data = nullptr;
        size_t size = 0;
    };

    /// Capacity in bytes, allocated here once.
    explicit tr_outbox_t(size_t capacity);
    ~tr_outbox_t();

    tr_outbox_t(const tr_outbox_t&) = delete;
    tr_outbox_t& operator=(const tr_outbox_t&) = delete;

    /// Producer: appends one record of size_a + size_b payload bytes. A null
    /// span with a size is written as zeros. False (nothing written) when the
    /// ring has no room. Nobody is woken: the consumer looks on its own.
    bool push(uint32_t kind, uint32_t seq, const void* tag, const void* a, size_t size_a, const void* b = nullptr,
              size_t size_b = 0) noexcept;

    /// Consumer: the oldest record, valid until done(). False when empty.
    bool pop(record_t& out) noexcept;
    /// Consumer: releases the record returned by the last pop.
    void done() noexcept;

    /// Payload bytes pushed and not yet released by the consumer.
    size_t pending_bytes() const noexcept { return m_pending.load(std::memory_order_acquire); }
    /// Records pushed and not yet released.
    size_t pending_records() const noexcept { return m_records.load(); }
    /// Records refused for lack of room since construction.
    uint64_t refused() const noexcept { return m_refused.load(std::memory_order_relaxed); }

    size_t capacity() const noexcept { return m_capacity; }

private:
    struct header_t;

    std::unique_ptr<uint8_t[]> m_ring;
    const size_t m_capacity;
    // Free-running byte positions; the ring index is position % capacity.
    std::atomic<uint64_t> m_write{0};
    std::atomic<uint64_t> m_read{0};
    uint64_t m_pop_end = 0; // consumer only: read position after the popped record
    size_t m_pop_size = 0;  // consumer only: payload size of the popped record
    std::atomic<size_t> m_pending{0};
    std::atomic<size_t> m_records{0};
    std::atomic<uint64_t> m_refused{0};
};
