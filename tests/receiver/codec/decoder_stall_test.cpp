// A stream that stops and comes back, driven in simulated time as the session client drives
// the decoder: the sender's messages arrive after a fixed path, and the host pulls a block at
// each tick of its device; a gap in the arrivals longer than the latency starts a burst, whose
// blocks are pulled from one latency after its first arrival (take_audio's pre-roll), the
// decoder told of each burst's first pull.
//
// A sender whose host falls behind and then catches up (or a network that holds the stream
// and lets it go at once) sends what it owes in one go when it comes back. The listener must
// then be back at one latency within seconds, not late by the backlog for as long as the clock
// follower takes to pull it back. A sender whose device halts owes nothing: a cushion that ran
// short then plays every frame and refills.
//
// The stream carries the sine and cosine of its own position, so the first frame of each block
// tells which stream position plays (through the drift stage too, once following engages).

#include "receiver/codec/decoder.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace decoder_test;

namespace
{

constexpr double c_rate = 48000;
constexpr unsigned c_frames = 512; // a message and a host block
constexpr double c_path_s = 0.02;
constexpr double c_stop_at_s = 10; // the sender stops once, here
constexpr uint64_t c_epoch_us = 1000000;

struct stall_case_t
{
    const char* name;
    double latency;
    double stop_s;
    /// true: the sender's side falls behind and catches up, so what it made meanwhile arrives at
    /// once when it comes back; false: its device halts, and its frames come that much later.
    bool backlog;
    /// true: the blocks are pulled as the client pulls them, with the pre-roll of a new burst;
    /// false: on every tick from one latency after the first arrival (a cushion that runs
    /// short plays out, without a new burst).
    bool pre_roll;
};

void PrintTo(const stall_case_t& c, std::ostream* os)
{
    *os << c.name;
}

/// When message k (its frames from k * c_frames on) was made, on the sender's timeline, and when
/// it arrives.
struct sender_t
{
    const stall_case_t& c;

    /// The frames' place on the sender's timeline: a halted device makes those after the halt
    /// later; a host that falls behind keeps its timeline and catches up with it.
    double made(double position) const
    {
        const double t = position / c_rate;
        return !c.backlog && t >= c_stop_at_s ? t + c.stop_s : t;
    }
    double arrival(uint64_t k) const
    {
        // A message goes once its last frame is made; held ones go when the sender is back.
        double sent = made(double((k + 1) * c_frames));
        if (c.backlog && sent >= c_stop_at_s && sent < c_stop_at_s + c.stop_s)
            sent = c_stop_at_s + c.stop_s;
        return sent + c_path_s;
    }
    /// When the stream comes back to the listener.
    double back() const { return c_stop_at_s + c.stop_s + c_path_s; }

    /// One turn every c_cycle frames.
    static constexpr double c_cycle = 24000;
    static std::vector<uint8_t> message(uint64_t k)
    {
        return pcm16_message(2, int(c_frames),
                             [k](int ch, int i)
                             {
                                 const double a =
                                     2.0 * M_PI * double((k * c_frames + uint64_t(i)) % uint64_t(c_cycle)) / c_cycle;
                                 return int(std::lrint((ch == 0 ? std::sin(a) : std::cos(a)) * 32000.0));
                             });
    }
    /// The stream position of a block's first frame, from its sine and cosine, near where the
    /// decoder reports it.
    static double heard(const outputs_t& out, double reported)
    {
        const double a = std::atan2(double(out.data[0][0]), double(out.data[1][0]));
        const double at = a / (2.0 * M_PI) * c_cycle;
        return reported + std::remainder(at - std::fmod(reported, c_cycle), c_cycle);
    }
};

struct outcome_t
{
    double settled = 0;                   ///< the delay, sender to play, before the stop
    double worst_after = 0;               ///< largest distance from it, 3 s after the return on
    double back_s = 0;                    ///< from the return to the last block more than 20 ms off
    uint64_t short_blocks = 0, seams = 0; ///< seams: blocks not starting where the last ended
    uint64_t short_after_return = 0;      ///< once the stream is back, after any pre-roll
    double ratio_min = 1, ratio_max = 1;  ///< the follower's
};

outcome_t run(const stall_case_t& c)
{
    outcome_t o;
    auto dec = decoder_create(make_format(c_raw, c_rate, 2, 16), c_rate, c.latency);
    EXPECT_TRUE(dec);
    if (!dec)
        return o;
    dec->follow_clock = true; // as the client makes it
    const sender_t sender{c};
    outputs_t out(2, int(c_frames));
    const double end = sender.back() + c.latency + 12.0;
    const double tick = c_frames / c_rate;
    uint64_t next = 0;              // the next message to arrive
    double burst = -1, last = -1e9; // the burst's first arrival, the last arrival
    double played_burst = -1;       // the latest burst a pull delivered frames of
    double expected = -1;           // the stream position the next block should start at
    for (double t = 0; t < end; t += tick)
    {
        for (; sender.arrival(next) <= t; ++next)
        {
            const double a = sender.arrival(next);
            if (a - last > c.latency)
                burst = a; // a new burst: take_audio plays it from one latency on
            last = a;
            const auto m = sender_t::message(next);
            dec->note_arrival(uint64_t(a * 1e6) + c_epoch_us);
            dec->decode_impl(m.data(), m.size());
        }
        const double first = sender.arrival(0) + c.latency;
        if (c.pre_roll ? burst < 0 || t - burst < c.latency : t < first)
            continue; // nothing pulled: silence
        // Until a burst has played, each pull is its first, as take_audio tells the decoder.
        const bool burst_start = c.pre_roll && burst != played_burst;
        const unsigned got = dec->pull(out.ptrs.data(), 2, c_frames, uint64_t(t * 1e6) + c_epoch_us, burst_start);
        if (got > 0)
            played_burst = burst;
        o.ratio_min = std::min(o.ratio_min, dec->drift_ratio());
        o.ratio_max = std::max(o.ratio_max, dec->drift_ratio());
        if (got < c_frames && t > first + 1.0)
        {
            ++o.short_blocks;
            o.short_after_return += burst >= sender.back() && t >= burst + c.latency;
        }
        if (got == 0)
            continue;
        const double heard = sender_t::heard(out, dec->block_start_position);
        if (expected >= 0 && std::fabs(heard - expected) > 0.5)
            ++o.seams;
        expected = heard + got * dec->drift_ratio();
        const double delay = t - sender.made(heard);
        if (t < c_stop_at_s)
        {
            o.settled = delay;
            continue;
        }
        if (t < sender.back())
            continue;
        if (std::fabs(delay - o.settled) > 0.020)
            o.back_s = t - sender.back();
        if (t >= sender.back() + 3.0)
            o.worst_after = std::max(o.worst_after, std::fabs(delay - o.settled));
    }
    return o;
}

class decoder_stall : public ::testing::TestWithParam<stall_case_t>
{
};

} // namespace

// The sender stops for longer than the latency, from just over it to a minute, and comes back
// with all it owes at once: the listener is back where it was (within 20 ms) within a few
// seconds of the stream's return and stays there; at equal clocks nothing is followed.
TEST_P(decoder_stall, a_backlog_after_a_stall_leaves_the_listener_at_one_latency)
{
    const stall_case_t c = GetParam();
    const outcome_t o = run(c);
    std::printf("[ %s ] settled %.1f ms; back within 20 ms %.2f s after the return; then within %.1f ms; ratio "
                "%.6f .. %.6f\n",
                c.name, o.settled * 1e3, o.back_s, o.worst_after * 1e3, o.ratio_min, o.ratio_max);
    EXPECT_GT(o.settled, c.latency);
    EXPECT_LE(o.back_s, 3.0) << "still off by more than 20 ms " << o.back_s << " s after the stream came back";
    EXPECT_LE(o.worst_after, 0.020);
    EXPECT_EQ(o.ratio_min, 1.0) << "following engaged at equal clocks";
    EXPECT_EQ(o.ratio_max, 1.0) << "following engaged at equal clocks";
    EXPECT_EQ(o.short_after_return, 0u) << "the return came short";
}

INSTANTIATE_TEST_SUITE_P(upstream, decoder_stall,
                         ::testing::Values(stall_case_t{"just_over_the_latency", 0.5, 0.52, true, true},
                                           stall_case_t{"stall_0_6s", 0.5, 0.6, true, true},
                                           stall_case_t{"stall_2s", 0.5, 2.0, true, true},
                                           stall_case_t{"stall_a_minute", 0.5, 60.0, true, true},
                                           stall_case_t{"stall_0_6s_latency_0_1s", 0.1, 0.6, true, true},
                                           stall_case_t{"device_halt_0_6s", 0.5, 0.6, false, true}),
                         [](const ::testing::TestParamInfo<stall_case_t>& param_info)
                         { return std::string(param_info.param.name); });

// A cushion that runs a few milliseconds short, with no new burst: the sender's device halting
// for a little longer than the cushion (nothing owed), or its host falling that much behind and
// catching up (a backlog of about the cushion): every frame plays, none is skipped.
TEST(decoder_stall_short, a_cushion_that_ran_a_little_short_plays_every_frame)
{
    const stall_case_t cases[] = {{"device_halt_60ms_latency_50ms", 0.05, 0.06, false, false},
                                  {"host_behind_70ms_latency_50ms", 0.05, 0.07, true, false},
                                  {"host_behind_0_52s_latency_0_5s", 0.5, 0.52, true, false}};
    for (const stall_case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        const outcome_t o = run(c);
        std::printf("[ %s ] %llu short blocks, %llu seams\n", c.name, (unsigned long long)o.short_blocks,
                    (unsigned long long)o.seams);
        EXPECT_GT(o.short_blocks, 0u) << "the cushion never ran short";
        EXPECT_EQ(o.seams, 0u) << "a frame skipped or repeated";
    }
}
