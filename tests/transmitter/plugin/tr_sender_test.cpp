// The bundle's sender thread: the block rhythm it learns, and how it serves
// its sources.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "transmitter/plugin/tr_block_rhythm.h"
#include "transmitter/plugin/tr_sender.h"

namespace
{
constexpr int64_t c_ms = 1000000;

struct rhythm_case_t
{
    const char* name;
    std::vector<std::pair<int64_t, uint32_t>> ends; // (end, blocks since the previous call)
    int64_t period;
    int64_t next_end;
};

TEST(tr_block_rhythm, predicts_the_next_block_end)
{
    const rhythm_case_t cases[] = {
        {"nothing seen", {}, 0, 0},
        {"one block", {{100 * c_ms, 1}}, 0, 0},
        {"steady", {{100 * c_ms, 1}, {110 * c_ms, 1}, {120 * c_ms, 1}}, 10 * c_ms, 130 * c_ms},
        {"jitter averages out",
         {{100 * c_ms, 1}, {111 * c_ms, 1}, {119 * c_ms, 1}, {130 * c_ms, 1}},
         10 * c_ms,
         140 * c_ms},
        {"two blocks seen at once", {{100 * c_ms, 1}, {110 * c_ms, 1}, {130 * c_ms, 2}}, 10 * c_ms, 140 * c_ms},
        {"a pause starts over", {{100 * c_ms, 1}, {110 * c_ms, 1}, {500 * c_ms, 1}}, 0, 0},
        {"and learns again after it",
         {{100 * c_ms, 1}, {110 * c_ms, 1}, {500 * c_ms, 1}, {505 * c_ms, 1}},
         5 * c_ms,
         510 * c_ms},
        {"time going back starts over", {{100 * c_ms, 1}, {110 * c_ms, 1}, {90 * c_ms, 1}}, 0, 0},
    };
    for (const auto& c : cases)
    {
        tr_block_rhythm_t r;
        for (const auto& [end, blocks] : c.ends)
            r.observe(end, blocks);
        EXPECT_EQ(r.period_ns(), c.period) << c.name;
        EXPECT_EQ(r.next_end_ns(), c.next_end) << c.name;
    }
}

TEST(tr_block_rhythm, follows_a_changed_period_within_its_window)
{
    tr_block_rhythm_t r;
    int64_t t = 0;
    for (int i = 0; i < 20; ++i)
        r.observe(t += 10 * c_ms, 1);
    for (int i = 0; i <= tr_block_rhythm_t::c_window; ++i)
        r.observe(t += 12 * c_ms, 1);
    EXPECT_EQ(r.period_ns(), 12 * c_ms);
}

// A source that counts what the sender does with it.
struct fake_source_t : tr_sender_t::source_t
{
    std::atomic<int> records{0};
    std::atomic<int> sent{0};
    std::atomic<int> serves{0};
    std::atomic<bool> removed{false};
    std::atomic<bool> served_after_removal{false};
    std::atomic<bool> looks{false};

    bool serve(tr_sender_t::clock::time_point) override
    {
        if (removed.load())
            served_after_removal.store(true);
        serves.fetch_add(1);
        const int n = records.exchange(0);
        sent.fetch_add(n);
        return n > 0;
    }
    bool has_records() const noexcept override { return records.load() != 0; }
    bool needs_looks() const override { return looks.load(); }
};

TEST(tr_sender, serves_blocks_at_their_rhythm_without_waking_per_poll)
{
    tr_sender_t sender;
    fake_source_t a, b;
    sender.add(a);
    sender.add(b);
    // Two instances at a 5 ms period, as a host's audio thread drives them.
    constexpr int c_blocks = 200;
    const auto period = std::chrono::milliseconds(5);
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < c_blocks; ++i)
    {
        std::this_thread::sleep_until(due += period);
        for (fake_source_t* s : {&a, &b})
        {
            s->records.fetch_add(1);
            sender.block_ended(*s);
        }
    }
    ASSERT_TRUE(eventually([&] { return a.sent.load() == c_blocks && b.sent.load() == c_blocks; }));
    // Fewer wake-ups than a poll every millisecond would take (5 a block), for
    // both instances together; a busy loop would take far more.
    EXPECT_LT(sender.wakeups(), uint64_t(5 * c_blocks));
    sender.remove(a);
    sender.remove(b);
}

TEST(tr_sender, wakes_from_idle_for_the_first_block_and_lets_go_on_remove)
{
    tr_sender_t::timing_t timing;
    timing.idle = std::chrono::milliseconds(10000); // only the audio thread's wake-up can bring it in time
    tr_sender_t sender(timing);
    fake_source_t s;
    sender.add(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // asleep, no stream
    s.records.fetch_add(1);
    sender.block_ended(s);
    EXPECT_TRUE(eventually([&] { return s.sent.load() == 1; }, std::chrono::seconds(5)));

    sender.remove(s);
    s.removed.store(true);
    for (int i = 0; i < 20; ++i)
    {
        s.records.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(s.served_after_removal.load());
}

// With no stream the thread sleeps until woken; it looks at its idle interval only while a
// source asks for it (housekeeping after a stream), and sleeps again once none does.
TEST(tr_sender, sleeps_without_a_stream_and_looks_only_while_a_source_asks)
{
    tr_sender_t sender;
    fake_source_t s;
    sender.add(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t before = sender.wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sender.wakeups(), before) << "woke with nothing to do";

    s.looks.store(true);
    s.records.fetch_add(1);
    sender.block_ended(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the stream's end
    const int served = s.serves.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(s.serves.load() - served, 10) << "no looks while a source asks for them";
    s.looks.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = sender.wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sender.wakeups(), before) << "kept looking once nobody asked";
    sender.remove(s);
}

TEST(tr_sender, one_thread_per_process)
{
    auto first = tr_sender_t::shared();
    EXPECT_EQ(tr_sender_t::shared(), first);
    const std::weak_ptr<tr_sender_t> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired()); // the last holder ends it
}
} // namespace
