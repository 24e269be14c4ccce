// The drift stage's filter: a tone played a little faster or slower comes out as that tone at
// the new pitch, clean, whatever phase the position passes through; and the frames the stage
// takes match what it puts out, so it neither gains nor loses any.

#include "receiver/codec/drift_resampler.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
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
                                           tone_case_t{440, 1.0, 100}));
