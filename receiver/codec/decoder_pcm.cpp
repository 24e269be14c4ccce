/*
 * Converts uncompressed messages to float and writes them into the rings, splitting each channel's
 * run where the ring wraps. The 16-bit and 24-bit decoders find all channels in one message and
 * commit it at once. The 32-bit decoder gets one channel per message and carries channel_index
 * from call to call, so its messages must arrive in channel order.
 */
#include "receiver/codec/decoder_pcm.h"

#include <cstring>

namespace
{
constexpr float c_scale_16 = 1.0f / 32768.0f;
constexpr float c_scale_24 = 1.0f / 8388608.0f;

inline float from_16(const uint8_t* p)
{
    // The cast to int16_t restores the sign: bytes 00 80 form 0x8000, which becomes -32768 and
    // scales to -1.0.
    return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)))) * c_scale_16;
}

inline float from_24(const uint8_t* p)
{
    const uint32_t u =
        static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
    // Bytes FF FF FF give 0xFFFFFF; shifted up this is -256, and shifted back it is -1.
    const int32_t s = static_cast<int32_t>(u << 8) >> 8; // sign from bit 23
    return static_cast<float>(s) * c_scale_24;
}

inline float from_32(const uint8_t* p)
{
    float f;
    // Copied bytewise because the message pointer need not be aligned for a float.
    std::memcpy(&f, p, sizeof f);
    return bounded_sample(f);
}

/// Converts `count` samples of `sample_bytes` bytes each from `src` into `dst`.
template <float (*convert)(const uint8_t*), size_t sample_bytes>
void convert_run(float* dst, const uint8_t* src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        dst[i] = convert(src + i * sample_bytes);
}

/// Writes the planar block of every channel into the rings.
template <float (*convert)(const uint8_t*), size_t sample_bytes, typename span_fn_t>
void write_planar(const uint8_t* message, size_t message_frames, uint32_t frames, uint64_t channels,
                  span_fn_t&& span_of)
{
    for (size_t c = 0; c < channels; ++c)
    {
        // The stride uses the frames in the message, not the possibly shorter count written. If
        // 3000 frames of 16 bits are cut to fit the ring, channel 1 still starts at byte 6000.
        const uint8_t* src = message + c * message_frames * sample_bytes;
        const auto span = span_of(c, frames);
        convert_run<convert, sample_bytes>(span.a, src, span.first);
        convert_run<convert, sample_bytes>(span.b, src + span.first * sample_bytes, span.second);
    }
}
} // namespace

void decoder_pcm_16_t::decode_impl(void const* data, size_t bytes)
{
    take_requested_reset();
    // Division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames.
    const size_t message_frames = bytes / 2 / ring_count;
    const uint32_t frames = writable(message_frames);
    if (frames == 0)
        return;
    write_planar<from_16, 2>(static_cast<const uint8_t*>(data), message_frames, frames, ring_count,
                             [this](size_t c, uint32_t n) { return write_span(c, n); });
    commit(frames);
}

void decoder_pcm_24_t::decode_impl(void const* data, size_t bytes)
{
    take_requested_reset();
    const size_t message_frames = bytes / 3 / ring_count;
    const uint32_t frames = writable(message_frames);
    if (frames == 0)
        return;
    write_planar<from_24, 3>(static_cast<const uint8_t*>(data), message_frames, frames, ring_count,
                             [this](size_t c, uint32_t n) { return write_span(c, n); });
    commit(frames);
}

decoder_pcm_32_t::decoder_pcm_32_t(const shared::audio_format& format, double host_rate, double latency)
    : decoder_pcm_common_t(format, host_rate, latency)
{
    // 16-bit and 24-bit integers scale to within +-1.0, but received floats can exceed that, so
    // this decoder sets a limit.
    output_limit = c_max_decoded_sample;
}

void decoder_pcm_32_t::decode_impl(void const* data, size_t bytes)
{
    const uint32_t frames = writable(bytes / 4);
    if (channel_index < 0 || static_cast<uint64_t>(channel_index) >= ring_count)
        channel_index = 0;
    // A reset is taken only before the first channel, so it cannot fall between the channels of
    // one block.
    if (channel_index == 0)
        take_requested_reset();
    const auto span = write_span(static_cast<size_t>(channel_index), frames);
    const auto* src = static_cast<const uint8_t*>(data);
    convert_run<from_32, 4>(span.a, src, span.first);
    convert_run<from_32, 4>(span.b, src + span.first * 4, span.second);
    // With two channels, the first message leaves the index at 1 and returns; the second brings it
    // to 2, which wraps to 0 and publishes the block.
    if (static_cast<uint64_t>(++channel_index) < ring_count)
        return;
    channel_index = 0;
    commit(frames);
}
