#include "transmitter/codec/encoder_resampler.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace
{
// Warm-up blocks: enough for libsoxr's queues to reach their working size for
// any block pattern up to the largest block (checked by the encoder tests).
constexpr int c_warm_up_blocks = 64;
} // namespace

int encoder_input_rate(double host_rate)
{
    if (!(host_rate >= c_encoder_min_input_rate && host_rate <= c_encoder_max_input_rate)) // also catches NaN
        throw std::runtime_error("encoder - sample rate " + std::to_string(host_rate) + " is not supported");
    return static_cast<int>(host_rate);
}

encoder_resampler_t::encoder_resampler_t(int input_rate, int output_rate, int channels, int max_block_frames)
    : max_in_frames(max_block_frames)
{
    // The buffers below are sized from the ratio of the rates.
    encoder_input_rate(input_rate);
    encoder_input_rate(output_rate);
    // Twice the block's share of output frames, plus headroom for libsoxr's
    // bursts, so it never has to hold back output for lack of room.
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    room = 2 * static_cast<int>(static_cast<double>(max_block_frames) * ratio) + 1024;

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_error_t error = nullptr;
    handle = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io, nullptr, nullptr);
    if (error || !handle)
    {
        if (handle)
            soxr_delete(handle);
        throw std::runtime_error(std::string("encoder_resampler_t - cannot create resampler: ") +
                                 (error ? error : "unknown error"));
    }

    resampled.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(room)));
    for (auto& channel : resampled)
        base_ptrs.push_back(channel.data());
    out_ptrs = base_ptrs;
    warm_up(input_rate, output_rate, channels);
}

void encoder_resampler_t::warm_up(int input_rate, int output_rate, int channels)
{
    const std::vector<float> zeros(static_cast<size_t>(max_in_frames), 0.0f);
    const std::vector<float const*> in(static_cast<size_t>(channels), zeros.data());

    int64_t fed = 0;
    int64_t produced = 0;
    auto run = [&](int frames)
    {
        size_t consumed = 0;
        size_t done = 0;
        soxr_process(handle, in.data(), static_cast<size_t>(frames), &consumed, base_ptrs.data(),
                     static_cast<size_t>(room), &done);
        fed += frames;
        produced += static_cast<int64_t>(done);
    };

    // Alternate full blocks with blocks of pseudo-random size, as hosts do.
    uint32_t seed = 12345;
    for (int k = 0; k < c_warm_up_blocks; ++k)
    {
        seed = seed * 1103515245u + 12345u;
        const int frames =
            (k % 2) ? max_in_frames : 1 + static_cast<int>((seed >> 8) % static_cast<uint32_t>(max_in_frames));
        run(frames);
    }

    // Round the silence up to whole conversion periods, so it maps to a whole
    // number of output frames and the stream keeps its phase.
    const int64_t period = input_rate / std::gcd(input_rate, output_rate);
    for (int64_t rest = (period - fed % period) % period; rest > 0;)
    {
        const int frames = static_cast<int>(std::min<int64_t>(rest, max_in_frames));
        run(frames);
        rest -= frames;
    }
    skip_frames = std::max<int64_t>(0, fed * output_rate / input_rate - produced);
}

encoder_resampler_t::~encoder_resampler_t()
{
    soxr_delete(handle);
}

int encoder_resampler_t::process(float const* const* channels, int frames)
{
    size_t consumed = 0;
    size_t produced = 0;
    soxr_process(handle, channels, static_cast<size_t>(frames), &consumed, base_ptrs.data(), static_cast<size_t>(room),
                 &produced);
    int64_t drop = 0;
    if (skip_frames > 0)
    {
        drop = std::min<int64_t>(skip_frames, static_cast<int64_t>(produced));
        skip_frames -= drop;
    }
    for (size_t c = 0; c < out_ptrs.size(); ++c)
        out_ptrs[c] = base_ptrs[c] + drop;
    return static_cast<int>(static_cast<int64_t>(produced) - drop);
}
