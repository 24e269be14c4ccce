#pragma once
// tr_block_rhythm_t: when the host's next audio block of one instance is
// expected to end, learnt from when the previous ones ended.
//
// A host calls the audio callback at the pace of its audio device, so block
// ends come at a steady period. The sender thread uses the prediction to wake
// just as a block is ready, instead of being woken by the audio thread (a
// system call there) or polling at a fixed fine interval (a wake-up every
// millisecond per instance whether a block is due or not).
//
// The period is the mean interval over the last few blocks. A gap far longer
// than the period (transport stopped, host paused) starts the learning again,
// so a pause does not skew the period after it. Times are steady-clock
// nanoseconds; one thread (the sender) owns the object.

#include <cstdint>

class tr_block_rhythm_t
{
public:
    /// Blocks the period is averaged over.
    static constexpr int c_window = 8;
    /// An interval longer than this many periods starts the learning again.
    static constexpr int64_t c_gap_periods = 4;

    /// `blocks` blocks (at least 1) have ended since the last call, the last
    /// of them at `end_ns`.
    void observe(int64_t end_ns, uint32_t blocks) noexcept;

    /// Mean block interval; 0 until two blocks have been seen.
    int64_t period_ns() const noexcept;
    /// Expected end of the next block; 0 while the period is unknown.
    int64_t next_end_ns() const noexcept;
    void reset() noexcept { m_count = 0; }

private:
    // The last ends seen and the block count at each, oldest first once full.
    int64_t m_end[c_window + 1] = {};
    uint64_t m_block[c_window + 1] = {};
    int m_count = 0; // entries in use
    uint64_t m_blocks = 0;
};
