/*
 * Resamples blocks of float audio with libsoxr, one buffer per channel, into storage allocated
 * once in the constructor. Each process() call overwrites `resampled` from the start and returns
 * the frames written per channel.
 */
#include "transmitter/encoder_resampler.h"

#include <stdexcept>
#include <string>

encoder_resampler_t::encoder_resampler_t(int input_rate, int output_rate, int channels, int max_block_frames)
    : max_in_frames(max_block_frames)
{
    // Twice the block's share of output frames, plus headroom for libsoxr's
    // bursts, so it never has to hold back output for lack of room.
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    // For 480 frames from 44100 to 48000 the share is 522, so room is 2 * 522 + 1024 = 2068.
    room = 2 * static_cast<int>(static_cast<double>(max_block_frames) * ratio) + 1024;

    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_error_t error = nullptr;
    handle = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io, nullptr, nullptr);
    if (error || !handle)
    {
        // The destructor does not run when a constructor throws, so the handle is freed here.
        if (handle)
            soxr_delete(handle);
        throw std::runtime_error(std::string("encoder_resampler_t - cannot create resampler: ") +
                                 (error ? error : "unknown error"));
    }

    resampled.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(room)));
    // These pointers stay valid only while the channel buffers are not resized.
    for (auto& channel : resampled)
        out_ptrs.push_back(channel.data());
}

encoder_resampler_t::~encoder_resampler_t()
{
    soxr_delete(handle);
}

int encoder_resampler_t::process(float const* const* channels, int frames)
{
    size_t consumed = 0;
    size_t produced = 0;
    soxr_process(handle, channels, static_cast<size_t>(frames), &consumed, out_ptrs.data(), static_cast<size_t>(room),
                 &produced);
    // This can be 0, since libsoxr holds back early input while its filter fills.
    return static_cast<int>(produced);
}
