#include "receiver/codec/drift_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace
{
constexpr unsigned c_half = drift_resampler_t::c_taps / 2;
/// Frames kept behind the whole position: the taps that lie there.
constexpr unsigned c_history = c_half - 1;
/// Table rows across one frame; the filter between two rows is blended linearly, whose error
/// (the square of a row's step) lies far below the filter's own.
constexpr unsigned c_phases = 256;
constexpr double c_kaiser_beta = 6.0;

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

using table_t = std::array<std::array<float, drift_resampler_t::c_taps>, c_phases + 1>;

table_t make_table()
{
    table_t table{};
    const double norm = bessel_i0(c_kaiser_beta);
    for (unsigned p = 0; p <= c_phases; ++p)
    {
        const double frac = double(p) / c_phases;
        std::array<double, drift_resampler_t::c_taps> h{};
        double sum = 0;
        for (unsigned j = 0; j < drift_resampler_t::c_taps; ++j)
        {
            const double d = double(j) - double(c_history) - frac; // the tap's distance from the position
            const double r = d / double(c_half);
            const double window = std::fabs(r) < 1.0 ? bessel_i0(c_kaiser_beta * std::sqrt(1.0 - r * r)) / norm : 0.0;
            const double sinc = d == 0.0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
            h[j] = sinc * window;
            sum += h[j];
        }
        // Unity gain at every phase, so the level does not move as the position turns.
        for (unsigned j = 0; j < drift_resampler_t::c_taps; ++j)
            table[p][j] = float(h[j] / sum);
    }
    // A whole position is one tap exactly (the sine of a multiple of pi is not quite 0 in
    // floating point): frames at whole positions come out as they went in.
    table[0].fill(0.0f);
    table[0][c_history] = 1.0f;
    table[c_phases].fill(0.0f);
    table[c_phases][c_history + 1] = 1.0f;
    return table;
}

const table_t& filter_table()
{
    static const table_t table = make_table();
    return table;
}

double bounded(double ratio)
{
    if (!(ratio >= 1.0 - drift_resampler_t::c_max_offset)) // NaN too
        return ratio > 1.0 ? 1.0 + drift_resampler_t::c_max_offset : 1.0 - drift_resampler_t::c_max_offset;
    return std::min(ratio, 1.0 + drift_resampler_t::c_max_offset);
}
} // namespace

drift_resampler_t::drift_resampler_t(unsigned channels)
    : buffers(channels, std::vector<float>(c_history + c_taps + 2 + max_input(), 0.0f))
{
    filter_table(); // made here, off the audio thread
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
    const double last = position + double(frames - 1) * bounded(ratio);
    const double end = std::floor(last) + c_half + 1; // one past the last frame its taps reach
    return end > double(avail) ? unsigned(end - double(avail)) : 0;
}

void drift_resampler_t::coefficients(double frac, float* c) const
{
    const table_t& table = filter_table();
    const double p = frac * c_phases;
    const unsigned k = std::min(unsigned(p), c_phases - 1);
    const float t = float(p - double(k));
    const auto& a = table[k];
    const auto& b = table[k + 1];
    for (unsigned j = 0; j < c_taps; ++j)
        c[j] = a[j] + t * (b[j] - a[j]);
}

unsigned drift_resampler_t::produce(float* const* out, unsigned channels, unsigned frames, double ratio,
                                    unsigned taken)
{
    ratio = bounded(ratio);
    frames = std::min(frames, c_max_block);
    const unsigned wanted = needed(frames, ratio);
    taken = std::min(taken, wanted);
    avail += taken;
    const unsigned used = std::min(channels, channel_count());
    const bool dry = taken < wanted;

    unsigned delivered = 0;
    float coef[c_taps];
    for (unsigned i = 0; i < frames; ++i)
    {
        const double x = position + double(i) * ratio;
        const double whole = std::floor(x);
        const auto k = unsigned(whole);
        if (dry && k + c_half >= avail)
            break; // its taps reach past the last frame that came
        coefficients(x - whole, coef);
        const unsigned first = k - c_history;
        for (unsigned c = 0; c < used; ++c)
        {
            const float* in = buffers[c].data() + first;
            float sum = 0.0f;
            for (unsigned j = 0; j < c_taps; ++j)
                sum += in[j] * coef[j];
            out[c][i] = sum;
        }
        ++delivered;
    }
    for (unsigned c = 0; c < used; ++c)
        if (delivered < frames)
            std::memset(out[c] + delivered, 0, (frames - delivered) * sizeof(float));
    if (dry)
    {
        clear();
        return delivered;
    }

    // Drop what no later frame's taps reach.
    position += double(frames) * ratio;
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
