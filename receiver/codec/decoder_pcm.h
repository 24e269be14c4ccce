#pragma once
// Decoders of uncompressed streams (message layouts as the transmitter
// writes them; n = channels of the format):
//
//   decoder_pcm_16_t  one message per block, planar: channel c's i-th sample
//                     at byte (c x frames + i) x 2, signed 16-bit little-endian,
//                     frames = bytes / 2 / n; scaled by 2^-15.
//   decoder_pcm_24_t  the same with 3-byte samples, sign-extended from bit 23,
//                     scaled by 2^-23.
//   decoder_pcm_32_t  one message per channel per block: the message is that
//                     channel's floats. Channels come in order; the block is
//                     published when its last channel has arrived, so all
//                     channels of a block appear together.
//
// A message holding more frames than a ring is cut to the ring; a message of
// less than one frame writes nothing. Received floats that are NaN or
// infinite are written as 0 and the others are limited to
// +-c_max_decoded_sample (sample_bound.h), before and after the rate
// converter (whose filter can ring above the level of its input), so a
// hostile stream can push neither non-finite samples nor more than +12 dBFS
// into the host. Overs below that bound, as a mix bus in float carries them,
// pass untouched.

#include "receiver/codec/decoder.h"
#include "receiver/codec/sample_bound.h"

class decoder_pcm_common_t : public decoder_t
{
public:
    using decoder_t::decoder_t;
};

class decoder_pcm_16_t : public decoder_pcm_common_t
{
public:
    using decoder_pcm_common_t::decoder_pcm_common_t;
    void decode_impl(void const* data, size_t bytes) override;
};

class decoder_pcm_24_t : public decoder_pcm_common_t
{
public:
    using decoder_pcm_common_t::decoder_pcm_common_t;
    void decode_impl(void const* data, size_t bytes) override;
};

class decoder_pcm_32_t : public decoder_pcm_common_t
{
public:
    decoder_pcm_32_t(const shared::audio_format& format, double host_rate, double latency);
    void decode_impl(void const* data, size_t bytes) override;

    int32_t channel_index = 0; ///< the channel the next message fills
};
