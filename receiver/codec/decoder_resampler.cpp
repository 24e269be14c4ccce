#include "receiver/codec/decoder_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace
{
constexpr int c_warm_up_calls = 48;

bool whole(double rate)
{
    return std::floor(rate) == rate && rate > 0 && rate < 1e9;
}
} // namespace

decoder_resampler_t::decoder_resampler_t(double input_rate, double output_rate, unsigned channel_count)
    : in_rate(input_rate), out_rate(output_rate), channels(channel_count)
{
    // The warm-up is sized from the ratio: a rate libsoxr might take but that
    // no stream or host has (0, NaN, absurd) must never reach it.
    const auto sane = [](double rate) { return rate >= 1000.0 && rate <= 1e7; };
    if (!sane(input_rate) || !sane(output_rate))
        throw std::runtime_error("decoder_t - cannot create resampler: rate " + std::to_string(input_rate) + " to " +
                                 std::to_string(output_rate));
    if (channel_count == 0 || channel_count > c_resampler_max_channels)
        throw std::runtime_error("decoder_t - cannot create resampler: " + std::to_string(channel_count) + " channels");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_error_t error = nullptr;
    handle = soxr_create(input_rate, output_rate, channel_count, &error, &io, nullptr, nullptr);
    if (error || !handle)
    {
        if (handle)
            soxr_delete(handle);
        handle = nullptr;
        throw std::runtime_error(std::string("decoder_t - cannot create resampler: ") +
                                 (error ? error : "unknown error"));
    }
    sink.assign(channels, std::vector<float>(c_resampler_max_output_frames));
    for (auto& channel : sink)
        sink_ptrs.push_back(channel.data());
    warm_up();
}

decoder_resampler_t::~decoder_resampler_t()
{
    if (handle)
        soxr_delete(handle);
}

void decoder_resampler_t::clear()
{
    soxr_clear(handle);
    warm_up();
}

void decoder_resampler_t::warm_up()
{
    // Input that libsoxr may take in one call while producing at most the
    // largest output: the output's share of input plus the filter's reach.
    const size_t max_in =
        static_cast<size_t>(std::ceil(static_cast<double>(c_resampler_max_output_frames) * in_rate / out_rate)) + 4096;
    const std::vector<float> zeros(max_in, 0.0f);
    const std::vector<float const*> in(channels, zeros.data());

    int64_t fed = 0;
    int64_t produced = 0;
    auto run = [&](size_t in_frames, size_t out_frames)
    {
        size_t consumed = 0;
        size_t done = 0;
        soxr_process(handle, in.data(), in_frames, &consumed, sink_ptrs.data(), out_frames, &done);
        fed += static_cast<int64_t>(consumed);
        produced += static_cast<int64_t>(done);
    };

    // Hosts ask for blocks of every size; alternate the largest with pseudo-random ones.
    uint32_t seed = 12345;
    for (int k = 0; k < c_warm_up_calls; ++k)
    {
        seed = seed * 1103515245u + 12345u;
        const size_t out = (k % 2) ? c_resampler_max_output_frames : 1 + (seed >> 8) % c_resampler_max_output_frames;
        run(max_in, out);
    }

    skip_frames = 0;
    if (!whole(in_rate) || !whole(out_rate))
        return; // no whole conversion period: the warm-up silence just plays as a little more delay
    // Round the silence up to whole conversion periods, so it maps to a whole
    // number of output frames and the stream keeps its phase.
    const int64_t a = static_cast<int64_t>(in_rate);
    const int64_t b = static_cast<int64_t>(out_rate);
    const int64_t g = std::gcd(a, b);
    const int64_t period_in = a / g;
    const int64_t period_out = b / g;
    for (int64_t rest = (period_in - fed % period_in) % period_in; rest > 0;)
    {
        const int64_t before = fed;
        run(static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(max_in))), c_resampler_max_output_frames);
        rest -= fed - before;
        if (fed == before)
            break;
    }
    skip_frames = std::max<int64_t>(0, fed / period_in * period_out - produced);
}

bool decoder_resampler_t::drop_warm_up_output(float const* const* in, size_t in_frames, size_t& consumed)
{
    while (skip_frames > 0)
    {
        const size_t room = static_cast<size_t>(std::min<int64_t>(skip_frames, c_resampler_max_output_frames));
        float const* at[c_resampler_max_channels];
        const unsigned n = channels;
        for (unsigned c = 0; c < n; ++c)
            at[c] = in[c] + consumed;
        size_t used = 0;
        size_t done = 0;
        soxr_process(handle, at, in_frames - consumed, &used, sink_ptrs.data(), room, &done);
        consumed += used;
        skip_frames -= static_cast<int64_t>(done);
        if (used == 0 && done == 0)
            return false; // needs more input than there is
    }
    return true;
}

void decoder_resampler_t::predictable_soxr_process(float const* const* in, size_t in_frames, float* const* out,
                                                   size_t out_frames, size_t& consumed, size_t& produced)
{
    consumed = 0;
    produced = 0;
    if (in_frames == 0 || out_frames == 0 || !drop_warm_up_output(in, in_frames, consumed))
        return;
    float const* in_at[c_resampler_max_channels];
    float* out_at[c_resampler_max_channels];
    const unsigned n = channels;
    while (consumed < in_frames && produced < out_frames)
    {
        for (unsigned c = 0; c < n; ++c)
        {
            in_at[c] = in[c] + consumed;
            out_at[c] = out[c] + produced;
        }
        size_t used = 0;
        size_t done = 0;
        soxr_process(handle, in_at, in_frames - consumed, &used, out_at, out_frames - produced, &done);
        consumed += used;
        produced += done;
        if (used == 0 && done == 0)
            break;
    }
}
