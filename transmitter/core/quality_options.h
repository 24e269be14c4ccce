#pragma once
// Stream-quality choices of the transmitter and how a choice becomes the
// stream format.

#include "common/wire_constants.h"
#include <cstdint>
#include <string>
#include <vector>

#include "common/shared_data.h"

/// One quality the window offers.
struct quality_options
{
    int32_t codec = shared::c_codec_opus;
    int32_t bit_depth = 0; ///< raw only: 16, 24 or 32
    double bitrate = 0;    ///< bit/s; ignored for raw

    /// Display name: "PCM 24 Bit", "MP3 320 Kbps", "AAC 256 Kbps",
    /// "OPUS 128 Kbps"; another codec id gives "Codec <id>".
    std::string gen_name() const;

    bool operator==(const quality_options& o) const
    {
        return codec == o.codec && bit_depth == o.bit_depth && bitrate == o.bitrate;
    }
};

using quality_options_set_t = std::vector<quality_options>;

/// Highest bit rate of an AAC stream that is not stereo.
constexpr double c_aac_max_bitrate_not_stereo = 256000;

/// Bit rates the encoders take, in bit/s: Opus per channel (libopus's useful
/// range), AAC for the whole stream (up to the highest the window offers).
constexpr double c_opus_min_bitrate = 6000;
constexpr double c_opus_max_bitrate = 510000;
constexpr double c_aac_min_bitrate = 8000;
constexpr double c_aac_max_bitrate = 320000;

/// Whether the encoders can produce this quality exactly as it would be
/// announced: raw PCM of 16 or 24 bits or raw 32-bit float, or AAC or Opus
/// within their bit-rate ranges. MP3 and unknown codec ids have no encoder.
bool tr_quality_is_offered(const quality_options& q);

/// The stream format a quality gives for the host's sample rate, its input
/// channel count (0 or more), the stream's channel limit and the host's channel
/// mask. Raw streams get is_float true (the encoder converts) and the data rate
/// of all input channels as bit rate; compressed ones bit depth 0.
shared::audio_format tr_format_for_quality(const quality_options& q, double sample_rate, int32_t num_inputs,
                                           int32_t max_stream_channels, uint64_t channel_mask);

/// Whether `wanted` (from tr_format_for_quality) is what `current` streams
/// already: same codec, channels, rate and mask, and the same bit rate for a
/// codec, or for raw the same bit depth with a float source.
bool tr_same_quality(const shared::audio_format& current, const shared::audio_format& wanted);
