/*
 * Chooses and builds the decoder for an announced stream format. The format is checked against
 * fixed limits first, and only then does the codec number, and for codec 0 the bit depth, select
 * the class. Failure reaches the caller in two ways: an empty pointer for a refused or unknown
 * format, or an exception from a constructor, which is not caught here.
 */
#include "receiver/codec/decoder.h"
#include "receiver/codec/decoder_aac.h"
#include "receiver/codec/decoder_opus.h"
#include "receiver/codec/decoder_pcm.h"

#include "common/logger.h"

#include <cmath>
#include <cstdio>

namespace
{
bool within(double value, double low, double high)
{
    return value >= low && value <= high; // false for NaN
}

/// Everything a decoder is sized from comes from the relay (or the host):
/// refuse what no sender produces before anything is allocated.
bool acceptable(const shared::audio_format& format, double host_rate, double latency)
{
    // Each comparison is written so that NaN makes it false, which refuses the format; an infinite
    // latency fails the upper limit.
    return within(format.sample_rate, c_decoder_min_rate, c_decoder_max_rate) && format.num_channels >= 1 &&
           format.num_channels <= c_decoder_max_channels && latency > 0.0 && latency <= c_decoder_max_latency &&
           within(host_rate, c_decoder_min_host_rate, c_decoder_max_host_rate);
}
} // namespace

std::shared_ptr<decoder_t> decoder_create(const shared::audio_format& format, double host_rate, double latency)
{
    if (!acceptable(format, host_rate, latency))
    {
        lgr_err(lgr_area_audio,
                "decoder_create - error: refused format: codec %d, rate %g, channels %d, latency %g s, host rate %g",
                format.codec, format.sample_rate, format.num_channels, latency, host_rate);
        return {};
    }
    switch (format.codec)
    {
    case 0:
        switch (format.bit_depth)
        {
        case 32:
            return std::make_shared<decoder_pcm_32_t>(format, host_rate, latency);
        case 24:
            return std::make_shared<decoder_pcm_24_t>(format, host_rate, latency);
        case 16:
            return std::make_shared<decoder_pcm_16_t>(format, host_rate, latency);
        // An unlisted bit depth gives an empty pointer without a log line, unlike the other
        // refusals.
        default:
            return {};
        }
    case 2:
        return std::make_shared<decoder_aac_t>(format, host_rate, latency);
    case 3:
        return std::make_shared<decoder_opus_t>(format, host_rate, latency);
    default:
        std::fprintf(stderr, " decoder_create - error: codec %d is not supported\n", format.codec);
        return {};
    }
}
