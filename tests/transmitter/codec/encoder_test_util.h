#pragma once
// Helpers shared by the encoder tests.

#include "common/shared_data.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace encoder_test
{
inline shared::audio_format make_format(int32_t codec, double rate, int32_t channels, double bitrate,
                                        int32_t bit_depth = 0)
{
    shared::audio_format fmt;
    fmt.sample_rate = rate;
    fmt.bit_depth = bit_depth;
    fmt.is_float = true;
    fmt.num_channels = channels;
    fmt.codec = codec;
    fmt.bitrate = bitrate;
    fmt.channel_mask = 0;
    return fmt;
}

/// Planar test signal: channel c is a sine of freq x (c + 1) at `amplitude`.
struct planar_signal_t
{
    std::vector<std::vector<float>> data;
    std::vector<const float*> ptrs;

    planar_signal_t(int channels, int frames, double rate, double freq, double amplitude = 0.5, int64_t start = 0)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)))
    {
        for (size_t c = 0; c < data.size(); ++c)
        {
            for (size_t i = 0; i < data[c].size(); ++i)
                data[c][i] = static_cast<float>(amplitude *
                                                std::sin(2.0 * M_PI * freq * static_cast<double>(c + 1) *
                                                         static_cast<double>(start + static_cast<int64_t>(i)) / rate));
            ptrs.push_back(data[c].data());
        }
    }

    /// Pointers to frames [offset, ...) of every channel.
    std::vector<const float*> at(int offset) const
    {
        std::vector<const float*> p;
        for (const auto& channel : data)
            p.push_back(channel.data() + offset);
        return p;
    }
};

/// SNR in dB of `decoded` against `reference` after the integer lag (0 to
/// max_lag) that fits best, over `length` samples starting at `from` of the
/// reference.
inline double aligned_snr_db(const std::vector<float>& reference, const std::vector<float>& decoded, int from,
                             int length, int max_lag, int* best_lag_out = nullptr)
{
    double best = -1e9;
    int best_lag = -1;
    for (int lag = 0; lag <= max_lag; ++lag)
    {
        if (from + lag + length > static_cast<int>(decoded.size()) ||
            from + length > static_cast<int>(reference.size()))
            break;
        double signal = 0.0;
        double noise = 0.0;
        for (int i = from; i < from + length; ++i)
        {
            const double r = reference[static_cast<size_t>(i)];
            const double d = decoded[static_cast<size_t>(i + lag)];
            signal += r * r;
            noise += (r - d) * (r - d);
        }
        const double snr = 10.0 * std::log10(signal / std::max(noise, 1e-20));
        if (snr > best)
        {
            best = snr;
            best_lag = lag;
        }
    }
    if (best_lag_out)
        *best_lag_out = best_lag;
    return best;
}
} // namespace encoder_test
