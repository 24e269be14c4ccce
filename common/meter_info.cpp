#include "common/meter_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/audio_block_code.h"
#include "common/steady_clock_us.h"

namespace mtr
{
namespace
{
constexpr double c_floor_linear = 0.00025118864315095795; // 10^(-72/20)

// Largest and smallest sample, starting from 0 (so max >= 0 >= min); NaN
// samples are passed over. A single running max and min is a chain of
// dependent steps the compiler may not reorder (that would change how NaN and
// -0 come out), and costs as much as encoding the block. So the samples go
// through packed lanes, several vectors at a time. Each lane starts at +0 and
// only ever takes a sample that compares strictly greater (or smaller), so
// neither NaN nor -0 can reach a lane, and combining the lanes gives exactly
// what one running max and min would.
using lanes_t = float __attribute__((vector_size(16)));
constexpr int c_lane_count = 4;
constexpr int c_vectors = 4; // independent chains, so the steps overlap

inline lanes_t load_lanes(const float* p)
{
    lanes_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

SONVIA_AUDIO_BLOCK_CODE void block_range(const float* samples, int num_samples, float& bmax, float& bmin)
{
    constexpr int c_step = c_lane_count * c_vectors;
    lanes_t hi[c_vectors] = {};
    lanes_t lo[c_vectors] = {};
    int s = 0;
    for (; s + c_step <= num_samples; s += c_step)
        for (int v = 0; v < c_vectors; ++v)
        {
            const lanes_t x = load_lanes(samples + s + v * c_lane_count);
            hi[v] = x > hi[v] ? x : hi[v];
            lo[v] = x < lo[v] ? x : lo[v];
        }
    for (int v = 1; v < c_vectors; ++v)
    {
        hi[0] = hi[v] > hi[0] ? hi[v] : hi[0];
        lo[0] = lo[v] < lo[0] ? lo[v] : lo[0];
    }
    bmax = 0.0f;
    bmin = 0.0f;
    for (int l = 0; l < c_lane_count; ++l)
    {
        bmax = hi[0][l] > bmax ? hi[0][l] : bmax;
        bmin = lo[0][l] < bmin ? lo[0][l] : bmin;
    }
    for (; s < num_samples; ++s)
    {
        bmax = samples[s] > bmax ? samples[s] : bmax;
        bmin = samples[s] < bmin ? samples[s] : bmin;
    }
}

// The ballistics of one channel for a block whose extremes are known (has_samples false: the
// decay call, which ignores them).
void update_channel_with(channel& ch, bool has_samples, float bmax, float bmin, int num_samples, double sample_rate,
                         uint64_t now)
{
    ch.block_max = bmax;
    ch.block_min = bmin;

    const float v = std::max(std::fabs(bmin), std::fabs(bmax));
    const float block_db =
        v <= c_floor_linear ? c_floor_db : static_cast<float>(20.0 * std::log10(v / c_floor_linear) - 72.0);

    uint64_t dt;
    if (ch.last_update != 0)
    {
        // A time before the last update counts as no time passed.
        now = std::max(now, ch.last_update);
        dt = now - ch.last_update;
    }
    else
        dt = sample_rate > 0.0 ? static_cast<uint64_t>(std::llround(num_samples / sample_rate * 1000000.0)) : 0;

    const float fall = static_cast<float>(dt / 1000000.0) * -c_fall_db_per_s;
    if (has_samples)
        ch.level_db = std::max(std::min(c_ceiling_db, block_db), ch.level_db + fall);
    else
        ch.level_db = std::max(c_floor_db, ch.level_db + fall);

    const uint64_t t = ch.last_update + dt;
    if (t >= ch.hold_time && t - ch.hold_time >= c_hold_us)
    {
        ch.hold_db -= c_fall_db_per_s;
        ch.hold_time = t;
    }
    if (ch.level_db > ch.hold_db)
    {
        ch.hold_db = ch.level_db;
        ch.hold_time = t;
    }
    if ((t >= ch.peak_time && t - ch.peak_time > c_peak_us) || ch.hold_db > ch.peak_db)
    {
        ch.peak_db = ch.hold_db;
        ch.peak_time = t;
    }
    ch.last_update = now;
}

void update_channel(channel& ch, const float* samples, int num_samples, double sample_rate, uint64_t now)
{
    float bmax = 0.0f;
    float bmin = 0.0f;
    if (samples)
        block_range(samples, num_samples, bmax, bmin);
    update_channel_with(ch, samples != nullptr, bmax, bmin, num_samples, sample_rate, now);
}

// With the mutex held: above_floor from the channels' state. Left set when a block pushed
// after the reader's last fold (`folded` blocks) may have raised it: that block is not in
// the state yet.
void store_above_floor(meter_info_t& info, uint64_t folded)
{
    bool above = false;
    for (const channel& ch : info.channels)
        above = above || ch.level_db > c_floor_db || ch.hold_db > c_floor_db || ch.peak_db > c_floor_db;
    if (!above && info.pending_written.load(std::memory_order_acquire) != folded)
        return;
    if (above != info.above_floor.load(std::memory_order_relaxed))
        info.above_floor.store(above, std::memory_order_relaxed);
}

// With the mutex held: every block left in the ring since the last reader, oldest first. A
// slot rewritten while it is read (the reader fell a ring behind) is passed over.
void fold_pending(meter_info_t& info)
{
    const uint64_t written = info.pending_written.load(std::memory_order_acquire);
    uint64_t k = info.pending_read;
    if (written > k + c_pending_blocks)
        k = written - c_pending_blocks;
    float bmax[c_pending_channels];
    float bmin[c_pending_channels];
    for (; k < written; ++k)
    {
        const pending_block_t& slot = info.pending[k % c_pending_blocks];
        const uint64_t expected = 2 * (k + 1);
        if (slot.seq.load(std::memory_order_acquire) != expected)
            continue;
        const uint64_t now = slot.now_us.load(std::memory_order_relaxed);
        const int num_samples = slot.num_samples.load(std::memory_order_relaxed);
        const int count = std::clamp(slot.count.load(std::memory_order_relaxed), 0, c_pending_channels);
        for (int i = 0; i < count; ++i)
        {
            bmax[i] = slot.range[i].max.load(std::memory_order_relaxed);
            bmin[i] = slot.range[i].min.load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != expected)
            continue;
        const size_t end = std::min(static_cast<size_t>(count), info.channels.size());
        for (size_t i = 0; i < end; ++i)
        {
            channel& ch = info.channels[i];
            update_channel_with(ch, true, bmax[i], bmin[i], num_samples, info.sample_rate, now);
            info.overall_max = std::max(info.overall_max, ch.block_max);
            info.overall_min = std::min(info.overall_min, ch.block_min);
        }
    }
    info.pending_read = written;
    store_above_floor(info, written);
}
} // namespace

reader_t::reader_t(meter_info_t* meter) : info(meter)
{
    if (!info)
        return;
    if (info->readers.load(std::memory_order_relaxed) == 0)
    {
        // Nothing fed the meter while no window drew it: what it holds is from before.
        std::lock_guard<std::mutex> lock(info->mutex);
        for (channel& ch : info->channels)
            ch = channel{};
        info->overall_max = 0.0f;
        info->overall_min = 0.0f;
        info->pending_read = info->pending_written.load(std::memory_order_acquire);
        info->above_floor.store(false, std::memory_order_relaxed);
    }
    info->readers.fetch_add(1, std::memory_order_relaxed);
}

reader_t::~reader_t()
{
    if (info)
        info->readers.fetch_sub(1, std::memory_order_relaxed);
}

void set_num_channels(meter_info_t& info, int32_t n)
{
    std::lock_guard<std::mutex> lock(info.mutex);
    info.num_channels = n;
    info.channels.resize(static_cast<size_t>(std::max<int32_t>(n, 0)));
}

void update_meters(meter_info_t& info, const float* const* channel_data, int channel_count, int first, int num_samples)
{
    if (channel_count <= 0 || num_samples <= 0)
        return;
    update_meters_at(info, channel_data, channel_count, first, num_samples, steady_clock_us());
}

void update_meters_at(meter_info_t& info, const float* const* channel_data, int channel_count, int first,
                      int num_samples, uint64_t now_us)
{
    if (channel_count <= 0 || num_samples <= 0 || first < 0)
        return;
    std::unique_lock<std::mutex> lock(info.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const size_t n = info.channels.size();
    if (static_cast<size_t>(first) >= n)
        return;
    const size_t end = std::min(static_cast<size_t>(first) + static_cast<size_t>(channel_count), n);
    for (size_t i = static_cast<size_t>(first); i < end; ++i)
    {
        channel& ch = info.channels[i];
        update_channel(ch, channel_data ? channel_data[i] : nullptr, num_samples, info.sample_rate, now_us);
        info.overall_max = std::max(info.overall_max, ch.block_max);
        info.overall_min = std::min(info.overall_min, ch.block_min);
    }
    store_above_floor(info, info.pending_written.load(std::memory_order_acquire));
}

SONVIA_AUDIO_BLOCK_CODE void push_block_peaks(meter_info_t& info, const float* const* channel_data, int channel_count,
                                              int num_samples, uint64_t now_us)
{
    if (channel_count <= 0 || num_samples <= 0)
        return;
    const int count = std::min(channel_count, c_pending_channels);
    const uint64_t k = info.pending_written.load(std::memory_order_relaxed);
    pending_block_t& slot = info.pending[k % c_pending_blocks];
    bool above = false;
    slot.seq.store(2 * k + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.now_us.store(now_us, std::memory_order_relaxed);
    slot.num_samples.store(num_samples, std::memory_order_relaxed);
    slot.count.store(count, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
    {
        float bmax = 0.0f;
        float bmin = 0.0f;
        if (channel_data && channel_data[i])
            block_range(channel_data[i], num_samples, bmax, bmin);
        slot.range[i].max.store(bmax, std::memory_order_relaxed);
        slot.range[i].min.store(bmin, std::memory_order_relaxed);
        above = above || bmax > c_floor_linear || -bmin > c_floor_linear;
    }
    slot.seq.store(2 * (k + 1), std::memory_order_release);
    // A still widget wakes for this block; the reader clears the flag once the levels fell.
    if (above && !info.above_floor.load(std::memory_order_relaxed))
        info.above_floor.store(true, std::memory_order_relaxed);
    info.pending_written.store(k + 1, std::memory_order_release);
}

std::unique_lock<std::mutex> lock_for_reading(meter_info_t& info)
{
    std::unique_lock<std::mutex> lock(info.mutex);
    fold_pending(info);
    return lock;
}
} // namespace mtr
