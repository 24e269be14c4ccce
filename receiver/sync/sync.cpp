/*
 * Turns each DAW's sample counter into a time in microseconds that follows the samples from an
 * anchor, so the wall time a clock carries is used only when the anchor is set. Both sync_adjust
 * overloads settle a rate and pass through adjust_locked, which reads and moves the DAW's anchor.
 * One mutex guards the anchors, the channel formats and the client count; the last client to leave
 * empties them.
 */
#include "receiver/sync/sync.h"

#include <cmath>

namespace
{
__extension__ typedef __int128 wide_t;

// Saturates instead of wrapping, as a negative sum cast to unsigned would land far in the future.
uint64_t clamp_time(wide_t t)
{
    if (t < 0)
        return 0;
    if (t > static_cast<wide_t>(UINT64_MAX))
        return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

/// anchor + frames x 1000000 / rate, without overflow.
uint64_t time_after(uint64_t anchor_us, wide_t frames, int rate)
{
    return clamp_time(static_cast<wide_t>(anchor_us) + frames * 1000000 / rate);
}
} // namespace

sync_t& kx_sync_cx()
{
    static sync_t instance;
    return instance;
}

void sync_t::sync_create_channel(const shared::sess_n_output_t& key, const shared::audio_format& format)
{
    std::lock_guard<std::mutex> lock(mutex);
    channels[key] = format;
}

void sync_t::sync_remove_channel(const shared::sess_n_output_t& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    channels.erase(key);
}

uint64_t sync_t::sync_adjust(const p2s_clock_t& clock, int rate, void* user)
{
    std::lock_guard<std::mutex> lock(mutex);
    return adjust_locked(clock, rate, user);
}

uint64_t sync_t::sync_adjust(const shared::sess_n_output_t& key, const p2s_clock_t& clock)
{
    std::lock_guard<std::mutex> lock(mutex);
    const double sample_rate = channels[key].sample_rate;
    // A rate a relay announced may be anything; only a sane one is used.
    const int rate = (sample_rate >= 1.0 && sample_rate <= 1e7) ? static_cast<int>(sample_rate) : 0;
    return adjust_locked(clock, rate, nullptr);
}

// The caller must hold the mutex. A rate of 0 or less returns the clock's own time before any
// anchor is touched or divided by.
uint64_t sync_t::adjust_locked(const p2s_clock_t& clock, int rate, void* user)
{
    if (rate <= 0)
        return clock.time_us;
    uint64_t t = clock.time_us;
    auto found = daws.find(clock.daw);
    if (found == daws.end())
    {
        daw_t entry;
        entry.anchor_sample = clock.smp;
        entry.anchor_time_us = clock.time_us;
        entry.anchored = clock.restart;
        if (user)
            entry.users.insert(user);
        daws.emplace(clock.daw, std::move(entry));
    }
    else
    {
        daw_t& e = found->second;
        if (user)
            e.users.insert(user);
        // While restarts repeat, a received one (null user) returns the first one's time; the
        // first clock without the flag ends the run.
        if (clock.restart)
        {
            // A user's own restart always re-anchors; repeated received
            // restarts keep the first one's anchor.
            if (user || !e.anchored)
            {
                e.anchor_sample = clock.smp;
                e.anchor_time_us = clock.time_us;
                e.pending_delta = 0;
            }
            else
                t = e.anchor_time_us;
            e.anchored = true;
        }
        else
        {
            e.anchored = false;
            const wide_t d = static_cast<wide_t>(clock.smp) - static_cast<wide_t>(e.anchor_sample);
            if (d > 0)
            {
                // Forward: the anchor stays, the time follows the samples.
                e.pending_delta = d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
                t = time_after(e.anchor_time_us, d, rate);
            }
            else
            {
                // Standing or jumped back: one block on from the last time.
                t = time_after(e.anchor_time_us, static_cast<wide_t>(clock.bs) + e.pending_delta, rate);
                // With the anchor at sample 0 and 1000000 us, rate 48000, sample 48000 gives
                // 2000000. A return to sample 0 with bs 512 then gives 2010666, which becomes the
                // new anchor, so time still moves forward.
                e.anchor_sample = clock.smp;
                e.anchor_time_us = t;
                e.pending_delta = 0;
            }
        }
    }
    // Latency comes off the result only, never the stored anchor, so it cannot accumulate.
    return t > clock.latency_us ? t - clock.latency_us : 0;
}

void sync_t::sync_daw_user_remove(const std::string& daw, void* user)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = daws.find(daw);
    if (found == daws.end())
        return;
    found->second.users.erase(user);
    // An entry made by received clocks alone has no users, so any removal call for that DAW drops
    // it.
    if (found->second.users.empty())
        daws.erase(found);
}

void sync_t::sync_client_added()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++client_count;
}

void sync_t::sync_client_removed()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (client_count <= 1)
    {
        daws.clear();
        channels.clear();
        client_count = 0;
        return;
    }
    --client_count;
}
