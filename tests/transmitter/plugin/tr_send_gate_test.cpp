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

TEST(tr_send_gate, the_pause_counts_from_when_the_relay_has_acknowledged_all_the_stream_sent)
{
    const double latency = 0.5;
    const tr_send_gate_t::options_t o;
    const us pause = 500ms + o.resume_margin; // the link's queue is in what was acknowledged
    const auto sent = [](size_t waiting, uint64_t taken, uint64_t acked)
    {
        tr_send_gate_t::backlog_t b{waiting, 0us, 100ms};
        b.taken = taken;
        b.acked = acked;
        return b;
    };

    tr_send_gate_t gate;
    EXPECT_TRUE(gate.decide(t0, sent(o.ceiling_bytes + 1, 1000, 0), latency).first_dropped);
    EXPECT_FALSE(gate.decide(t0 + 1s, sent(100, 50000, 40000), latency).send) << "the last bytes still wait";
    EXPECT_FALSE(gate.decide(t0 + 1100ms, sent(0, 60000, 40000), latency).send);
    // However long a piece takes to arrive (lost and sent again), the pause waits for it.
    EXPECT_FALSE(gate.decide(t0 + 3s, sent(0, 60000, 59999), latency).send);
    // A note sent meanwhile is not the stream's: the pause does not wait for it.
    const auto delivered = t0 + 3200ms;
    EXPECT_FALSE(gate.decide(delivered, sent(0, 60100, 60000), latency).send);
    EXPECT_FALSE(gate.decide(delivered + pause - 1us, sent(0, 60100, 60000), latency).send);
    auto d = gate.decide(delivered + pause, sent(0, 60100, 60000), latency);
    EXPECT_TRUE(d.send);
    EXPECT_TRUE(d.resumed);

    // Over a 200 ms round trip the acknowledgement came back 100 ms after the relay had the last
    // byte, and the next run takes 100 ms to get there: the relay's pause is that much longer.
    tr_send_gate_t far;
    EXPECT_TRUE(far.decide(t0, sent(o.ceiling_bytes + 1, 1000, 0), latency).first_dropped);
    auto far_sent = sent(0, 60000, 60000);
    far_sent.least_round_trip = 200ms;
    EXPECT_FALSE(far.decide(delivered, far_sent, latency).send);
    EXPECT_FALSE(far.decide(delivered + pause - 200ms - 1us, far_sent, latency).send);
    EXPECT_TRUE(far.decide(delivered + pause - 200ms, far_sent, latency).resumed);

    // A new connection counts from 0: nothing more of the old one's stream comes.
    tr_send_gate_t moved;
    EXPECT_TRUE(moved.decide(t0, sent(o.ceiling_bytes + 1, 1000, 0), latency).first_dropped);
    EXPECT_FALSE(moved.decide(t0 + 10ms, sent(0, 900000, 500000), latency).send);
    EXPECT_FALSE(moved.decide(t0 + 1s, sent(0, 300, 300), latency).send);
    EXPECT_TRUE(moved.decide(t0 + 1s + pause, sent(0, 300, 300), latency).resumed);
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

// A transmitter sending 512-frame blocks at 48 kHz through a link, and a receiver that starts a
// burst when its arrival pause exceeds the latency and plays the burst from one latency after its
// first arrival.
//
// The link takes its share of each block's time from what waits on this side, oldest bytes first
// (with random jitter in what it carries, or as a link that takes a window a round trip, the share
// of `burst_blocks` blocks every so many). What it takes is in flight: it reaches the receiver
// after the link's queue and half the round trip, in order, and its acknowledgement comes back
// half a round trip later. A piece lost (`loss`) arrives `resend_s` later, and what follows it
// waits behind it.
struct sim_link_t
{
    double stream_bps = 0, link_bps = 0;
    double latency = 0.5;
    double link_queue_s = 0; // the bottleneck's queue, as the round trip above its least
    double round_trip_s = 0; // the least
    double loss = 0;         // share of the pieces the link carries that are lost and sent again
    double resend_s = 0.25;
    double jitter = 0.1;
    int burst_blocks = 1;
};

struct link_run_t
{
    int blocks_sent = 0, blocks_held = 0, spells = 0;
    double most_waiting = 0;       // bytes
    int underruns = 0;             // blocks of a run that arrived after their play time
    std::vector<double> runs_s;    // the runs of sound the receiver plays, in seconds
    double shortest_pause_s = 1e9; // between the last arrival before a spell and the first after it
    double longest_delay_s = 0;    // from a block's hand-over to its arrival
};

link_run_t run_link(const sim_link_t& link, double seconds)
{
    constexpr double block_s = 512.0 / 48000.0;
    const double block_bytes = link.stream_bps / 8 * block_s;
    const double one_way_s = link.round_trip_s / 2;
    tr_send_gate_t gate;
    tr_backlog_delay_t dating;
    us late{0};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> carry(1 - link.jitter, 1 + link.jitter), draw(0, 1);
    struct queued_t
    {
        double bytes;
        double handed_s;
        bool resumed; // the first block after a spell
    };
    std::deque<queued_t> queue; // on this side, oldest first
    struct flight_t
    {
        double end;     // the count taken by the end of this piece
        double acked_s; // when its acknowledgement (and all before it) is back
    };
    std::deque<flight_t> flight; // taken, not yet acknowledged, oldest first
    double queued = 0, taken = 0, acked = 0, in_order_s = 0;
    uint64_t handed = 0;
    struct arrival_t
    {
        double handed_s, arrived_s;
        bool resumed;
    };
    std::vector<arrival_t> arrivals; // of every block sent
    link_run_t r;
    const auto at = [](double s)
    { return t0 + std::chrono::duration_cast<clock_t_::duration>(std::chrono::duration<double>(s)); };
    const int blocks = int(seconds / block_s);
    for (int b = 0; b < blocks; ++b)
    {
        const double now = b * block_s;
        r.most_waiting = std::max(r.most_waiting, queued);
        // The sender thread's view after the previous block.
        tr_send_gate_t::backlog_t backlog{size_t(queued), late, us(int64_t(link.link_queue_s * 1e6))};
        backlog.taken = uint64_t(taken);
        backlog.acked = uint64_t(acked);
        backlog.least_round_trip = us(int64_t(link.round_trip_s * 1e6));
        const auto d = gate.decide(at(now), backlog, link.latency);
        r.spells += d.first_dropped ? 1 : 0;
        if (d.send)
        {
            queue.push_back({block_bytes, now, d.resumed});
            queued += block_bytes;
            handed += uint64_t(block_bytes);
            ++r.blocks_sent;
        }
        else
            ++r.blocks_held;
        double room = b % link.burst_blocks == 0 ? link.link_bps / 8 * block_s * link.burst_blocks * carry(random) : 0;
        while (room > 0 && !queue.empty())
        {
            const double take = std::min(room, queue.front().bytes);
            queue.front().bytes -= take;
            queued -= take;
            room -= take;
            taken += take;
            const double sent_s = now + block_s;
            const double arrives_s =
                sent_s + link.link_queue_s + one_way_s + (draw(random) < link.loss ? link.resend_s : 0);
            in_order_s = std::max(in_order_s, arrives_s);
            flight.push_back({taken, in_order_s + one_way_s});
            if (queue.front().bytes <= 1e-9)
            {
                arrivals.push_back({queue.front().handed_s, in_order_s, queue.front().resumed});
                queue.pop_front();
            }
        }
        for (; !flight.empty() && flight.front().acked_s <= now + block_s; flight.pop_front())
            acked = flight.front().end;
        late = dating.observe(at(now + block_s), handed, size_t(queued));
    }
    // The receiver: bursts by arrival pauses, a block plays one latency after its burst's first
    // arrival plus its place in the burst.
    double burst_start = -1, last = -1;
    int in_burst = 0;
    for (const auto& [handed_s, arrived, resumed] : arrivals)
    {
        r.longest_delay_s = std::max(r.longest_delay_s, arrived - handed_s);
        if (resumed && last >= 0)
            r.shortest_pause_s = std::min(r.shortest_pause_s, arrived - last);
        if (last < 0 || arrived - last > link.latency)
        {
            if (last >= 0)
                r.runs_s.push_back(in_burst * block_s);
            burst_start = arrived;
            in_burst = 0;
        }
        if (arrived > burst_start + link.latency + in_burst * block_s)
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
        sim_link_t link;
        double median_run_s;
    };
    const case_t cases[] = {
        {"raw float stereo through 2.5 Mbit/s", {3072000, 2500000}, 1.0},
        {"the same over a 100 ms round trip, the link queueing 100 ms", {3072000, 2500000, 0.5, 0.1, 0.1}, 1.0},
        {"raw float stereo through half its rate", {3072000, 1536000}, 0.3},
        {"PCM 16 through 1.2 Mbit/s, latency 1 s", {1536000, 1200000, 1.0}, 2.0},
        // Held at the byte ceiling before it is late.
        {"8 channels of raw float through 10 Mbit/s", {12288000, 10000000}, 0.8},
        {"the same over a 200 ms round trip", {12288000, 10000000, 0.5, 0.0, 0.2}, 0.8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = run_link(c.link, 3600);
        ASSERT_GT(r.spells, 0);
        EXPECT_EQ(r.underruns, 0) << "every block of a run arrives in time";
        EXPECT_GT(r.shortest_pause_s, c.link.latency) << "every run starts a new burst with its cushion";
        EXPECT_GE(median(r.runs_s), c.median_run_s);
        EXPECT_LE(double(r.spells) / 3600, 1.0) << "at most a gap a second";
        EXPECT_LE(r.longest_delay_s, c.link.latency + c.link.link_queue_s + c.link.round_trip_s / 2 + 0.05);
    }
}

// Pieces lost at the bottleneck and sent again reach the receiver after the rest, also after the
// last stream of a run has left this side: the pause counts from when they have arrived.
TEST(tr_send_gate, every_pause_is_longer_than_the_latency_when_what_was_sent_arrives_late)
{
    struct case_t
    {
        const char* what;
        sim_link_t link;
    };
    const case_t cases[] = {
        {"raw float stereo through 2.5 Mbit/s, 100 ms round trip, 1 % sent again",
         {3072000, 2500000, 0.5, 0.1, 0.1, 0.01}},
        {"the same, what is sent again coming a second late", {3072000, 2500000, 0.5, 0.1, 0.1, 0.01, 1.0}},
        {"PCM 16 through 1.2 Mbit/s, 300 ms round trip, latency 1 s, 2 % sent again",
         {1536000, 1200000, 1.0, 0.05, 0.3, 0.02, 0.6}},
        {"8 channels of raw float through 10 Mbit/s, 200 ms round trip, 1 % sent again",
         {12288000, 10000000, 0.5, 0.0, 0.2, 0.01}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = run_link(c.link, 3600);
        ASSERT_GT(r.spells, 100);
        EXPECT_GT(r.shortest_pause_s, c.link.latency) << "every run starts a new burst with its cushion";
        EXPECT_LE(double(r.spells) / 3600, 1.0) << "at most a gap a second";
    }
}

TEST(tr_send_gate, links_that_carry_the_stream_hold_nothing)
{
    struct case_t
    {
        const char* what;
        sim_link_t link;
    };
    const case_t cases[] = {
        {"raw float stereo, 10 % to spare", {3072000, 3400000, 0.5, 0.0, 0.0, 0.0, 0.0, 0.3}},
        {"8 channels of raw float, 20 % to spare", {12288000, 14800000, 0.5, 0.0, 0.0, 0.0, 0.0, 0.5}},
        {"Opus 128 kbit/s, bursty link of 160 kbit/s", {128000, 160000, 0.5, 0.0, 0.0, 0.0, 0.0, 0.9}},
        // Over the floor between bursts, never late.
        {"raw float stereo in bursts every 100 ms", {3072000, 3700000, 0.5, 0.0, 0.0, 0.0, 0.0, 0.3, 10}},
        {"8 channels of raw float in bursts every 100 ms", {12288000, 14800000, 0.5, 0.0, 0.0, 0.0, 0.0, 0.3, 10}},
        {"8 channels of raw float over a 200 ms round trip, 1 % sent again",
         {12288000, 14800000, 0.5, 0.0, 0.2, 0.01, 0.25, 0.3}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = run_link(c.link, 3600);
        EXPECT_GT(r.most_waiting, tr_send_gate_t::options_t{}.floor_bytes * (c.link.burst_blocks > 1 ? 1 : 0));
        EXPECT_EQ(r.spells, 0);
        EXPECT_EQ(r.blocks_held, 0);
    }
}

} // namespace
