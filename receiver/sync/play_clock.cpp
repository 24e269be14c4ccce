#include "receiver/sync/play_clock.h"

#include "common/audio_block_code.h"

void play_clock_t::restart(double wall_s, double callback_s, bool follow_)
{
    follow = follow_;
    restart_count(wall_s, callback_s);
    lead.clear();
}

void play_clock_t::reanchor(double wall_s, double callback_s)
{
    restart_count(wall_s, callback_s);
    lead.restart();
}

void play_clock_t::restart_count(double wall_s, double callback_s)
{
    start_s = wall_s;
    start_callback_s = callback_s;
    next_callback_s = callback_s;
    elapsed_s = 0;
}

SONVIA_AUDIO_BLOCK_CODE double play_clock_t::block(int frames, double rate, double callback_s)
{
    // A call without frames plays nothing: it neither starts a run nor ends a stop.
    if (SONVIA_RARELY(frames <= 0 || !(rate > 0)))
        return played_until();
    const double block_s = double(frames) / rate;
    const double behind =
        follow ? callback_s - start_callback_s - (played_until() - start_s) : callback_s - next_callback_s;
    if (SONVIA_RARELY(behind > stop_after_s(block_s)))
    {
        // The host stopped calling: this block plays at its callback, which stands `behind`
        // past where the count has got to.
        reanchor(played_until() + behind, callback_s);
    }
    next_callback_s = callback_s + block_s;
    if (follow)
        lead.add(elapsed_s, callback_s); // the frames handed over before this callback
    elapsed_s += block_s;
    return played_until();
}

SONVIA_AUDIO_BLOCK_CODE double play_clock_t::played_until() const
{
    if (!follow)
        return start_s + elapsed_s;
    // The frames' count from the anchor is position elapsed_s, where the lead was 0.
    return start_s + elapsed_s + static_cast<double>(lead.lead_at(elapsed_s));
}
