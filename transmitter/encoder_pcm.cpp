/*
 * Converts blocks of float samples to 16-bit or 24-bit little-endian PCM, one packet per block.
 * Channels are written one after another, not interleaved: all frames of channel 0, then all of
 * channel 1. Each call overwrites out_bytes and packet_sizes, so the result must be used before
 * the next call. A block with no frames or channels leaves packet_sizes empty.
 */
#include "transmitter/encoder_pcm.h"

#include "transmitter/encoder_samples.h"

#include <algorithm>

namespace
{
size_t block_bytes(const shared::audio_format& fmt, int frames, int sample_bytes)
{
    // Negative counts become 0, so the cast to size_t cannot turn them into a huge size. Two
    // channels of 480 frames at 3 bytes give 2880.
    const int64_t channels = std::max<int32_t>(fmt.num_channels, 0);
    return static_cast<size_t>(channels * std::max(frames, 0) * sample_bytes);
}

// Grows only: a later, smaller block keeps the capacity, so the audio thread
// allocates at most once per new largest block size.
void reserve_block(std::vector<uint8_t>& out, size_t bytes)
{
    if (out.size() < bytes)
        out.resize(bytes);
}

inline int16_t to_pcm16(float x)
{
    // Full scale is lopsided: -1.0 gives -32768, but 1.0 would give 32768, which int16_t cannot
    // hold, so it is clamped to 32767. The final cast drops the fraction towards zero.
    float v = encoder_samples::finite_or_zero(x) * 32768.0f;
    if (v > 32767.0f)
        v = 32767.0f;
    else if (v < -32768.0f)
        v = -32768.0f;
    return static_cast<int16_t>(v);
}

inline int32_t to_pcm24(float x)
{
    double v = static_cast<double>(encoder_samples::finite_or_zero(x)) * 8388608.0;
    if (v > 8388607.0)
        v = 8388607.0;
    else if (v < -8388608.0)
        v = -8388608.0;
    return static_cast<int32_t>(v);
}
} // namespace

encoder_pcm16::encoder_pcm16(const shared::audio_format& fmt, int max_block_frames)
    : encoder(fmt)
{
    out_bytes.resize(block_bytes(format, max_block_frames, 2));
    packet_sizes.reserve(1);
}

void encoder_pcm16::encode_samples(float const* const* channels, int frames)
{
    packet_sizes.clear();
    const size_t bytes = block_bytes(format, frames, 2);
    if (bytes == 0)
        return; // nothing to send: receivers expect at least one frame per message
    reserve_block(out_bytes, bytes);

    uint8_t* dst = out_bytes.data();
    for (int32_t c = 0; c < format.num_channels; ++c)
    {
        // A null array or a null channel is written as silence, which keeps the packet at its full
        // size.
        float const* src = channels ? channels[c] : nullptr;
        for (int i = 0; i < frames; ++i, dst += 2)
        {
            const uint16_t v = static_cast<uint16_t>(src ? to_pcm16(src[i]) : 0);
            dst[0] = static_cast<uint8_t>(v & 0xff);
            dst[1] = static_cast<uint8_t>(v >> 8);
        }
    }
    // The size comes from this block, because out_bytes may still be longer from an earlier,
    // larger one.
    packet_sizes.push_back(static_cast<int32_t>(bytes));
}

encoder_pcm24::encoder_pcm24(const shared::audio_format& fmt, int max_block_frames)
    : encoder(fmt)
{
    out_bytes.resize(block_bytes(format, max_block_frames, 3));
    packet_sizes.reserve(1);
}

void encoder_pcm24::encode_samples(float const* const* channels, int frames)
{
    packet_sizes.clear();
    const size_t bytes = block_bytes(format, frames, 3);
    if (bytes == 0)
        return;
    reserve_block(out_bytes, bytes);

    uint8_t* dst = out_bytes.data();
    for (int32_t c = 0; c < format.num_channels; ++c)
    {
        float const* src = channels ? channels[c] : nullptr;
        for (int i = 0; i < frames; ++i, dst += 3)
        {
            // Going through unsigned keeps the two's complement bits: -2 becomes 0xfffffffe and is
            // stored as fe ff ff.
            const uint32_t v = static_cast<uint32_t>(src ? to_pcm24(src[i]) : 0);
            dst[0] = static_cast<uint8_t>(v & 0xff);
            dst[1] = static_cast<uint8_t>((v >> 8) & 0xff);
            dst[2] = static_cast<uint8_t>((v >> 16) & 0xff);
        }
    }
    packet_sizes.push_back(static_cast<int32_t>(bytes));
}
