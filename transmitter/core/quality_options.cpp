/*
 * Turns a quality choice into its display name and into the stream format to send, and decides
 * whether a choice can be encoded and whether it differs from the running stream.
 * base_tr_processor_t::change_quality builds the wanted format here and then compares it with the
 * current one, so both steps must agree on which fields matter for raw and for compressed streams.
 * The functions keep no state.
 */
#include "transmitter/core/quality_options.h"
#include "common/wire_constants.h"

#include <algorithm>
#include <cstdio>

std::string quality_options::gen_name() const
{
    char text[128];
    switch (codec)
    {
    case shared::c_codec_raw:
        std::snprintf(text, sizeof text, "%s %d Bit", "PCM", bit_depth);
        break;
    case shared::c_codec_mp3:
        // %g drops trailing zeros: 320000 gives "320" and 64500 gives "64.5".
        std::snprintf(text, sizeof text, "%s %g Kbps", "MP3", bitrate / 1000);
        break;
    case shared::c_codec_aac:
        std::snprintf(text, sizeof text, "%s %g Kbps", "AAC", bitrate / 1000);
        break;
    case shared::c_codec_opus:
        std::snprintf(text, sizeof text, "%s %g Kbps", "OPUS", bitrate / 1000);
        break;
    default:
        std::snprintf(text, sizeof text, "Codec %d", codec);
        break;
    }
    return text;
}

shared::audio_format tr_format_for_quality(const quality_options& q, double sample_rate, int32_t num_inputs,
                                           int32_t max_stream_channels, uint64_t channel_mask)
{
    const bool raw = q.codec == shared::c_codec_raw;
    // With 8 inputs, a limit of 2, 24 bits and 48000 Hz, a raw stream has 2 channels but a bit
    // rate of 8 * 24 * 48000 = 9216000.
    const int32_t limited = std::min(num_inputs, max_stream_channels);
    shared::audio_format f;
    f.sample_rate = sample_rate;
    f.bit_depth = raw ? q.bit_depth : 0;
    f.is_float = true;
    // A host without inputs still gets one channel.
    f.num_channels = std::max(1, limited);
    f.codec = q.codec;
    // Raw: the data rate of every input channel, before the channel limit.
    f.bitrate = raw ? double(num_inputs) * q.bit_depth * sample_rate : q.bitrate;
    // Mono AAC at 320000 is lowered to 256000, while stereo keeps 320000.
    if (q.codec == shared::c_codec_aac && limited != 2)
        f.bitrate = std::min(f.bitrate, c_aac_max_bitrate_not_stereo);
    f.channel_mask = channel_mask;
    return f;
}

bool tr_quality_is_offered(const quality_options& q)
{
    const auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; }; // false for NaN
    switch (q.codec)
    {
    case shared::c_codec_raw:
        return q.bit_depth == 16 || q.bit_depth == 24 || q.bit_depth == 32;
    case shared::c_codec_aac:
        return within(q.bitrate, c_aac_min_bitrate, c_aac_max_bitrate);
    case shared::c_codec_opus:
        return within(q.bitrate, c_opus_min_bitrate, c_opus_max_bitrate);
    default:
        return false;
    }
}

bool tr_same_quality(const shared::audio_format& current, const shared::audio_format& wanted)
{
    if (current.codec != wanted.codec || current.num_channels != wanted.num_channels ||
        current.sample_rate != wanted.sample_rate || current.channel_mask != wanted.channel_mask)
        return false;
    // The bit rate is skipped for raw: it follows the input count, which can change while the
    // limited channel count stays the same.
    if (wanted.codec == shared::c_codec_raw)
        return current.bit_depth == wanted.bit_depth && current.is_float;
    return current.bitrate == wanted.bitrate;
}
