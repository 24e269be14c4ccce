/*
 * Turns the host's sample position into a counter that runs on through loop wraps and while the
 * transport is stopped. Each block goes through advance(), which picks the counter from the play
 * state and then has loop_check() predict whether the next block wraps. A start, a stop or an
 * unexpected jump takes the host position as it is and sets reset.
 */
#include "transmitter/plugin/tr_stream_counter.h"

#include <cmath>

std::atomic<int64_t> tr_stream_counter_t::ms_last_smp_counter{0};

void tr_stream_counter_t::prepare(int max_block_size)
{
    max_block = max_block_size;
    loop_wrap_pending = false;
    loop_offset_ = 0;
    expected_position = 0;
}

tr_stream_counter_t::step_t tr_stream_counter_t::advance(bool playing, int64_t samples, int block_size,
                                                         double sample_rate, const loop_info_t& loop)
{
    step_t s;
    if (playing != was_playing_)
    {
        s.counter = samples;
        s.reset = true;
        if (playing)
        {
            loop_offset_ = 0;
        }
        else
        {
            stopped_counter = samples;
            ms_last_smp_counter.store(samples);
        }
    }
    else if (playing)
    {
        if (samples == expected_position || loop_wrap_pending)
        {
            // In step, or the previous block's loop check already moved the offset to the wrap.
            s.counter = loop_offset_ + samples;
        }
        else
        {
            s.counter = samples;
            s.reset = true;
            loop_offset_ = 0;
        }
    }
    else if (stopped_counter == unset)
    {
        // With no stopped count of its own yet, this instance takes up the last one stored by any
        // instance in the process.
        s.counter = ms_last_smp_counter.load();
        stopped_counter = s.counter;
    }
    else
    {
        s.counter = stopped_counter + block_size;
        stopped_counter = s.counter;
        ms_last_smp_counter.store(s.counter);
    }

    was_playing_ = playing;
    // Must precede loop_check(), which compares this block's end with the loop end.
    expected_position = samples + block_size;
    loop_check(playing, samples, sample_rate, loop);
    return s;
}

void tr_stream_counter_t::loop_check(bool playing, int64_t samples, double sample_rate, const loop_info_t& loop)
{
    loop_wrap_pending = false;
    // The negated comparison also turns away a NaN tempo.
    if (!playing || !loop.looping || !(loop.bpm > 0.0) || !std::isfinite(loop.bpm))
        return;

    // Where the loop end falls, in host samples, seen from this block's start.
    const double samples_per_beat = 60.0 / loop.bpm * sample_rate;
    const auto loop_end =
        static_cast<int64_t>(double(samples) + (loop.loop_end_ppq - loop.ppq_position) * samples_per_beat);
    if (loop_end <= expected_position && expected_position <= loop_end + max_block)
    {
        loop_wrap_pending = true;
        // At 24000 samples per beat, a loop over beats 4 to 8 and a block ending at 192000 add
        // 96000, so the next block, at host sample 96000, counts 192000.
        loop_offset_ = static_cast<int64_t>(double(loop_offset_) + double(expected_position) -
                                            loop.loop_start_ppq * samples_per_beat);
    }
}
