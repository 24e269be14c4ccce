// The drift stage's filter: a tone played a little faster or slower comes out as that tone at
// the new pitch, clean, whatever phase the position passes through; and the frames the stage
// takes match what it puts out, so it neither gains nor loses any.

#include "receiver/codec/drift_resampler.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
struct tone_case_t
{
    double freq;    ///< Hz at 48 kHz
    double ratio;   ///< input frames per output frame
    double min_snr; ///< dB
};

class drift_resampler_tone : public ::testing::TestWithParam<tone_case_t>
{
};
} // namespace

TEST_P(drift_resampler_tone, comes_out_clean_at_the_new_pitch)
{
    const tone_case_t c = GetParam();
    constexpr double rate = 48000;
    constexpr unsigned block = 500;
    drift_resampler_t stage(1);
    std::vector<float> out(48000);
    uint64_t taken = 0;
    for (unsigned at = 0; at < out.size(); at += block)
    {
        const unsigned wanted = stage.needed(block, c.ratio);
        float* in = stage.input(0);
        for (unsigned i = 0; i < wanted; ++i)
            in[i] = float(0.5 * std::sin(2.0 * M_PI * c.freq * double(taken + i) / rate));
        taken += wanted;
        float* dst = out.data() + at;
        ASSERT_EQ(stage.produce(&dst, 1, block, c.ratio, wanted), block);
    }
    // Frames taken: those played at the ratio (as its fixed-point step gives it), plus what
    // the filter holds ahead.
    EXPECT_NEAR(double(taken), double(out.size()) * c.ratio + stage.held(), 1e-4);
    // Past the filter's start from silence.
    const size_t skip = 64;
    double amplitude = 0;
    const double snr =
        decoder_test::sine_fit_snr_db(out.data() + skip, out.size() - skip, c.freq * c.ratio, rate, &amplitude);
    EXPECT_GT(snr, c.min_snr) << c.freq << " Hz at " << c.ratio;
    EXPECT_NEAR(amplitude, 0.5, 0.5 * 0.02);
}

INSTANTIATE_TEST_SUITE_P(tones, drift_resampler_tone,
                         ::testing::Values(tone_case_t{1000, 1.002, 70}, tone_case_t{1000, 0.998, 70},
                                           tone_case_t{5000, 1.0001, 68}, tone_case_t{15000, 0.99995, 58},
                                           tone_case_t{440, 1.0, 100}),
                         [](const ::testing::TestParamInfo<tone_case_t>& info)
                         {
                             const long ppm = std::lround((info.param.ratio - 1.0) * 1e6);
                             return std::to_string(int(info.param.freq)) + "Hz_" + (ppm < 0 ? "minus" : "plus") +
                                    std::to_string(std::labs(ppm)) + "ppm";
                         });

/// The ratio the stage applies: its fixed-point step.
double applied_ratio(double ratio)
{
    return double(std::llround(ratio * 4294967296.0)) / 4294967296.0;
}

// The stage at its limits: blocks of every size up to the largest, the ratio at either end of
// its range, the stream running dry now and then, and the plain pull handing over in between.
// Every frame it takes is played (at the ratio, per frame put out) or held, none is read before
// it came, and what it puts out stays the level it was given (run under AddressSanitizer too,
// for its buffers' bounds).
TEST(drift_resampler_limits, blocks_of_every_size_at_the_extreme_ratios_keep_the_count)
{
    drift_resampler_t stage(2);
    std::vector<std::vector<float>> out(2, std::vector<float>(drift_resampler_t::c_max_block));
    float* out_ptrs[2] = {out[0].data(), out[1].data()};
    uint32_t seed = 1;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    double played = 0;  // input frames the output has moved past
    uint64_t taken = 0; // input frames handed in
    for (int k = 0; k < 20000; ++k)
    {
        const unsigned frames = 1 + next() % drift_resampler_t::c_max_block;
        if (stage.held() == 0 && next() % 2 == 0)
        {
            // Holding nothing (at first), the plain pull may play a block: the stage takes over
            // from its last frames.
            for (auto& channel : out)
                std::fill(channel.begin(), channel.begin() + frames, 0.25f);
            stage.restart_after(out_ptrs, 2, frames);
            continue;
        }
        const double ratio = next() % 2 ? 1.0 + drift_resampler_t::c_max_offset : 1.0 - drift_resampler_t::c_max_offset;
        const unsigned wanted = stage.needed(frames, ratio);
        ASSERT_LE(wanted, drift_resampler_t::max_input());
        const bool dry = next() % 32 == 0;
        const unsigned got = dry ? wanted / 2 : wanted;
        for (unsigned c = 0; c < 2; ++c)
        {
            float* in = stage.input(c);
            std::fill(in, in + got, 0.25f);
            std::fill(in + got, in + wanted, 1000.0f); // frames that did not come: never read
        }
        const unsigned made = stage.produce(out_ptrs, 2, frames, ratio, got);
        taken += got;
        if (dry)
            ASSERT_LT(made, frames);
        else
            ASSERT_EQ(made, frames);
        played += made * applied_ratio(ratio);
        ASSERT_NEAR(played + stage.held(), double(taken), 1e-6) << "block " << k;
        for (unsigned i = 0; i < made; ++i)
            ASSERT_LE(std::fabs(out[0][i]), 0.25f * 1.9f) << "block " << k << " frame " << i;
        for (unsigned i = made; i < frames; ++i)
            ASSERT_EQ(out[0][i], 0.0f) << "block " << k << " frame " << i;
    }
}

// A stream from 1 to 12 frames short of what the block needs: the block comes out short, none
// of its frames reads past the last frame that came, and once the rest comes the stage goes on
// exactly where it stopped.
TEST(drift_resampler_limits, a_block_short_of_frames_is_reported_short_and_reads_nothing_that_did_not_come)
{
    constexpr unsigned block = 512;
    for (const double ratio : {1.0, 1.0003, 0.9997})
        for (unsigned shortfall = 1; shortfall <= drift_resampler_t::c_taps; ++shortfall)
        {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << ", " << shortfall << " frames short");
            drift_resampler_t stage(1);
            std::vector<float> out(block);
            float* dst = out.data();
            double played = 0;
            uint64_t taken = 0;
            const auto feed = [&](unsigned got, unsigned wanted)
            {
                float* in = stage.input(0);
                std::fill(in, in + got, 1.0f);
                std::fill(in + got, in + wanted, 1000.0f);
                taken += got;
            };
            // Full blocks first, so that every frame the filter reaches is 1.
            for (int k = 0; k < 3; ++k)
            {
                const unsigned wanted = stage.needed(block, ratio);
                feed(wanted, wanted);
                ASSERT_EQ(stage.produce(&dst, 1, block, ratio, wanted), block);
                played += block * applied_ratio(ratio);
            }
            const unsigned wanted = stage.needed(block, ratio);
            feed(wanted - shortfall, wanted);
            const unsigned made = stage.produce(&dst, 1, block, ratio, wanted - shortfall);
            EXPECT_LT(made, block);
            EXPECT_GE(made + drift_resampler_t::c_taps, block - shortfall);
            for (unsigned i = 0; i < made; ++i)
                ASSERT_NEAR(out[i], 1.0f, 1e-5f) << "frame " << i;
            played += made * applied_ratio(ratio);
            EXPECT_NEAR(played + stage.held(), double(taken), 1e-6);

            // The rest comes: a whole block again, from where the short one stopped.
            const unsigned rest = stage.needed(block, ratio);
            feed(rest, rest);
            ASSERT_EQ(stage.produce(&dst, 1, block, ratio, rest), block);
            for (unsigned i = 0; i < block; ++i)
                ASSERT_NEAR(out[i], 1.0f, 1e-5f) << "frame " << i;
            played += block * applied_ratio(ratio);
            EXPECT_NEAR(played + stage.held(), double(taken), 1e-6);
        }
}
