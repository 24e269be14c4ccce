#include "transmitter/plugin/tr_outbox.h"

#include <cstring>

struct tr_outbox_t::header_t
{
    uint32_t total; // bytes the record takes in the ring, header included, a multiple of 8
    uint32_t kind;
    uint32_t seq;
    uint32_t size;
    const void* tag;
};

namespace
{
constexpr uint32_t c_pad = 0xffffffffu;

constexpr size_t align8(size_t n)
{
    return (n + 7) & ~size_t(7);
}
} // namespace

tr_outbox_t::tr_outbox_t(size_t capacity)
    : m_ring(new uint8_t[align8(capacity < 64 ? 64 : capacity)]()), m_capacity(align8(capacity < 64 ? 64 : capacity))
{
}

tr_outbox_t::~tr_outbox_t() = default;

bool tr_outbox_t::push(uint32_t kind, uint32_t seq, const void* tag, const void* a, size_t size_a, const void* b,
                       size_t size_b) noexcept
{
    const size_t size = size_a + size_b;
    const size_t total = align8(sizeof(header_t) + size);
    const uint64_t w = m_prod.write.load(std::memory_order_relaxed);
    const uint64_t r = m_cons.read.load(std::memory_order_acquire);
    const size_t used = size_t(w - r);
    const size_t at = size_t(w % m_capacity);
    const size_t to_end = m_capacity - at;
    // A record never wraps: when it does not fit before the end, the rest of
    // the ring up to the end is skipped.
    const size_t skip = total <= to_end ? 0 : to_end;
    if (total > m_capacity || used + skip + total > m_capacity || size > UINT32_MAX)
    {
        m_prod.refused.store(m_prod.refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return false;
    }
    if (skip >= sizeof(header_t))
    {
        header_t pad{uint32_t(skip), c_pad, 0, 0, nullptr};
        std::memcpy(&m_ring[at], &pad, sizeof pad);
    }
    uint8_t* p = &m_ring[skip ? 0 : at];
    const header_t h{uint32_t(total), kind, seq, uint32_t(size), tag};
    std::memcpy(p, &h, sizeof h);
    // A null span is written as zeros (a channel the host did not supply).
    if (size_a)
        a ? (void)std::memcpy(p + sizeof h, a, size_a) : (void)std::memset(p + sizeof h, 0, size_a);
    if (size_b)
        b ? (void)std::memcpy(p + sizeof h + size_a, b, size_b) : (void)std::memset(p + sizeof h + size_a, 0, size_b);
    // The counts before the position: whoever sees the record also sees it counted.
    m_prod.bytes.store(m_prod.bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    m_prod.records.store(m_prod.records.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_prod.write.store(w + skip + total, std::memory_order_release);
    return true;
}

bool tr_outbox_t::pop(record_t& out) noexcept
{
    uint64_t r = m_cons.read.load(std::memory_order_relaxed);
    const uint64_t w = m_prod.write.load(std::memory_order_acquire);
    if (r == w)
        return false;
    size_t at = size_t(r % m_capacity);
    size_t to_end = m_capacity - at;
    header_t h;
    if (to_end < sizeof(header_t))
    {
        r += to_end;
        at = 0;
    }
    else
    {
        std::memcpy(&h, &m_ring[at], sizeof h);
        if (h.kind == c_pad)
        {
            r += h.total;
            at = 0;
        }
    }
    if (r == w)
    {
        m_cons.read.store(r, std::memory_order_release);
        return false;
    }
    std::memcpy(&h, &m_ring[at], sizeof h);
    out.kind = h.kind;
    out.seq = h.seq;
    out.tag = h.tag;
    out.data = &m_ring[at + sizeof h];
    out.size = h.size;
    m_cons.pop_end = r + h.total;
    m_cons.pop_size = h.size;
    // Publishes the skipped padding; the record itself stays reserved until done().
    m_cons.read.store(r, std::memory_order_release);
    return true;
}

void tr_outbox_t::done() noexcept
{
    // The position first: a producer that sees the counts drop also finds the room.
    m_cons.read.store(m_cons.pop_end, std::memory_order_release);
    m_cons.bytes.store(m_cons.bytes.load(std::memory_order_relaxed) + m_cons.pop_size, std::memory_order_release);
    m_cons.records.store(m_cons.records.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_cons.pop_size = 0;
}
