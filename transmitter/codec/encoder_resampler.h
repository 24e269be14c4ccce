#pragma once
// Sample-rate conversion of host blocks before an encoder (libsoxr: planar
// 32-bit float in and out, scale 1.0, default quality).
//
// The output buffers are sized at construction for blocks of up to
// max_block_frames input frames. libsoxr grows its internal queues during its
// first blocks until they reach their working size; so that this does not
// happen on the audio thread, the constructor first runs silence through it
// in blocks of varied sizes up to max_block_frames, a whole number of
// conversion periods long, and process() then drops exactly the output of
// that silence. The stream is the one a fresh resampler gives (the same
// samples up to rounding, the same delay). After that, process() allocates
// nothing for the common block patterns; an unusual pattern can still make
// libsoxr enlarge a queue a few times early on, never without bound.
//
// libsoxr delivers its output in bursts: a call may produce 0 frames, the
// next more than the input's share.

#include "transmitter/codec/encoder_samples.h"

#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <vector>

/// Host rates an encoder converts from, in Hz.
constexpr double c_encoder_min_input_rate = 8000.0;
constexpr double c_encoder_max_input_rate = 768000.0;

/// The host rate as the converting encoders use it, truncated to whole hertz.
/// Throws std::runtime_error for a rate that is not finite or lies outside
/// c_encoder_min_input_rate..c_encoder_max_input_rate (a host reports 0 before
/// it has prepared its stream): the conversion buffers are sized from the
/// ratio of the rates, so such a rate must never reach them.
int encoder_input_rate(double host_rate);

class encoder_resampler_t
{
public:
    /// Throws std::runtime_error when libsoxr cannot be set up.
    encoder_resampler_t(int input_rate, int output_rate, int channels, int max_block_frames);
    ~encoder_resampler_t();

    encoder_resampler_t(const encoder_resampler_t&) = delete;
    encoder_resampler_t& operator=(const encoder_resampler_t&) = delete;

    /// Converts `frames` (at most max_block_frames) frames of every channel;
    /// returns the frames produced, readable through output() until the next
    /// call.
    int process(float const* const* channels, int frames);

    float const* const* output() const { return out_ptrs.data(); }
    int max_block_frames() const { return max_in_frames; }
    /// Largest number of frames one process() call can produce.
    int max_output_frames() const { return room; }

private:
    void warm_up(int input_rate, int output_rate, int channels);

    soxr_t handle = nullptr;
    int64_t skip_frames = 0; ///< output of the warm-up silence still to drop
    int max_in_frames = 0;
    int room = 0;
    std::vector<std::vector<float>> resampled;
    std::vector<float*> base_ptrs;
    std::vector<float*> out_ptrs;
};

/// Hands a host block to `consume(channels, frames)` in pieces of at most
/// `view.max_frames()` frames (the block size the encoder's buffers were made
/// for), each converted by `resampler` first when there is one, so `consume`
/// always sees audio at the codec's rate. Channels the host left out read as
/// silence. Allocates nothing.
template <typename consume_t>
void encoder_feed_pieces(float const* const* channels, int frames, encoder_samples::channel_view_t& view,
                         encoder_resampler_t* resampler, consume_t&& consume)
{
    for (int done = 0; done < frames;)
    {
        const int piece = std::min(frames - done, view.max_frames());
        float const* const* block = view.point_at(channels, done);
        int block_frames = piece;
        if (resampler)
        {
            block_frames = resampler->process(block, piece);
            block = resampler->output();
        }
        done += piece;
        consume(block, block_frames);
    }
}
