#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

// The transmitter's stream sample counter: the sample clock its "p2s_clock" messages carry.
//
// While the host plays without jumps the counter is the host's sample position plus
// `loop_offset`, so it keeps running across loop wraps; while the host is stopped it runs on
// freely by one block per block. All stopped instances of a process share one free-running value
// (`ms_last_smp_counter`), so an instance that starts stopped continues where the last stopped
// instance was. A reset (transport started or stopped, position jumped outside a loop wrap)
// tells the caller to take a new clock reference.
//
// Used on the audio thread only (one object per processor); nothing here allocates or locks.
class tr_stream_counter_t
{
public:
    struct step_t
    {
        int64_t counter = 0;
        bool reset = false;
    };

    // What the host's play-head gave for the block; absent values carry the defaults the
    // transmitter uses (0 for positions, 120 bpm).
    struct loop_info_t
    {
        bool looping = false;
        double loop_start_ppq = 0.0;
        double loop_end_ppq = 0.0;
        double ppq_position = 0.0;
        double bpm = 120.0;
    };

    // Start of a new play session (prepareToPlay): the loop state and the expected position
    // start again; `was_playing`, `stopped_counter` and the shared counter stay.
    void prepare(int max_block_size);

    // One block: derives the counter from the transport and the host position (`samples`, 0
    // when the host gives none), then runs the loop check that prepares the next block.
    step_t advance(bool playing, int64_t samples, int block_size, double sample_rate, const loop_info_t& loop);

    bool was_playing() const { return was_playing_; }
    int64_t loop_offset() const { return loop_offset_; }

    // The counter last written by any stopped instance of the process.
    static std::atomic<int64_t> ms_last_smp_counter;

private:
    static constexpr int64_t unset = std::numeric_limits<int64_t>::min();

    void loop_check(bool playing, int64_t samples, double sample_rate, const loop_info_t& loop);

    bool was_playing_ = false;
    bool loop_wrap_pending = false;
    int64_t loop_offset_ = 0;
    int64_t expected_position = 0;
    int64_t stopped_counter = unset;
    int max_block = 0;
};
