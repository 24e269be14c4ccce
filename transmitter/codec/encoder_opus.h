#pragma once
// Opus encoder: one libopus multistream encoder at 48000 Hz with one mono
// stream per channel (no coupled streams, mapping 0..n-1), application
// "audio", signal type "music", in-band FEC off, total bit rate = the
// format's per-channel bit rate x channels.
//
// Blocks at another host rate are first converted to 48000 Hz (libsoxr), so
// `format.sample_rate` is always 48000 and the packet schedule follows the
// 48000 Hz frame count. Every 960 frames (20 ms) become one packet, one
// binary message without any header; a block may give 0, 1 or more packets.
// sample_delay is 0.
//
// Buffers are sized at construction for host blocks of up to max_block_frames
// frames; a larger block is encoded in pieces of that size and can only grow
// out_bytes. When libopus refuses to encode, the samples stay queued and are
// tried again with the next block; the queue is bounded, and when it is full
// the oldest samples are dropped, so a persistent error never grows memory.
//
// Construction throws std::runtime_error with these texts:
//   "encoder - sample rate <rate> is not supported" (outside 8000..768000 Hz)
//   "Couldn't create opus encoder: <libopus text>"
//   "Failed to set opus encoder bitrate: <libopus text>"
//   "Failed to set opus signal type: <libopus text>"
//   "Failed to set opus encoder in-band FEC: <libopus text>"

#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_resampler.h"
#include "transmitter/codec/encoder_samples.h"

#include <memory>
#include <vector>

struct OpusMSEncoder;

class encoder_opus : public encoder
{
public:
    explicit encoder_opus(const shared::audio_format& fmt, int max_block_frames = c_encoder_default_max_block);
    ~encoder_opus() override;

    void encode_samples(float const* const* channels, int frames) override;

    /// Converts the block to 48000 Hz when the host runs at another rate;
    /// false (and no work) when it already runs at 48000 Hz. The converted
    /// frames are then in resampler->output().
    bool resample_in_bufs(float const* const* channels, int frames, int& produced);

    int32_t max_packet_bytes = 0; ///< channels x 9011
    OpusMSEncoder* opus_encoder = nullptr;
    std::vector<unsigned char> mapping;
    /// Frame-major samples waiting for a whole packet: `queued_frames` frames
    /// from the start. Capacity is fixed at construction.
    std::vector<float> interleaved;
    int32_t creation_error = 0;
    int32_t input_rate = 0;
    std::unique_ptr<encoder_resampler_t> resampler; ///< only when input_rate != 48000

private:
    void queue_block(float const* const* channels, int frames);
    void encode_queued(size_t& out_offset);

    int32_t num_channels = 0;
    int32_t max_block = 0;
    int32_t queued_frames = 0;
    int32_t queue_capacity_frames = 0;
    bool encode_failing = false; ///< logs once per run of failures
    bool queue_overflowing = false;
    encoder_samples::channel_view_t view;
};
