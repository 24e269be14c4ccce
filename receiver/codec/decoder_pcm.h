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
// infinite are written as 0 and the others are limited to +-1024 (60 dB over
// full scale), so a hostile stream cannot push non-finite samples into the
// host, directly or through the converter's filter.

#include "receiver/codec/decoder.h"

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
    using decoder_pcm_common_t::decoder_pcm_common_t;
    void decode_impl(void const* data, size_t bytes) override;

    int32_t channel_index = 0; ///< the channel the next message fills
};
