// The send gate's rule, and the dating of what waits, on simulated links: an hour of a link
// runs in a loop, with a model of a receiver that plays each burst one latency after it began
// to arrive.

#include "transmitter/plugin/tr_send_gate.h"
#include "transmitter/plugin/tr_backlog_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using clock_t_ = tr_send_gate_t::clock;
using us = std::chrono::microseconds;

const clock_t_::time_point t0{std::chrono::hours(1)};

tr_send_gate_t::backlog_t waiting(size_t bytes, us delay = 0us, us link_queue = 0us)
{
    return {bytes, delay, link_queue};
}

TEST(tr_send_gate, holds_late_or_excessive_stream_and_resumes_after_a_pause_longer_than_the_latency)
{
    const double latency = 0.5;
    const tr_send_gate_t::options_t o;
    struct case_t
    {
        const char* what;
        tr_send_gate_t::backlog_t backlog;
        bool held;
    };
    const case_t cases[] = {
        {"nothing waits", waiting(0), false},
        {"little waits, long (a clean link's last bytes)", waiting(o.floor_bytes, 10s), false},
        {"much waits, young", waiting(o.ceiling_bytes, 0us), false},
        {"much waits, just in time", waiting(o.floor_bytes + 1, 374ms), false},
        {"much waits, late", waiting(o.floor_bytes + 1, 375ms), true},
        {"late once the link's queue is added", waiting(o.floor_bytes + 1, 200ms, 175ms), true},
        {"late while the window still opens", {o.floor_bytes + 1, 375ms, 0us, true}, false},
        {"over the ceiling while the window still opens", {o.ceiling_bytes + 1, 0us, 0us, true}, true},
        {"over the ceiling, young", waiting(o.ceiling_bytes + 1, 0us), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        tr_send_gate_t gate;
        const auto d = gate.decide(t0, c.backlog, latency);
        EXPECT_EQ(d.send, !c.held);
        EXPECT_EQ(d.first_dropped, c.held);
        EXPECT_FALSE(d.resumed);
    }

    // Held at t0; still draining 2 s later; drained from t0 + 2 s with the link queueing 100 ms.
    tr_send_gate_t gate;
    EXPECT_TRUE(gate.decide(t0, waiting(o.ceiling_bytes + 1), latency).first_dropped);
    auto d = gate.decide(t0 + 2s, waiting(o.drained_bytes + 1), latency);
    EXPECT_FALSE(d.send);
    EXPECT_FALSE(d.first_dropped) << "one spell, one first drop";
    const auto drained = t0 + 2s;
    const us pause = 500ms + 100ms + o.resume_margin;
    EXPECT_FALSE(gate.decide(drained, waiting(o.drained_bytes, 0us, 100ms), latency).send);
    EXPECT_FALSE(gate.decide(drained + pause - 1us, waiting(0, 0us, 100ms), latency).send);
    // What waits grows again (a transport change, a note): the pause starts again when it drains.
    EXPECT_FALSE(gate.decide(drained + pause, waiting(o.drained_bytes + 1), latency).send);
    const auto again = drained + pause + 1ms;
    EXPECT_FALSE(gate.decide(again, waiting(0, 0us, 100ms), latency).send);
    EXPECT_FALSE(gate.decide(again + pause - 1us, waiting(0, 0us, 100ms), latency).send);
    d = gate.decide(again + pause, waiting(0, 0us, 100ms), latency);
    EXPECT_TRUE(d.send);
    EXPECT_TRUE(d.resumed);
    d = gate.decide(again + pause + 10ms, waiting(0), latency);
    EXPECT_TRUE(d.send);
    EXPECT_FALSE(d.resumed) << "resumed once";

    // Drained at once (a spell that ends at the relay's side): one latency from the first drop.
    tr_send_gate_t quick;
    EXPECT_FALSE(quick.decide(t0, waiting(o.ceiling_bytes + 1), 2.0).send);
    EXPECT_FALSE(quick.decide(t0 + 10ms, waiting(0), 2.0).send);
    EXPECT_FALSE(quick.decide(t0 + 2s, waiting(0), 2.0).send);
    EXPECT_TRUE(quick.decide(t0 + 10ms + 2s + o.resume_margin, waiting(0), 2.0).resumed);
}

TEST(tr_backlog_delay, the_oldest_waiting_byte_by_when_it_was_handed_or_the_newest_by_the_pace)
{
    tr_backlog_delay_t d;
    EXPECT_EQ(d.observe(t0, 0, 0), 0us);
    d.observe(t0, 1000, 1000);
    d.observe(t0 + 10ms, 3000, 3000);
    d.observe(t0 + 20ms, 6000, 6000);
    // Too young a history for a pace: the age alone.
    EXPECT_EQ(d.observe(t0 + 100ms, 6000, 6000), 100ms) << "all waits";
    EXPECT_EQ(d.observe(t0 + 100ms, 6000, 5001), 100ms) << "byte 999, handed by t0, waits";
    EXPECT_EQ(d.observe(t0 + 100ms, 6000, 5000), 90ms) << "byte 1000 was handed by t0 + 10 ms";
    EXPECT_EQ(d.observe(t0 + 100ms, 6000, 3000), 80ms);
    EXPECT_EQ(d.observe(t0 + 100ms, 6000, 0), 0us);

    // 100 bytes handed and 80 taken every 10 ms: after a second 2000 bytes wait, the oldest handed
    // 200 ms ago, and at 8000 bytes a second the newest leaves in 250 ms.
    tr_backlog_delay_t paced;
    us last{};
    for (int i = 0; i <= 100; ++i)
        last = paced.observe(t0 + 10ms * i, uint64_t(i) * 100, size_t(i) * 20);
    EXPECT_NEAR(double(last.count()), 250000, 5000);

    // Then nothing is taken for 300 ms (a retransmission): the pace before stands, and the age
    // grows with the pause, as it does for a stall.
    const auto paused = t0 + 1000ms;
    for (int i = 1; i <= 30; ++i)
        last = paced.observe(paused + 10ms * i, 10000 + uint64_t(i) * 100, 2000 + size_t(i) * 100);
    EXPECT_NEAR(double(last.count()), 625000, 10000) << "5000 bytes at the 8000 a second before";
    for (int i = 31; i <= 80; ++i)
        last = paced.observe(paused + 10ms * i, 10000 + uint64_t(i) * 100, 2000 + size_t(i) * 100);
    EXPECT_NEAR(double(last.count()), 1250000, 10000) << "10000 bytes at the 8000 a second before";

    // A count that falls is another client's: its history starts again.
    EXPECT_EQ(paced.observe(t0 + 2000ms, 10, 10), 0us);
    EXPECT_EQ(paced.observe(t0 + 2010ms, 10, 10), 10ms);
}

// ---- Simulated links ------------------------------------------------------------------------

// A transmitter sending 512-frame blocks at 48 kHz through a link of `link_bps` (with random
// jitter in what it carries per block), and a receiver that starts a burst when its arrival
// pause exceeds the latency and plays the burst from one latency after its first arrival.
struct link_run_t
{
    int blocks_sent = 0, blocks_held = 0, spells = 0;
    double most_waiting = 0;       // bytes
    int underruns = 0;             // blocks of a run that arrived after their play time
    std::vector<double> runs_s;    // the runs of sound the receiver plays, in seconds
    double shortest_pause_s = 1e9; // between the last arrival of a run and the next one's first
    double longest_delay_s = 0;    // from a block's hand-over to its arrival
};

link_run_t run_link(double stream_bps, double link_bps, double seconds, double latency, double link_queue_s = 0,
                    double jitter = 0.1, int burst_blocks = 1)
{
    constexpr double block_s = 512.0 / 48000.0;
    const double block_bytes = stream_bps / 8 * block_s;
    tr_send_gate_t gate;
    tr_backlog_delay_t dating;
    us late{0};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> carry(1 - jitter, 1 + jitter);
    struct queued_t
    {
        double bytes;
        double handed_s;
    };
    std::deque<queued_t> queue; // on this side, oldest first
    double queued = 0;
    uint64_t handed = 0;
    std::vector<std::pair<double, double>> arrivals; // (handed, arrived) of every block sent
    link_run_t r;
    const auto at = [](double s)
    { return t0 + std::chrono::duration_cast<clock_t_::duration>(std::chrono::duration<double>(s)); };
    const int blocks = int(seconds / block_s);
    for (int b = 0; b < blocks; ++b)
    {
        const double now = b * block_s;
        r.most_waiting = std::max(r.most_waiting, queued);
        // The sender thread's view after the previous block.
        const auto d = gate.decide(at(now), {size_t(queued), late, us(int64_t(link_queue_s * 1e6))}, latency);
        r.spells += d.first_dropped ? 1 : 0;
        if (d.send)
        {
            queue.push_back({block_bytes, now});
            queued += block_bytes;
            handed += uint64_t(block_bytes);
            ++r.blocks_sent;
        }
        else
            ++r.blocks_held;
        // The link carries its share of this block's time, oldest bytes first (or, as a link that
        // takes a window a round trip, the share of `burst_blocks` blocks every so many).
        double room = b % burst_blocks == 0 ? link_bps / 8 * block_s * burst_blocks * carry(random) : 0;
        while (room > 0 && !queue.empty())
        {
            const double take = std::min(room, queue.front().bytes);
            queue.front().bytes -= take;
            queued -= take;
            room -= take;
            if (queue.front().bytes <= 1e-9)
            {
                arrivals.push_back({queue.front().handed_s, now + block_s + link_queue_s});
                queue.pop_front();
            }
        }
        late = dating.observe(at(now + block_s), handed, size_t(queued));
    }
    // The receiver: bursts by arrival pauses, a block plays one latency after its burst's first
    // arrival plus its place in the burst.
    double burst_start = -1, last = -1;
    int in_burst = 0;
    for (const auto& [handed_s, arrived] : arrivals)
    {
        r.longest_delay_s = std::max(r.longest_delay_s, arrived - handed_s);
        if (last < 0 || arrived - last > latency)
        {
            if (last >= 0)
            {
                r.runs_s.push_back(in_burst * block_s);
                r.shortest_pause_s = std::min(r.shortest_pause_s, arrived - last);
            }
            burst_start = arrived;
            in_burst = 0;
        }
        if (arrived > burst_start + latency + in_burst * block_s)
            ++r.underruns;
        ++in_burst;
        last = arrived;
    }
    if (in_burst > 0)
        r.runs_s.push_back(in_burst * block_s);
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

TEST(tr_send_gate, an_hour_of_a_link_too_slow_for_the_stream_plays_in_long_runs_without_underruns)
{
    // A run cannot last longer than the cushion lets the link fall behind: at most
    // latency x link / (stream - link) seconds of stream.
    struct case_t
    {
        const char* what;
        double stream_bps, link_bps, latency, link_queue_s;
        double median_run_s;
    };
    const case_t cases[] = {
        {"raw float stereo through 2.5 Mbit/s", 3072000, 2500000, 0.5, 0.0, 1.0},
        {"the same, the link queueing 100 ms", 3072000, 2500000, 0.5, 0.1, 1.0},
        {"raw float stereo through half its rate", 3072000, 1536000, 0.5, 0.0, 0.3},
        {"PCM 16 through 1.2 Mbit/s, latency 1 s", 1536000, 1200000, 1.0, 0.0, 2.0},
        // Held at the byte ceiling before it is late.
        {"8 channels of raw float through 10 Mbit/s", 12288000, 10000000, 0.5, 0.0, 0.8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = run_link(c.stream_bps, c.link_bps, 3600, c.latency, c.link_queue_s);
        ASSERT_GT(r.spells, 0);
        EXPECT_EQ(r.underruns, 0) << "every block of a run arrives in time";
        EXPECT_GT(r.shortest_pause_s, c.latency) << "every run starts a new burst with its cushion";
        EXPECT_GE(median(r.runs_s), c.median_run_s);
        EXPECT_LE(double(r.spells) / 3600, 1.0) << "at most a gap a second";
        EXPECT_LE(r.longest_delay_s, c.latency + c.link_queue_s + 0.05);
    }
}

TEST(tr_send_gate, links_that_carry_the_stream_hold_nothing)
{
    struct case_t
    {
        const char* what;
        double stream_bps, link_bps;
        double jitter;
        int burst_blocks;
    };
    const case_t cases[] = {
        {"raw float stereo, 10 % to spare", 3072000, 3400000, 0.3, 1},
        {"8 channels of raw float, 20 % to spare", 12288000, 14800000, 0.5, 1},
        {"Opus 128 kbit/s, bursty link of 160 kbit/s", 128000, 160000, 0.9, 1},
        // Over the floor between bursts, never late.
        {"raw float stereo in bursts every 100 ms", 3072000, 3700000, 0.3, 10},
        {"8 channels of raw float in bursts every 100 ms", 12288000, 14800000, 0.3, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = run_link(c.stream_bps, c.link_bps, 3600, 0.5, 0.0, c.jitter, c.burst_blocks);
        EXPECT_GT(r.most_waiting, tr_send_gate_t::options_t{}.floor_bytes * (c.burst_blocks > 1 ? 1 : 0));
        EXPECT_EQ(r.spells, 0);
        EXPECT_EQ(r.blocks_held, 0);
    }
}

} // namespace
