#pragma once
// Uncompressed integer PCM encoders: one message per host block, planar
// (all of channel 0, then channel 1, ...), little-endian.
//
//   encoder_pcm16: v = x * 32768 (single precision), clamped to
//                  [-32768, 32767], truncated toward zero, 2 bytes.
//   encoder_pcm24: v = x * 8388608 (double precision), clamped to
//                  [-8388608, 8388607], truncated toward zero, 3 bytes low
//                  byte first.
//
// So 1.0 gives the largest positive value and -1.0 the smallest; values
// beyond are clamped, never wrapped; NaN and infinities become 0. A block of
// 0 frames gives no message. out_bytes is sized for max_block_frames at
// construction and only grows (once) for a larger block.

#include "transmitter/codec/encoder.h"

class encoder_pcm16 : public encoder
{
public:
    encoder_pcm16(const shared::audio_format& fmt, int max_block_frames = c_encoder_default_max_block);
    void encode_samples(float const* const* channels, int frames) override;
};

class encoder_pcm24 : public encoder
{
public:
    encoder_pcm24(const shared::audio_format& fmt, int max_block_frames = c_encoder_default_max_block);
    void encode_samples(float const* const* channels, int frames) override;
};
