/*
 * Settles the output rate, the optional resampler and the delay terms once at construction, so
 * that later calls only convert blocks or add up stored numbers.
 */
#include "transmitter/codec/encoder_aac_common.h"

#include "common/soxr_delays.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int c_aac_frame = 1024;
constexpr double c_min_output_rate = 44100.0;
constexpr double c_max_output_rate = 48000.0;
} // namespace

encoder_aac_common::encoder_aac_common(const shared::audio_format& fmt, int max_block_frames, int codec_delay_frames)
    : encoder(fmt), codec_delay(codec_delay_frames),
      max_block(max_block_frames > 0 ? max_block_frames : c_encoder_default_max_block)
{
    input_rate = encoder_input_rate(fmt.sample_rate);
    output_rate = output_rate_for(fmt.sample_rate);
    format.sample_rate = output_rate;
    resampler_delay = shared::input_sample_delay_soxr(input_rate, output_rate);
    // With equal rates the pointer stays null, and resample_in_bufs then reports false and leaves
    // `produced` untouched.
    if (output_rate != input_rate)
        resampler = std::make_unique<encoder_resampler_t>(input_rate, output_rate, fmt.num_channels, max_block);
}

int encoder_aac_common::output_rate_for(double host_rate)
{
    if (!(host_rate >= c_min_output_rate)) // also catches NaN
        return static_cast<int>(c_min_output_rate);
    if (host_rate > c_max_output_rate)
        return static_cast<int>(c_max_output_rate);
    return static_cast<int>(host_rate);
}

encoder_delay_t encoder_aac_common::delay_rule() const
{
    // The third field, whole blocks of lag, stays 0. A 256-frame block waits 256 x ceil(768 / 256)
    // = 768 frames, so the delay is 768 + 1024 = 1792 with a codec delay of 1024, plus the
    // resampler term.
    return {codec_delay + resampler_delay, c_aac_frame};
}

bool encoder_aac_common::resample_in_bufs(float const* const* channels, int frames, int& produced)
{
    if (!resampler)
        return false;
    produced = resampler->process(channels, frames);
    return true;
}
