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

// The stage at its limits: blocks of every size up to the largest, the ratio at either end of
// its range, the stream running dry now and then, and the plain pull handing over in between.
// Every frame it takes is played or held, and what it puts out stays the level it was given
// (run under AddressSanitizer too, for its buffers' bounds).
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
            // Holding nothing (at first, or after a dry stream), the plain pull may play a
            // block: the stage takes over from its last frames.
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
            std::fill(in + got, in + wanted, 0.0f); // the caller's silence after a dry stream
        }
        const double held_before = stage.held();
        const unsigned made = stage.produce(out_ptrs, 2, frames, ratio, got);
        taken += got;
        if (dry)
        {
            // Every frame that came is played before the stage forgets what it held.
            EXPECT_LE(made, frames);
            played = double(taken);
            continue;
        }
        ASSERT_EQ(made, frames);
        played += held_before + got - stage.held();
        EXPECT_NEAR(played + stage.held(), double(taken), 1e-6);
        for (unsigned i = 0; i < made; ++i)
            ASSERT_LE(std::fabs(out[0][i]), 0.25f * 1.9f) << "block " << k << " frame " << i;
    }
}
