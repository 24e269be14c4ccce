#include "receiver/codec/drift_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace
{
constexpr unsigned c_half = drift_resampler_t::c_taps / 2;
/// Frames kept behind the whole position: the taps that lie there.
constexpr unsigned c_history = c_half - 1;
/// Table rows across one frame, a power of two. Each frame takes the nearest row: the phase
/// is then off by at most 1/4096 of a frame, a timing error under -66 dB even at 16 kHz, below
/// the filter's own; blending two rows instead would cost more than the filter.
constexpr unsigned c_row_bits = 11;
constexpr unsigned c_rows = 1u << c_row_bits;
constexpr double c_kaiser_beta = 6.0;
/// The position in fixed point: 32 bits of frame, 32 of fraction.
constexpr double c_one = 4294967296.0;

/// Zeroth-order modified Bessel function of the first kind (its series converges fast here).
double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 32; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

using v4_t = drift_resampler_t::v4_t;
typedef int v4i_t __attribute__((vector_size(16)));
/// Lanes of two vectors for the transpose that adds four frames' partial sums across.
constexpr v4i_t c_even_pairs = {0, 4, 1, 5};
constexpr v4i_t c_odd_pairs = {2, 6, 3, 7};
constexpr v4i_t c_low_halves = {0, 1, 4, 5};
constexpr v4i_t c_high_halves = {2, 3, 6, 7};
constexpr unsigned c_quads = drift_resampler_t::c_taps / 4;

struct alignas(16) row_t
{
    v4_t quad[c_quads];
};
/// One row per phase, and one more for the next whole frame (a phase that rounds up to it).
using table_t = std::array<row_t, c_rows + 1>;

v4_t load(const float* p)
{
    v4_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::unique_ptr<table_t> make_table()
{
    auto table = std::make_unique<table_t>();
    const double norm = bessel_i0(c_kaiser_beta);
    for (unsigned p = 0; p <= c_rows; ++p)
    {
        const double frac = double(p) / c_rows;
        std::array<double, drift_resampler_t::c_taps> h{};
        double sum = 0;
        for (unsigned j = 0; j < drift_resampler_t::c_taps; ++j)
        {
            const double d = double(j) - double(c_history) - frac; // the tap's distance from the position
            const double r = d / double(c_half);
            const double window = std::fabs(r) < 1.0 ? bessel_i0(c_kaiser_beta * std::sqrt(1.0 - r * r)) / norm : 0.0;
            // A whole position is one tap exactly (the sine of a multiple of pi is not quite 0
            // in floating point): frames at whole positions come out as they went in.
            const double sinc =
                p == 0 || p == c_rows ? (std::fabs(d) < 0.5 ? 1.0 : 0.0) : std::sin(M_PI * d) / (M_PI * d);
            h[j] = sinc * window;
            sum += h[j];
        }
        // Unity gain at every phase, so the level does not move as the position turns.
        for (unsigned j = 0; j < drift_resampler_t::c_taps; ++j)
            (*table)[p].quad[j / 4][j % 4] = float(h[j] / sum);
    }
    return table;
}

const table_t& filter_table()
{
    static const std::unique_ptr<table_t> table = make_table();
    return *table;
}

double bounded(double ratio)
{
    if (!(ratio >= 1.0 - drift_resampler_t::c_max_offset)) // NaN too
        return ratio > 1.0 ? 1.0 + drift_resampler_t::c_max_offset : 1.0 - drift_resampler_t::c_max_offset;
    return std::min(ratio, 1.0 + drift_resampler_t::c_max_offset);
}

/// Where an output frame at position x (fixed point, in buffer frames) reads: its first tap's
/// frame, and its filter (the nearest row: rounding the fraction may reach the next whole
/// frame's row).
struct tap_t
{
    size_t first;
    const v4_t* row;
};

inline __attribute__((always_inline)) tap_t tap_at(const row_t* table, uint64_t x)
{
    return {size_t(x >> 32) - c_history,
            table[((x & 0xffffffffu) + (uint64_t(1) << (31 - c_row_bits))) >> (32 - c_row_bits)].quad};
}

/// One frame of one channel, its taps' products summed four lanes wide.
inline __attribute__((always_inline)) v4_t partial(const float* in, tap_t t)
{
    const float* at = in + t.first;
    v4_t sum = load(at) * t.row[0];
    for (unsigned q = 1; q < c_quads; ++q)
        sum += load(at + 4 * q) * t.row[q];
    return sum;
}

/// Output frames [0, frames) of the first `channels` channels: frame i reads the input at
/// start + i * step. Frames run outside and channels inside, so each frame's position and
/// filter are worked out once for all channels.
inline __attribute__((always_inline)) void filter_frames(const float* const* in, float* const* out, unsigned channels,
                                                         const row_t* table, uint64_t start, uint64_t step,
                                                         unsigned frames)
{
    unsigned i = 0;
    uint64_t x = start;
    // Four frames at a time: their four partial sums are added across in one transpose.
    for (; i + 4 <= frames; i += 4, x += 4 * step)
    {
        const tap_t t0 = tap_at(table, x), t1 = tap_at(table, x + step), t2 = tap_at(table, x + 2 * step),
                    t3 = tap_at(table, x + 3 * step);
        for (unsigned c = 0; c < channels; ++c)
        {
            const float* ch = in[c];
            const v4_t a = partial(ch, t0), b = partial(ch, t1), d = partial(ch, t2), e = partial(ch, t3);
            const v4_t ab = __builtin_shuffle(a, b, c_even_pairs) + __builtin_shuffle(a, b, c_odd_pairs);
            const v4_t de = __builtin_shuffle(d, e, c_even_pairs) + __builtin_shuffle(d, e, c_odd_pairs);
            const v4_t sums = __builtin_shuffle(ab, de, c_low_halves) + __builtin_shuffle(ab, de, c_high_halves);
            std::memcpy(out[c] + i, &sums, sizeof sums);
        }
    }
    for (; i < frames; ++i, x += step)
    {
        const tap_t t = tap_at(table, x);
        for (unsigned c = 0; c < channels; ++c)
        {
            const v4_t sum = partial(in[c], t);
            out[c][i] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        }
    }
}

using filter_fn_t = void (*)(const float* const*, float* const*, unsigned, const row_t*, uint64_t, uint64_t, unsigned);

void filter_any(const float* const* in, float* const* out, unsigned channels, const row_t* table, uint64_t start,
                uint64_t step, unsigned frames)
{
    filter_frames(in, out, channels, table, start, step, frames);
}

/// The same for processors with fused multiply-add (most made since 2013).
__attribute__((target("arch=x86-64-v3"))) void filter_fused(const float* const* in, float* const* out,
                                                            unsigned channels, const row_t* table, uint64_t start,
                                                            uint64_t step, unsigned frames)
{
    filter_frames(in, out, channels, table, start, step, frames);
}

/// Chosen once for the processor, off the audio thread (the constructor asks first).
filter_fn_t filter_channel()
{
    static const filter_fn_t chosen = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? filter_fused : filter_any;
    }();
    return chosen;
}

/// The ratio as the fixed-point position's step per frame.
uint64_t fixed_step(double ratio)
{
    return uint64_t(std::llround(bounded(ratio) * c_one));
}
} // namespace

drift_resampler_t::drift_resampler_t(unsigned channels)
    : buffers(channels, std::vector<float>(c_history + c_taps + 2 + max_input(), 0.0f))
{
    for (auto& b : buffers)
        bases.push_back(b.data());
    // Both made here, off the audio thread.
    filter_table();
    filter_channel();
    clear();
}

void drift_resampler_t::clear()
{
    for (auto& b : buffers)
        std::fill(b.begin(), b.begin() + c_history, 0.0f);
    avail = c_history;
    position = c_history;
}

void drift_resampler_t::restart_after(const float* const* played, unsigned channels, unsigned frames)
{
    channels = std::min(channels, channel_count());
    for (unsigned c = 0; c < channel_count(); ++c)
    {
        float* b = buffers[c].data();
        if (c >= channels)
            std::fill(b, b + c_history, 0.0f);
        else if (frames >= c_history)
            std::memcpy(b, played[c] + frames - c_history, c_history * sizeof(float));
        else
        {
            // A block shorter than the history: what came before it moves back.
            std::memmove(b, b + frames, (c_history - frames) * sizeof(float));
            std::memcpy(b + c_history - frames, played[c], frames * sizeof(float));
        }
    }
    avail = c_history;
    position = c_history;
}

unsigned drift_resampler_t::needed(unsigned frames, double ratio) const
{
    if (frames == 0)
        return 0;
    // As produce() counts: the last frame's first tap, and the taps after it.
    const uint64_t last = uint64_t(position * c_one) + uint64_t(frames - 1) * fixed_step(ratio);
    const auto end = unsigned(last >> 32) + c_half + 1; // one past the last frame its taps reach
    return end > avail ? end - avail : 0;
}

unsigned drift_resampler_t::produce(float* const* out, unsigned channels, unsigned frames, double ratio, unsigned taken)
{
    frames = std::min(frames, c_max_block);
    const unsigned wanted = needed(frames, ratio);
    taken = std::min(taken, wanted);
    avail += taken;
    const unsigned used = std::min(channels, channel_count());
    const bool dry = taken < wanted;

    // The position runs in fixed point, so the ratio applied is exactly the step, frame after
    // frame and from block to block.
    const uint64_t step = fixed_step(ratio);
    const auto start = uint64_t(position * c_one);
    // All the frames, unless the stream ran dry: then only those whose taps all lie on frames
    // that came. The rest wait, with what the stage holds, for the frames still to come, so
    // that nothing is filtered with silence that stands in for audio and nothing is dropped.
    unsigned delivered = frames;
    if (dry)
    {
        delivered = 0;
        while (delivered < frames && unsigned((start + uint64_t(delivered) * step) >> 32) + c_half < avail)
            ++delivered;
    }
    filter_channel()(bases.data(), out, used, filter_table().data(), start, step, delivered);
    for (unsigned c = 0; c < used; ++c)
        if (delivered < frames)
            std::memset(out[c] + delivered, 0, (frames - delivered) * sizeof(float));

    // Drop what no later frame's taps reach.
    position = double(start + uint64_t(delivered) * step) / c_one;
    const double whole = std::floor(position);
    const unsigned drop = whole > double(c_history) ? std::min(unsigned(whole) - c_history, avail) : 0;
    if (drop > 0)
    {
        for (auto& b : buffers)
            std::memmove(b.data(), b.data() + drop, (avail - drop) * sizeof(float));
        avail -= drop;
        position -= double(drop);
    }
    return delivered;
}
