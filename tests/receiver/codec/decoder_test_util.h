#pragma once
// Helpers shared by the decoder tests.

#include "common/shared_data.h"
#include "receiver/codec/decoder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace decoder_test
{
constexpr int32_t c_raw = 0;
constexpr int32_t c_aac = 2;
constexpr int32_t c_opus = 3;

inline shared::audio_format make_format(int32_t codec, double rate, int32_t channels, int32_t bit_depth = 0,
                                        double bitrate = 0)
{
    shared::audio_format fmt;
    fmt.sample_rate = rate;
    fmt.bit_depth = bit_depth;
    fmt.is_float = true;
    fmt.num_channels = channels;
    fmt.codec = codec;
    fmt.bitrate = bitrate;
    return fmt;
}

/// A planar 16-bit message: channel c's i-th sample is value(c, i).
template <typename value_fn_t>
std::vector<uint8_t> pcm16_message(int channels, int frames, value_fn_t&& value)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(channels * frames * 2));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
        {
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(value(c, i)));
            bytes[static_cast<size_t>((c * frames + i) * 2)] = static_cast<uint8_t>(v);
            bytes[static_cast<size_t>((c * frames + i) * 2 + 1)] = static_cast<uint8_t>(v >> 8);
        }
    return bytes;
}

/// Output buffers for pull, pre-filled with a marker so untouched samples show.
struct outputs_t
{
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;

    outputs_t(int channels, int frames, float marker = 12345.0f)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), marker))
    {
        for (auto& channel : data)
            ptrs.push_back(channel.data());
    }
};

/// Least-squares fit of a sine of known frequency (any phase, amplitude);
/// returns the SNR in dB of the samples against the fit and the amplitude.
inline double sine_fit_snr_db(const float* x, size_t count, double freq, double rate, double* amplitude = nullptr)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const double w = 2.0 * M_PI * freq * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const double w = 2.0 * M_PI * freq * static_cast<double>(i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    if (amplitude)
        *amplitude = std::sqrt(a * a + b * b);
    return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}
} // namespace decoder_test
