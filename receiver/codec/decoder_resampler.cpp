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
/// The lead probe covers at least this many processing blocks of libsoxr (each
/// about a lead's worth of input), so it meets every phase they take.
constexpr double c_probe_blocks = 16.0;

bool whole(double rate)
{
    return std::floor(rate) == rate && rate > 0 && rate < 1e9;
}

soxr_t make_soxr(double input_rate, double output_rate, unsigned channels, soxr_error_t& error)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    error = nullptr;
    return soxr_create(input_rate, output_rate, channels, &error, &io, nullptr, nullptr);
}
} // namespace

void decoder_resampler_t::feed_t::run(float const* const* in, size_t in_frames, float* const* out, size_t out_frames,
                                      size_t& consumed, size_t& produced)
{
    float const* in_at[c_resampler_max_channels];
    float* out_at[c_resampler_max_channels];
    for (;;)
    {
        for (unsigned c = 0; c < channels; ++c)
        {
            in_at[c] = in[c] + consumed;
            out_at[c] = out[c] + produced;
        }
        const size_t want = out_frames - produced;
        // The input that puts libsoxr's hold at the lead once `want` more frames are out.
        const double due =
            std::ceil(static_cast<double>(made + static_cast<int64_t>(want)) * ratio + lead) - static_cast<double>(fed);
        const size_t used =
            due > 0.0 ? static_cast<size_t>(std::min(due, static_cast<double>(in_frames - consumed))) : 0;
        if (want == 0 && used == 0)
            return;
        size_t done = 0;
        // Without the idone pointer libsoxr takes all of `used`, however little
        // output there is room for, rather than ceil(want x ratio).
        if (soxr_process(handle, in_at, used, nullptr, out_at, want, &done))
            return;
        fed += static_cast<int64_t>(used);
        made += static_cast<int64_t>(done);
        consumed += used;
        produced += done;
        if (done == want || consumed == in_frames)
            return;
        // Short although input is waiting: libsoxr needs to hold more than the lead here.
        lead += lead_step;
    }
}

decoder_resampler_t::decoder_resampler_t(double input_rate, double output_rate, unsigned channel_count, double lead)
    : in_rate(input_rate), out_rate(output_rate)
{
    // The warm-up is sized from the ratio: a rate libsoxr might take but that
    // no stream or host has (0, NaN, absurd) must never reach it.
    const auto sane = [](double rate) { return rate >= 1000.0 && rate <= 1e7; };
    if (!sane(input_rate) || !sane(output_rate))
        throw std::runtime_error("decoder_t - cannot create resampler: rate " + std::to_string(input_rate) + " to " +
                                 std::to_string(output_rate));
    if (channel_count == 0 || channel_count > c_resampler_max_channels)
        throw std::runtime_error("decoder_t - cannot create resampler: " + std::to_string(channel_count) + " channels");
    soxr_error_t error = nullptr;
    feed.handle = make_soxr(input_rate, output_rate, channel_count, error);
    if (error || !feed.handle)
    {
        if (feed.handle)
            soxr_delete(feed.handle);
        feed.handle = nullptr;
        throw std::runtime_error(std::string("decoder_t - cannot create resampler: ") +
                                 (error ? error : "unknown error"));
    }
    feed.channels = channel_count;
    feed.ratio = input_rate / output_rate;
    feed.lead_step = std::max(1.0, feed.ratio);
    feed.lead = lead >= 0.0 ? lead : measure_lead(input_rate, output_rate);
    sink.assign(channel_count, std::vector<float>(c_resampler_max_output_frames));
    for (auto& channel : sink)
        sink_ptrs.push_back(channel.data());
    warm_up();
}

decoder_resampler_t::~decoder_resampler_t()
{
    if (feed.handle)
        soxr_delete(feed.handle);
}

double decoder_resampler_t::measure_lead(double input_rate, double output_rate)
{
    soxr_error_t error = nullptr;
    feed_t probe;
    probe.handle = make_soxr(input_rate, output_rate, 1, error);
    if (error || !probe.handle)
    {
        if (probe.handle)
            soxr_delete(probe.handle);
        return 0.0; // the lead then grows in use
    }
    probe.channels = 1;
    probe.ratio = input_rate / output_rate;
    probe.lead_step = std::max(1.0, probe.ratio);
    // Calls about a dozen input frames or output frames apart, whichever is
    // more, check the lead at nearly every point of libsoxr's blocks.
    const size_t scale = static_cast<size_t>(std::max(1.0, std::floor(1.0 / probe.ratio)));
    std::vector<float> zeros(8192, 0.0f);
    std::vector<float> out(13 * scale);
    const float* in_ptr = zeros.data();
    float* out_ptr = out.data();
    for (size_t k = 0; static_cast<double>(probe.fed) < c_probe_blocks * std::max(probe.lead, 1024.0); ++k)
    {
        size_t consumed = 0;
        size_t produced = 0;
        probe.run(&in_ptr, zeros.size(), &out_ptr, (1 + k % 13) * scale, consumed, produced);
        if (consumed == 0 && produced == 0)
            break; // libsoxr failed: the lead then grows in use
    }
    soxr_delete(probe.handle);
    return probe.lead + 2.0 * probe.lead_step; // a margin for phases the probe did not meet
}

void decoder_resampler_t::clear()
{
    soxr_clear(feed.handle);
    warm_up();
}

double decoder_resampler_t::output_position() const
{
    return static_cast<double>(feed.made + skip_frames) * feed.ratio - static_cast<double>(silence);
}

double decoder_resampler_t::held() const
{
    return static_cast<double>(feed.fed - silence) - output_position();
}

void decoder_resampler_t::warm_up()
{
    feed.fed = 0;
    feed.made = 0;
    silence = 0;
    skip_frames = 0;
    // The most input one call may take: a whole output's share plus the lead,
    // after a pull that found the rings empty and let the hold run down.
    const size_t max_in =
        static_cast<size_t>(std::ceil(static_cast<double>(c_resampler_max_output_frames) * feed.ratio + feed.lead +
                                      2.0 * feed.lead_step)) +
        16;
    const std::vector<float> zeros(max_in, 0.0f);
    const std::vector<float const*> in(feed.channels, zeros.data());

    // Hosts ask for blocks of every size; alternate the largest with pseudo-random ones,
    // and now and then let the hold run down first, as an empty ring does.
    uint32_t seed = 12345;
    for (int k = 0; k < c_warm_up_calls; ++k)
    {
        seed = seed * 1103515245u + 12345u;
        const size_t out = (k % 2) ? c_resampler_max_output_frames : 1 + (seed >> 8) % c_resampler_max_output_frames;
        size_t consumed = 0;
        size_t produced = 0;
        if (k % 4 == 1)
            feed.run(in.data(), 0, sink_ptrs.data(), c_resampler_max_output_frames, consumed, produced);
        consumed = 0;
        produced = 0;
        feed.run(in.data(), max_in, sink_ptrs.data(), out, consumed, produced);
    }

    silence = feed.fed;
    if (!whole(in_rate) || !whole(out_rate))
        return; // no whole conversion period: the warm-up silence just plays as a little more delay
    // Round the silence up to whole conversion periods, so it maps to a whole
    // number of output frames and the stream keeps its phase.
    const int64_t a = static_cast<int64_t>(in_rate);
    const int64_t b = static_cast<int64_t>(out_rate);
    const int64_t g = std::gcd(a, b);
    const int64_t period_in = a / g;
    const int64_t period_out = b / g;
    for (int64_t rest = (period_in - feed.fed % period_in) % period_in; rest > 0;)
    {
        const size_t n = static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(max_in)));
        size_t done = 0;
        if (soxr_process(feed.handle, in.data(), n, nullptr, sink_ptrs.data(), 0, &done))
            break;
        feed.fed += static_cast<int64_t>(n);
        feed.made += static_cast<int64_t>(done);
        rest -= static_cast<int64_t>(n);
    }
    silence = feed.fed;
    skip_frames = std::max<int64_t>(0, feed.fed / period_in * period_out - feed.made);
}

bool decoder_resampler_t::drop_warm_up_output(float const* const* in, size_t in_frames, size_t& consumed)
{
    while (skip_frames > 0)
    {
        const size_t room = static_cast<size_t>(std::min<int64_t>(skip_frames, c_resampler_max_output_frames));
        float const* at[c_resampler_max_channels];
        for (unsigned c = 0; c < feed.channels; ++c)
            at[c] = in[c] + consumed;
        size_t used = 0;
        size_t done = 0;
        feed.run(at, in_frames - consumed, sink_ptrs.data(), room, used, done);
        consumed += used;
        skip_frames -= static_cast<int64_t>(done);
        if (done < room)
            return false; // needs more input than there is
    }
    return true;
}

void decoder_resampler_t::predictable_soxr_process(float const* const* in, size_t in_frames, float* const* out,
                                                   size_t out_frames, size_t& consumed, size_t& produced)
{
    consumed = 0;
    produced = 0;
    if (!drop_warm_up_output(in, in_frames, consumed))
        return;
    float const* in_at[c_resampler_max_channels];
    for (unsigned c = 0; c < feed.channels; ++c)
        in_at[c] = in[c] + consumed;
    size_t used = 0;
    feed.run(in_at, in_frames - consumed, out, out_frames, used, produced);
    consumed += used;
}
