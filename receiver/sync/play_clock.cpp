#include "receiver/sync/play_clock.h"

#include "common/audio_block_code.h"

void play_clock_t::restart(double wall_s, bool follow_)
{
    follow = follow_;
    start_s = wall_s;
    elapsed_s = 0;
    lead.clear();
}

void play_clock_t::reanchor(double wall_s)
{
    start_s = wall_s;
    elapsed_s = 0;
    lead.restart();
}

SONVIA_AUDIO_BLOCK_CODE double play_clock_t::block(int frames, double rate, double callback_s)
{
    if (follow)
        lead.add(elapsed_s, callback_s); // the frames handed over before this callback
    if (rate > 0)
        elapsed_s += double(frames) / rate;
    return played_until();
}

SONVIA_AUDIO_BLOCK_CODE double play_clock_t::played_until() const
{
    if (!follow)
        return start_s + elapsed_s;
    // The frames' count from the anchor is position elapsed_s, where the lead was 0.
    return start_s + elapsed_s + static_cast<double>(lead.lead_at(elapsed_s));
}
