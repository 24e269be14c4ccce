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
// done() only from one consumer (the sender thread). pending_bytes(),
// pending_records() and refused() from anywhere.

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
    size_t pending_bytes() const noexcept
    {
        // Released first: what is released was pushed before, so the difference never goes below 0.
        const uint64_t released = m_cons.bytes.load(std::memory_order_acquire);
        return size_t(m_prod.bytes.load(std::memory_order_acquire) - released);
    }
    /// Records pushed and not yet released.
    size_t pending_records() const noexcept
    {
        const uint64_t released = m_cons.records.load(std::memory_order_acquire);
        return size_t(m_prod.records.load(std::memory_order_acquire) - released);
    }
    /// Records refused for lack of room since construction.
    uint64_t refused() const noexcept { return m_prod.refused.load(std::memory_order_relaxed); }

    size_t capacity() const noexcept { return m_capacity; }

private:
    struct header_t;

    std::unique_ptr<uint8_t[]> m_ring;
    const size_t m_capacity;
    // Each side writes only its own counters (plain stores, no read-modify-write,
    // which on most processors would wait for the block's copied bytes to be
    // written out), and each side's counters have a cache line of their own,
    // so the other side's reads do not pull it away while it writes.
    // Positions are free-running byte counts; the ring index is position % capacity.
    struct alignas(64) producer_t
    {
        std::atomic<uint64_t> write{0};
        std::atomic<uint64_t> bytes{0};   // payload bytes pushed
        std::atomic<uint64_t> records{0}; // records pushed
        std::atomic<uint64_t> refused{0};
    } m_prod;
    struct alignas(64) consumer_t
    {
        std::atomic<uint64_t> read{0};
        std::atomic<uint64_t> bytes{0};   // payload bytes released
        std::atomic<uint64_t> records{0}; // records released
        uint64_t pop_end = 0;             // read position after the popped record
        size_t pop_size = 0;              // payload size of the popped record
    } m_cons;
};
