#pragma once
// Plays a stream a hair faster or slower than it comes: the last stage of a decoder's pull
// when the receiver follows the sender's clock. Two audio devices never run at exactly the
// same rate, so the decoder takes its frames at a ratio near 1 (a few thousandths off at
// most) that keeps its cushion where it settled; this stage turns that ratio into output.
//
// Each output frame is the input read at a fractional position, through a 12-tap
// Kaiser-windowed sinc whose coefficients come from a table of 2048 phases (the nearest
// one). The position moves on by the ratio per frame, so the rate changes
// smoothly: nothing is dropped or repeated, and a sine stays continuous. At a whole
// position the filter is exactly one tap, so a stage that has not moved off the frames
// gives them back unchanged.
//
// The stage keeps the input frames its filter still reaches: those behind the next
// position (its history) and those ahead of it (held(), what it took but has not played).
// A decoder pulls them in through input(), then produce() puts out the block.
//
// Audio thread; nothing allocates after construction.

#include <cstddef>
#include <cstdint>
#include <vector>

class drift_resampler_t
{
public:
    /// Four floats in one register: the filter runs four taps at a time (a float sum in order
    /// would not vectorise).
    typedef float v4_t __attribute__((vector_size(16)));
    /// Filter taps, a multiple of 4; half lie on each side of the position.
    static constexpr unsigned c_taps = 12;
    /// Most output frames one produce() call puts out.
    static constexpr unsigned c_max_block = 1024;
    /// Farthest the ratio may lie from 1 (a decoder asks for far less).
    static constexpr double c_max_offset = 0.01;

    explicit drift_resampler_t(unsigned channels);

    /// Input frames the next produce(frames, ratio) needs beyond those held; at most
    /// max_input(). `frames` is at most c_max_block.
    unsigned needed(unsigned frames, double ratio) const;
    static constexpr unsigned max_input() { return unsigned(c_max_block * (1.0 + c_max_offset)) + c_taps + 2; }
    /// Where needed()'s frames go: channel c's first one at input(c).
    float* input(unsigned channel) { return buffers[channel].data() + avail; }
    /// Puts out `frames` frames into the first `channels` of `out`, after `taken` new input
    /// frames were written at input(). Fewer than needed() only when the stream ran dry: then
    /// the stage puts out only the frames whose taps all lie on frames that came, zeros after
    /// them, and returns how many; what it took and did not play stays held for the next
    /// call, which goes on from there. Returns `frames` otherwise.
    unsigned produce(float* const* out, unsigned channels, unsigned frames, double ratio, unsigned taken);

    /// Input frames taken but not yet played (fractional): the next output frame lies this
    /// far behind the newest input frame taken.
    double held() const { return double(avail) - position; }

    /// While the decoder plays without this stage: the frames it just played become the
    /// history (the last c_taps / 2 - 1 of each channel), so the stage can take over from
    /// the next block at a whole position without a seam.
    void restart_after(const float* const* played, unsigned channels, unsigned frames);
    /// Forgets everything: silence behind the next frame.
    void clear();

    unsigned channel_count() const { return unsigned(buffers.size()); }

private:
    std::vector<std::vector<float>> buffers; ///< per channel: history, then what is held
    std::vector<const float*> bases;         ///< each channel's buffer, for the filter
    unsigned avail = 0;                      ///< frames in the buffers
    double position = 0;                     ///< of the next output frame, in buffer frames
};
