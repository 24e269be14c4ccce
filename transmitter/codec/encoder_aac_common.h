#pragma once
// What every AAC encoder shares, whatever codec library it wraps: the output
// rate, the conversion of host blocks to it, and the delay rule.
//
// Output rate: the host rate, raised to 44100 if below, lowered to 48000 if
// above; it becomes `format.sample_rate`, so receivers decode at the rate
// really used. When it differs from the host rate, blocks go through libsoxr.
//
// sample_delay(block): the frames the stream lags behind the host's sample
// counter as a receiver decodes it:
//   d = codec delay                                   when block > 1024
//   d = block x ceil((1024 - block) / block) + codec delay   otherwise
//   (the first term is the wait for a whole 1024-frame codec frame), plus the
//   resampler's delay for (host rate, output rate) from the shared table.

#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_resampler.h"

#include <memory>

class encoder_aac_common : public encoder
{
public:
    /// `codec_delay`: frames between a sample entering the codec and the same
    /// sample leaving a decoder of its frames (priming included).
    encoder_aac_common(const shared::audio_format& fmt, int max_block_frames, int codec_delay);

    encoder_delay_t delay_rule() const override;

    /// Converts the block to the output rate; false (and no work) when the
    /// rates are equal. The converted frames are then in resampler->output().
    bool resample_in_bufs(float const* const* channels, int frames, int& produced);

    /// The output rate for a host rate (44100..48000, truncated).
    static int output_rate_for(double host_rate);

    int32_t input_rate = 0;
    std::unique_ptr<encoder_resampler_t> resampler; ///< only when the rates differ

protected:
    int32_t output_rate = 0;
    int32_t codec_delay = 0;
    /// The resampler term, looked up once here: the table look-up may log,
    /// and sample_delay runs on the audio thread.
    int32_t resampler_delay = 0;
    int32_t max_block = 0;
};
