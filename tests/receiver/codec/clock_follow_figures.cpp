#include "tests/receiver/codec/clock_follow_figures.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace clock_follow_world
{

namespace
{

constexpr unsigned c_block = world_run_t::c_block;
/// The delay settles in a stream's first seconds: where it stands then is where it belongs.
constexpr double c_settling_s = 5;
/// Where the delay stood before a step: its average over this long before it.
constexpr double c_before_step_s = 60;

client_t client_of(const world_t& w, bool follow)
{
    client_t c;
    c.dec = decoder_create(decoder_test::make_format(decoder_test::c_raw, w.stream, 2, 24), w.host, w.latency);
    if (c.dec)
        c.dec->follow_clock = follow;
    return c;
}

/// The blocks a decoder not following comes short on the same network with the clocks equal.
uint64_t short_at_equal_clocks(const draw_t& d)
{
    world_t w = d.world;
    w.sender_ppm = w.host_ppm = 0;
    w.sender_change = w.host_change = {};
    world_run_t run(w);
    client_t plain = client_of(w, false);
    if (!plain.dec)
        return 0;
    uint64_t n = 0;
    for (uint64_t k = 0; k < run.total; ++k)
    {
        const double t = run.call(k, {plain.dec.get()});
        const int got = plain.pull(run, t);
        n += got >= 0 && unsigned(got) < c_block;
    }
    return n;
}

/// The rate's averages over windows: per second of the run, the sum of the rate's distance
/// from the clocks' difference over its blocks, and whether it counts.
class rate_windows_t
{
public:
    void add(size_t second, double off, bool counts)
    {
        if (second >= sums.size())
            sums.resize(second + 1, 0.0), blocks.resize(second + 1, 0), left_out.resize(second + 1, 0);
        sums[second] += off;
        ++blocks[second];
        left_out[second] |= !counts;
    }
    /// The largest distance of any window's average, over windows wholly counted.
    double worst(double window_s) const
    {
        const size_t n = sums.size();
        const size_t width = std::min(n, size_t(window_s));
        double worst = 0, sum = 0;
        size_t count = 0, out = 0;
        for (size_t i = 0; i < n; ++i)
        {
            sum += sums[i], count += blocks[i], out += left_out[i];
            if (i >= width)
                sum -= sums[i - width], count -= blocks[i - width], out -= left_out[i - width];
            if (i + 1 >= width && out == 0 && count > 0)
                worst = std::max(worst, std::fabs(sum / double(count)));
        }
        return worst;
    }

private:
    std::vector<double> sums;
    std::vector<size_t> blocks;
    std::vector<uint8_t> left_out;
};

bool same_samples(const client_t& a, const client_t& b)
{
    for (size_t ch = 0; ch < 2; ++ch)
        if (std::memcmp(a.out.data[ch].data(), b.out.data[ch].data(), c_block * sizeof(float)) != 0)
            return false;
    return true;
}

} // namespace

figures_t measure(const draw_t& d, const bands_t& bands)
{
    figures_t f;
    const world_t& w = d.world;
    client_t follow = client_of(w, true), plain = client_of(w, false);
    if (!follow.dec || !plain.dec)
        return f;
    world_run_t run(w);
    const bool apart = d.difference != difference_t::equal;
    // A step of the host's device comes at its own time, from the host's start.
    double changed = 1e300;
    if (w.sender_change.happens())
        changed = w.sender_change.rate.at_s;
    if (w.host_change.happens())
        changed = run.start + w.host_change.rate.at_s;
    rate_windows_t windows;
    double settled = 0, expected = -1, counted_from = -1, settles_until = run.start + c_settling_s;
    double before_sum = 0, before_n = 0;
    double burst = run.burst_at();
    for (uint64_t k = 0; k < run.total; ++k)
    {
        const double t = run.call(k, {follow.dec.get(), plain.dec.get()});
        if (run.burst_at() != burst)
        {
            // A pause longer than the latency: the stream starts again from one latency behind.
            f.breaks += burst >= 0;
            burst = run.burst_at();
            expected = -1;
            // The stall's own break must bring the delay back where it was; any other pause (a
            // message held up past the latency, with those behind it) leaves the stream to start
            // anew from where the pause left it, following or not, and the delay settles anew.
            if (d.family == family_t::stall)
                counted_from = burst + w.latency + bands.back_after_break_s;
            else
                settles_until = burst + w.latency + c_settling_s;
        }
        const int got = follow.pull(run, t), got_plain = plain.pull(run, t);
        if (got < 0)
            continue; // the pre-roll of a burst: silence from both
        const double ratio = follow.dec->drift_ratio();
        f.ratio_least = std::min(f.ratio_least, ratio), f.ratio_most = std::max(f.ratio_most, ratio);
        f.short_blocks += unsigned(got) < c_block;
        f.short_free += unsigned(got_plain) < c_block;
        f.differing += got != got_plain || !same_samples(follow, plain);
        const double since = t - run.start;
        const bool rate_counts =
            since >= (apart ? bands.settle_s : 0.0) && !(t >= changed && t < changed + bands.step_settle_s);
        windows.add(size_t(std::max(0.0, since)), ratio - 1.0 - run.difference(t), rate_counts);
        if (got == 0)
            continue;
        const double heard = run.heard(*follow.dec, follow.out);
        if (expected >= 0 && std::fabs(heard - expected) > 0.5)
            ++f.seams;
        expected = heard + got * (w.stream / w.host) * ratio;
        if (!run.calls.on_time)
            continue; // a late block is heard late: its delay is the host's
        const double delay = t - run.sender.taken(heard);
        if (t < settles_until)
        {
            settled = delay;
            continue;
        }
        if (t < counted_from)
            continue;
        if (t < changed)
        {
            f.delay_low = std::min(f.delay_low, delay - settled);
            f.delay_high = std::max(f.delay_high, delay - settled);
            if (t >= changed - c_before_step_s)
                before_sum += delay, before_n += 1;
            continue;
        }
        const double home = before_n > 0 ? before_sum / before_n : settled;
        f.step_low = std::min(f.step_low, delay - home);
        f.step_high = std::max(f.step_high, delay - home);
        if (std::fabs(delay - home) > bands.small_step_home_s)
            f.back_s = t - changed;
    }
    f.rate_off = windows.worst(bands.window_s);
    f.longest_dwell_s = run.sender.longest_dwell();
    f.slowest_climb = run.sender.slowest_climb();
    f.highest_jitter_s = run.sender.highest_jitter();
    f.short_equal = apart ? short_at_equal_clocks(d) : f.short_free;
    return f;
}

double check_t::score() const
{
    if (limit > 0)
        return value / limit;
    return value > 0 ? 1.0 + value : 0.0;
}

std::vector<check_t> checks(const draw_t& d, const figures_t& f, const bands_t& b)
{
    std::vector<check_t> out;
    const network_t& n = d.world.net;
    const bool apart = d.difference != difference_t::equal;
    const bool queue = d.family == family_t::queue;
    const bool steep = queue && f.slowest_climb >= b.steep_climb;
    const bool slow_queue = queue && !steep && n.queue_s / f.slowest_climb > b.slow_climb_least_s;
    const bool short_dwells = d.family == family_t::switching && f.longest_dwell_s < b.short_dwell_s;

    out.push_back({"seams", double(f.seams), 0});
    out.push_back({"short blocks", double(f.short_blocks), double(apart ? f.short_equal : f.short_free)});

    // The delay's band: a queue's depth where that is larger, and beyond a lasting change of
    // the path itself, in its direction.
    double band = apart ? b.delay_s : b.equal_delay_s;
    if (queue && (apart || slow_queue))
        band = std::max(band, n.queue_s);
    double below = band, above = band;
    if (d.family == family_t::moved)
        (n.change_s > 0 ? above : below) += std::fabs(n.change_s);
    if (d.family == family_t::switching && !short_dwells)
        above += n.switch_s;
    out.push_back({"delay below settled (s)", -f.delay_low, below});
    out.push_back({"delay above settled (s)", f.delay_high, above});
    out.push_back({"rate over a window off the difference", f.rate_off, apart ? b.rate : b.equal_rate});

    if (!apart)
    {
        const double engaged = std::max(std::fabs(f.ratio_least - 1.0), std::fabs(f.ratio_most - 1.0));
        const bool long_stall = d.family == family_t::stall && d.stall_s > d.world.latency;
        const bool never = d.family == family_t::jitter || d.family == family_t::levels || d.family == family_t::wifi ||
                           d.family == family_t::stall || steep || short_dwells;
        if (never)
            out.push_back({"engaged (ratio off 1)", engaged, 0});
        else if (d.family == family_t::switching || d.family == family_t::moved)
            out.push_back({"engaged (ratio off 1)", engaged, b.engage_most});
        if (never && !long_stall)
            out.push_back({"blocks differing from no following", double(f.differing), 0});
    }
    if (d.step_at_s >= 0 && !slow_queue)
    {
        const double moved = std::max(-f.step_low, f.step_high);
        if (d.difference == difference_t::small_step)
        {
            out.push_back({"step moved the delay (s)", moved, b.small_step_s});
            out.push_back({"back home after the step (s)", f.back_s, b.small_step_back_s});
        }
        else if (f.highest_jitter_s <= b.large_step_jitter_s)
        {
            out.push_back({"step moved the delay (s)", moved, b.large_step_s});
        }
    }
    return out;
}

std::string describe(const figures_t& f)
{
    char text[400];
    std::snprintf(text, sizeof text,
                  "ratio %+.0f..%+.0f ppm; delay %+.1f..%+.1f ms; step %+.1f..%+.1f ms, back %.0f s; rate off %.1f "
                  "ppm; seams %llu; short %llu (free %llu, equal clocks %llu); differing %llu; breaks %llu; jitter up "
                  "to %.1f ms",
                  (f.ratio_least - 1) * 1e6, (f.ratio_most - 1) * 1e6, f.delay_low * 1e3, f.delay_high * 1e3,
                  f.step_low * 1e3, f.step_high * 1e3, f.back_s, f.rate_off * 1e6, (unsigned long long)f.seams,
                  (unsigned long long)f.short_blocks, (unsigned long long)f.short_free,
                  (unsigned long long)f.short_equal, (unsigned long long)f.differing, (unsigned long long)f.breaks,
                  f.highest_jitter_s * 1e3);
    return text;
}

} // namespace clock_follow_world
