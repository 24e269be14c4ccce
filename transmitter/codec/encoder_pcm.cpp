#include "transmitter/codec/encoder_pcm.h"

#include "transmitter/codec/encoder_samples.h"

#include <algorithm>
#include <cstring>

namespace
{
size_t block_bytes(const shared::audio_format& fmt, int frames, int sample_bytes)
{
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

// Written so the compiler can vectorise the loops; non-finite samples become
// 0 before the integer conversion.
inline int16_t to_pcm16(float x)
{
    const float v = std::min(32767.0f, std::max(-32768.0f, encoder_samples::finite_or_zero(x) * 32768.0f));
    return static_cast<int16_t>(v);
}

inline int32_t to_pcm24(float x)
{
    const double v =
        std::min(8388607.0, std::max(-8388608.0, static_cast<double>(encoder_samples::finite_or_zero(x)) * 8388608.0));
    return static_cast<int32_t>(v);
}

void write_pcm16(uint8_t* dst, const float* src, int frames)
{
    for (int i = 0; i < frames; ++i)
    {
        const uint16_t v = static_cast<uint16_t>(to_pcm16(src[i]));
        dst[2 * i] = static_cast<uint8_t>(v & 0xff);
        dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Converts in pieces through a small integer buffer: the conversion loop then
// vectorises, and only the byte packing stays scalar.
void write_pcm24(uint8_t* dst, const float* src, int frames)
{
    constexpr int c_piece = 256;
    int32_t values[c_piece];
    for (int done = 0; done < frames; done += c_piece)
    {
        const int n = std::min(c_piece, frames - done);
        for (int i = 0; i < n; ++i)
            values[i] = to_pcm24(src[done + i]);
        uint8_t* d = dst + 3 * static_cast<size_t>(done);
        for (int i = 0; i < n; ++i)
        {
            const uint32_t v = static_cast<uint32_t>(values[i]);
            d[3 * i] = static_cast<uint8_t>(v & 0xff);
            d[3 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
            d[3 * i + 2] = static_cast<uint8_t>((v >> 16) & 0xff);
        }
    }
}
// One planar message: channel c at byte c x frames x sample_bytes, written
// by `write`; a channel the host left out is silence.
template <typename write_t>
void encode_planar(encoder& enc, float const* const* channels, int frames, int sample_bytes, write_t write)
{
    enc.packet_sizes.clear();
    const size_t bytes = block_bytes(enc.format, frames, sample_bytes);
    if (bytes == 0)
        return; // nothing to send: receivers expect at least one frame per message
    reserve_block(enc.out_bytes, bytes);

    const size_t channel_bytes = static_cast<size_t>(frames) * static_cast<size_t>(sample_bytes);
    for (int32_t c = 0; c < enc.format.num_channels; ++c)
    {
        uint8_t* dst = enc.out_bytes.data() + static_cast<size_t>(c) * channel_bytes;
        float const* src = channels ? channels[c] : nullptr;
        if (src)
            write(dst, src, frames);
        else
            std::memset(dst, 0, channel_bytes);
    }
    enc.packet_sizes.push_back(static_cast<int32_t>(bytes));
}
} // namespace

encoder_pcm16::encoder_pcm16(const shared::audio_format& fmt, int max_block_frames) : encoder(fmt)
{
    out_bytes.resize(block_bytes(format, max_block_frames, 2));
    packet_sizes.reserve(1);
}

void encoder_pcm16::encode_samples(float const* const* channels, int frames)
{
    encode_planar(*this, channels, frames, 2, write_pcm16);
}

encoder_pcm24::encoder_pcm24(const shared::audio_format& fmt, int max_block_frames) : encoder(fmt)
{
    out_bytes.resize(block_bytes(format, max_block_frames, 3));
    packet_sizes.reserve(1);
}

void encoder_pcm24::encode_samples(float const* const* channels, int frames)
{
    encode_planar(*this, channels, frames, 3, write_pcm24);
}
