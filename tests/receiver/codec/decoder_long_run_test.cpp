// A decoder converting between rates, driven through long stretches of simulated time in a
// fast loop: bursts pushed as a relay delivers them, blocks pulled at the host's rate. The
// stream carries the sine and cosine of its own position, so the first frame of each block
// tells which stream position plays; a sync tag rides on every burst.
//
// What must hold all along: the converter's hold stays flat at its lead (it once grew by the
// rounding of every libsoxr call until the latency sat inside the converter); no block comes
// up short while the stream is on time, nor when a burst arrives late, the same lateness late
// in the run as early on; the delay from arrival to play stays constant within a frame; the
// play position the decoder reports for a block is the stream position of its first played
// frame within 1 ms; and a tag comes back in the block that plays its frame.

#include "receiver/codec/decoder.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace decoder_test;

namespace
{

struct long_run_t
{
    const char* name;
    double stream, host;
    unsigned block; ///< host frames per pull
    double latency; ///< seconds
    unsigned burst; ///< stream frames a relay delivers at once
    double late;    ///< seconds a burst arrives late, early in the run and again in its middle
    double minutes; ///< simulated
};

struct outcome_t
{
    uint64_t pulls = 0, short_blocks = 0, tags = 0, misplaced_tags = 0;
    double hold_min = 1e300, hold_max = -1e300;   ///< stream frames the converter holds after a pull
    double delay_min = 1e300, delay_max = -1e300; ///< arrival-to-play delay, stream frames
    double worst_report = 0;                      ///< reported minus heard position, stream frames
    double worst_count = 0; ///< reported position minus the frames of the blocks before, in stream frames
};

/// Stream frames per turn of the position's phasor: half a second, long enough to tell the
/// position without doubt, short enough for a fine reading of it.
double period_of(double stream_rate)
{
    return stream_rate / 2.0;
}

outcome_t run(const long_run_t& c)
{
    outcome_t o;
    auto dec = decoder_create(make_format(c_raw, c.stream, 2, 24), c.host, c.latency);
    EXPECT_TRUE(dec);
    if (!dec)
        return o;
    dec->enabled_tags = c_decoder_all_tags;
    const double period = period_of(c.stream);
    const double turn = 2.0 * M_PI / period;
    const double step_re = std::cos(turn), step_im = std::sin(turn);
    // Planar 24-bit PCM, sine then cosine.
    std::vector<uint8_t> message(size_t(c.burst) * 2 * 3);
    const auto put = [&](size_t at, double v)
    {
        const auto s = uint32_t(int32_t(std::lrint(v * 8388607.0)));
        message[at] = uint8_t(s), message[at + 1] = uint8_t(s >> 8), message[at + 2] = uint8_t(s >> 16);
    };

    // Burst n holds stream frames [n x burst, (n + 1) x burst): the sender has it once its last
    // frame is made, and a burst held up holds up those behind it.
    const auto nominal = [&](uint64_t n) { return double((n + 1) * c.burst) / c.stream; };
    const double first_arrival = nominal(0);
    const double pulls_per_second = c.host / c.block;
    const auto total_pulls = uint64_t(c.minutes * 60.0 * pulls_per_second);
    const uint64_t late_bursts[2] = {uint64_t(60.0 * c.stream / c.burst),
                                     uint64_t(c.minutes * 30.0 * c.stream / c.burst)};
    double held_up_until = 0;
    uint64_t next_burst = 0;
    const auto arrival = [&](uint64_t n)
    {
        const bool late = c.late > 0 && (n == late_bursts[0] || n == late_bursts[1]);
        return std::max({nominal(n), held_up_until, nominal(n) + (late ? c.late : 0.0)});
    };
    const auto push_burst = [&](uint64_t n)
    {
        held_up_until = arrival(n);
        const int64_t from = int64_t(n * c.burst);
        // A phasor turned frame by frame, set afresh from the position at every burst so it
        // never drifts (written out: std::complex is slow in a debug build).
        const double a = turn * std::fmod(double(from), period);
        double re = std::cos(a), im = std::sin(a);
        for (unsigned i = 0; i < c.burst; ++i)
        {
            put(size_t(i) * 3, im);
            put((size_t(c.burst) + i) * 3, re);
            const double next_re = re * step_re - im * step_im;
            im = re * step_im + im * step_re;
            re = next_re;
        }
        dec->push_tag(decoder_tag_sync, uint64_t(from));
        dec->decode_impl(message.data(), message.size());
    };

    outputs_t out(2, int(c.block));
    std::vector<decoder_tag_t> fetched;
    fetched.reserve(1024);
    // Settled after two seconds: the converter has reached its lead, the delay its value.
    const uint64_t settled = uint64_t(2.0 * pulls_per_second);
    for (uint64_t k = 0; k < total_pulls; ++k)
    {
        // Playback starts one latency after the first burst arrives, as take_audio does it.
        const double t = first_arrival + c.latency + double(k) / pulls_per_second;
        while (arrival(next_burst) <= t)
            push_burst(next_burst++);
        const double start_before = dec->play_position;
        const unsigned got = dec->pull(out.ptrs.data(), 2, c.block);
        ++o.pulls;
        if (got < c.block)
            ++o.short_blocks;

        // The stream position the block's first frame carries, read near the reported one.
        const double reported = dec->block_start_position;
        const double heard_mod = std::atan2(double(out.data[0][0]), double(out.data[1][0])) / turn;
        const double heard = reported + std::remainder(heard_mod - std::fmod(reported, period), period);
        o.worst_count = std::max(o.worst_count, std::fabs(reported - double(k * c.block) * c.stream / c.host));
        if (k >= settled)
        {
            o.worst_report = std::max(o.worst_report, std::fabs(reported - heard));
            const double held = double(dec->read_position.load()) - dec->play_position;
            o.hold_min = std::min(o.hold_min, held);
            o.hold_max = std::max(o.hold_max, held);
            const double delay = t * c.stream - heard;
            o.delay_min = std::min(o.delay_min, delay);
            o.delay_max = std::max(o.delay_max, delay);
            EXPECT_NEAR(start_before, reported, 1e-6) << "a block starts where the last one ended";
        }

        // Each tag comes back in the block that plays its frame (give or take the rounding of
        // a frame between the rates).
        const double heard_end = heard + double(got) * c.stream / c.host;
        {
            std::lock_guard<std::mutex> lock(dec->processed_mutex);
            dec->processed_tags.swap(fetched);
            dec->processed_ready.store(false);
        }
        for (const decoder_tag_t& tag : fetched)
        {
            ++o.tags;
            const double p = double(tag.position);
            if (tag.skipped() || p < heard - 1.0 || p >= heard_end + 1.0)
                ++o.misplaced_tags;
        }
        fetched.clear();
    }
    return o;
}

class decoder_long_run : public ::testing::TestWithParam<long_run_t>
{
};

} // namespace

TEST_P(decoder_long_run, the_hold_stays_at_the_lead_the_delay_is_constant_and_positions_are_played_ones)
{
    const long_run_t c = GetParam();
    const outcome_t o = run(c);
    const double ms = c.stream / 1000.0; // stream frames per millisecond
    ASSERT_GT(o.pulls, 0u);
    EXPECT_EQ(o.short_blocks, 0u) << "an empty or short block while the stream was on time or absorbably late";
    if (c.stream != c.host)
    {
        // Flat at about the filter's delay, not growing through the run.
        EXPECT_LE(o.hold_max - o.hold_min, 2.0) << o.hold_min / ms << " .. " << o.hold_max / ms << " ms";
        EXPECT_LT(o.hold_max, 30.0 * ms);
    }
    else
    {
        EXPECT_EQ(o.hold_max, 0.0);
        EXPECT_EQ(o.worst_count, 0.0) << "at equal rates the positions are exact";
    }
    // Every block played in full from the first on: each starts where the blocks before it end.
    EXPECT_LT(o.worst_count, 1e-3);
    EXPECT_LE(o.delay_max - o.delay_min, 1.0) << "delay " << o.delay_min / ms << " .. " << o.delay_max / ms << " ms";
    EXPECT_LE(o.worst_report, 1.0 * ms) << o.worst_report / ms << " ms";
    EXPECT_GT(o.tags, 0u);
    EXPECT_EQ(o.misplaced_tags, 0u) << "tags handed back before (or after) the block that plays them";
}

// An hour at the most common pairing; shorter runs elsewhere still span hundreds of thousands of
// libsoxr calls each. The late burst is half a latency late at the default latency; at the
// smallest the converter's lead (about 20 ms) takes part of the 50 ms, so a quarter.
INSTANTIATE_TEST_SUITE_P(
    pairings, decoder_long_run,
    ::testing::Values(long_run_t{"from48k_to44k1_512_hour", 48000, 44100, 512, 0.75, 2048, 0.375, 60},
                      long_run_t{"from48k_to44k1_64_smallest", 48000, 44100, 64, 0.05, 512, 0.0125, 4},
                      long_run_t{"from44k1_to48k_4096_default", 44100, 48000, 4096, 0.5, 2048, 0.25, 10},
                      long_run_t{"from44k1_to48k_64_smallest", 44100, 48000, 64, 0.05, 512, 0.0125, 4},
                      long_run_t{"from48k_to96k_512_smallest", 48000, 96000, 512, 0.05, 512, 0.0125, 4},
                      long_run_t{"from48k_to96k_4096_default", 48000, 96000, 4096, 0.5, 2048, 0.25, 10},
                      long_run_t{"from96k_to48k_64_smallest", 96000, 48000, 64, 0.05, 512, 0.0125, 4},
                      long_run_t{"from96k_to48k_512_default", 96000, 48000, 512, 0.5, 2048, 0.25, 10},
                      long_run_t{"from48k_to48k_512_default", 48000, 48000, 512, 0.5, 2048, 0.25, 4}),
    [](const ::testing::TestParamInfo<long_run_t>& param_info) { return std::string(param_info.param.name); });
