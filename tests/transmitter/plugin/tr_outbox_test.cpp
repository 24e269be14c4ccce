// The audio thread's outbox: records come out whole and in order, counted
// until released, whether the ring wraps or is full.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "transmitter/plugin/tr_outbox.h"

namespace
{
// A record's payload: its number repeated, so a torn or misplaced record shows.
std::vector<uint8_t> payload(uint32_t n, size_t size)
{
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = uint8_t(n * 31 + i);
    return p;
}

void expect_record(tr_outbox_t& box, uint32_t n, size_t size)
{
    tr_outbox_t::record_t r;
    ASSERT_TRUE(box.pop(r)) << n;
    EXPECT_EQ(r.kind, 7u);
    EXPECT_EQ(r.seq, n);
    ASSERT_EQ(r.size, size) << n;
    EXPECT_EQ(std::memcmp(r.data, payload(n, size).data(), size), 0) << n;
    box.done();
}
} // namespace

// Sizes chosen so records end at every distance from the ring's end, with
// the consumer sometimes keeping up and sometimes behind by a few records.
TEST(tr_outbox, records_whole_and_in_order_through_wraps)
{
    tr_outbox_t box(2048); // room for the largest burst and backlog, wherever they fall
    uint32_t pushed = 0, popped = 0;
    size_t pending_bytes = 0;
    for (int round = 0; round < 400; ++round)
    {
        const int burst = 1 + round % 4;
        for (int i = 0; i < burst; ++i, ++pushed)
        {
            const size_t size = size_t(pushed * 37 % 200);
            const auto p = payload(pushed, size);
            ASSERT_TRUE(box.push(7, pushed, nullptr, p.data(), size / 2, p.data() + size / 2, size - size / 2));
            pending_bytes += size;
        }
        EXPECT_EQ(box.pending_records(), size_t(pushed - popped));
        EXPECT_EQ(box.pending_bytes(), pending_bytes);
        // Behind by up to two records every other round, drained otherwise.
        const uint32_t keep = round % 2 ? uint32_t(round % 3) : 0;
        while (pushed - popped > keep)
        {
            const size_t size = size_t(popped * 37 % 200);
            expect_record(box, popped, size);
            pending_bytes -= size;
            ++popped;
        }
    }
    EXPECT_EQ(box.refused(), 0u);
}

TEST(tr_outbox, full_ring_refuses_without_losing_what_it_holds)
{
    tr_outbox_t box(1024);
    const auto p = payload(0, 100);
    uint32_t n = 0;
    while (box.push(7, n, nullptr, payload(n, 100).data(), 100))
        ++n;
    EXPECT_GT(n, 5u);
    EXPECT_EQ(box.refused(), 1u);
    EXPECT_FALSE(box.push(7, 99, nullptr, p.data(), 2000)); // larger than the ring
    EXPECT_EQ(box.pending_records(), size_t(n));
    for (uint32_t i = 0; i < n; ++i)
        expect_record(box, i, 100);
    tr_outbox_t::record_t r;
    EXPECT_FALSE(box.pop(r));
    EXPECT_EQ(box.pending_bytes(), 0u);
    EXPECT_TRUE(box.push(7, n, nullptr, payload(n, 100).data(), 100));
    expect_record(box, n, 100);
}

// One producer and one consumer thread, as the audio and sender threads use it.
TEST(tr_outbox, producer_and_consumer_threads)
{
    tr_outbox_t box(4096);
    constexpr uint32_t c_count = 200000;
    std::thread consumer(
        [&]
        {
            for (uint32_t n = 0; n < c_count;)
            {
                tr_outbox_t::record_t r;
                if (!box.pop(r))
                    continue;
                const size_t size = size_t(n % 300);
                ASSERT_EQ(r.seq, n);
                ASSERT_EQ(r.size, size);
                ASSERT_EQ(std::memcmp(r.data, payload(n, size).data(), size), 0) << n;
                box.done();
                ++n;
            }
        });
    std::vector<uint8_t> p;
    for (uint32_t n = 0; n < c_count;)
    {
        const size_t size = size_t(n % 300);
        p = payload(n, size);
        if (box.push(7, n, nullptr, p.data(), size))
            ++n;
    }
    consumer.join();
    EXPECT_EQ(box.pending_records(), 0u);
    EXPECT_EQ(box.pending_bytes(), 0u);
}
