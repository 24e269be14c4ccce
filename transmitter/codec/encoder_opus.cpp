/*
 * Turns host blocks into Opus packets by way of a queue of interleaved samples. The constructor
 * sets up libopus, the optional resampler and all buffers, and throws if any of them fails. Each
 * encode_samples call cuts the block into pieces, appends each piece to the queue and at once
 * encodes every whole 960-frame packet in it. Packets lie back to back in out_bytes with their
 * lengths in packet_sizes, and frames short of a packet stay at the front of the queue for the
 * next call.
 */
#include "transmitter/codec/encoder_opus.h"

#include "common/logger.h"

#include <opus/opus_multistream.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
constexpr int c_opus_rate = 48000;
constexpr int c_opus_frame = 960;              // 20 ms at 48000 Hz
constexpr int c_max_packet_per_channel = 9011; // worst-case packet bytes per mono stream
constexpr int c_initial_packets = 10;
} // namespace

encoder_opus::encoder_opus(const shared::audio_format& fmt, int max_block_frames)
    : encoder(fmt), num_channels(fmt.num_channels),
      max_block(max_block_frames > 0 ? max_block_frames : c_encoder_default_max_block),
      view(fmt.num_channels, max_block)
{
    const int n = num_channels;
    frame_size = c_opus_frame;
    format.sample_rate = c_opus_rate;
    // Reads the rate from fmt because format.sample_rate already holds 48000. An unsupported rate
    // throws here, before there is a libopus encoder to destroy.
    input_rate = encoder_input_rate(fmt.sample_rate);
    max_packet_bytes = n * c_max_packet_per_channel;
    for (int c = 0; c < n; ++c)
        mapping.push_back(static_cast<unsigned char>(c));

    opus_encoder =
        opus_multistream_encoder_create(c_opus_rate, n, n, 0, mapping.data(), OPUS_APPLICATION_AUDIO, &creation_error);
    if (creation_error != OPUS_OK || !opus_encoder)
    {
        opus_encoder = nullptr;
        throw std::runtime_error(std::string("Couldn't create opus encoder: ") + opus_strerror(creation_error));
    }

    // The destructor does not run when a constructor throws, so each later failure has to destroy
    // the encoder itself.
    auto fail = [this](const char* what, int error)
    {
        opus_multistream_encoder_destroy(opus_encoder);
        opus_encoder = nullptr;
        throw std::runtime_error(std::string(what) + opus_strerror(error));
    };
    // The format's bit rate is per channel; the encoder takes the total. It is
    // computed in double: a huge rate asks for libopus's highest (libopus
    // limits any rate it is given), and rates below 1 bit/s are refused.
    const double total = fmt.bitrate * n;
    // The negated comparison also refuses a NaN total.
    if (!(total >= 1.0))
        fail("Failed to set opus encoder bitrate: ", OPUS_BAD_ARG);
    // Clamped before the cast, because converting a double beyond the range of opus_int32 is
    // undefined. Six channels at 64000 give 384000, which passes unchanged.
    const auto bitrate = static_cast<opus_int32>(std::min(total, double(std::numeric_limits<opus_int32>::max())));
    int error = opus_multistream_encoder_ctl(opus_encoder, OPUS_SET_BITRATE(bitrate));
    if (error != OPUS_OK)
        fail("Failed to set opus encoder bitrate: ", error);
    error = opus_multistream_encoder_ctl(opus_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    if (error != OPUS_OK)
        fail("Failed to set opus signal type: ", error);
    error = opus_multistream_encoder_ctl(opus_encoder, OPUS_SET_INBAND_FEC(0));
    if (error != OPUS_OK)
        fail("Failed to set opus encoder in-band FEC: ", error);

    try
    {
        if (input_rate != c_opus_rate)
            resampler = std::make_unique<encoder_resampler_t>(input_rate, c_opus_rate, n, max_block);
    }
    catch (...)
    {
        opus_multistream_encoder_destroy(opus_encoder);
        opus_encoder = nullptr;
        throw;
    }

    // One block's worth of (resampled) frames on top of an almost full packet.
    const int block_out = resampler ? resampler->max_output_frames() : max_block;
    // After a successful drain at most 959 frames remain, so one more piece always fits. With
    // block_out 512 the capacity is 1472 frames.
    queue_capacity_frames = block_out + c_opus_frame;
    interleaved.resize(static_cast<size_t>(queue_capacity_frames) * static_cast<size_t>(n));

    // Counts the leftover frames too: with block_out 4096, 959 + 4096 = 5055 frames give 5
    // packets, within the 6 computed here.
    const int packets_per_block = block_out / c_opus_frame + 2;
    out_bytes.resize(static_cast<size_t>(std::max(c_initial_packets, packets_per_block)) *
                     static_cast<size_t>(max_packet_bytes));
    packet_sizes.reserve(static_cast<size_t>(std::max(c_initial_packets, packets_per_block)));
}

encoder_opus::~encoder_opus()
{
    if (opus_encoder)
        opus_multistream_encoder_destroy(opus_encoder);
}

// Advances the same resampler state that encode_samples uses, so a block must go through only one
// of the two. When it returns false, produced is left untouched.
bool encoder_opus::resample_in_bufs(float const* const* channels, int frames, int& produced)
{
    if (!resampler)
        return false;
    produced = resampler->process(channels, frames);
    return true;
}

void encoder_opus::encode_samples(float const* const* channels, int frames)
{
    // Packets always start at index 0 of out_bytes, so sizes left from a call
    // whose packets were not sent would describe overwritten bytes.
    packet_sizes.clear();
    size_t out_offset = 0;
    // Encoding after each piece keeps the queue within its capacity, and out_offset carries over
    // so that later pieces append their packets behind earlier ones.
    encoder_feed_pieces(channels, frames, view, resampler.get(),
                        [&](float const* const* block, int block_frames)
                        {
                            queue_block(block, block_frames);
                            encode_queued(out_offset);
                        });
}

void encoder_opus::queue_block(float const* const* channels, int frames)
{
    // Zero frames is normal here: the resampler may hold back its output for a call.
    if (frames <= 0 || num_channels <= 0)
        return;
    const size_t n = static_cast<size_t>(num_channels);

    // Only after encode errors can the queue lack room: drop the oldest audio
    // rather than grow, the receiver would hear a gap either way.
    const int overflow = queued_frames + frames - queue_capacity_frames;
    if (overflow > 0)
    {
        // With capacity 1472, 1400 frames queued and 512 arriving, the overflow is 440: 960 frames
        // stay and the new ones fill the queue exactly.
        const int drop = std::min(overflow, queued_frames);
        std::memmove(interleaved.data(), interleaved.data() + static_cast<size_t>(drop) * n,
                     static_cast<size_t>(queued_frames - drop) * n * sizeof(float));
        queued_frames -= drop;
        if (!queue_overflowing)
            lgr_err(lgr_area_audio, "encoder_opus::encode_samples - queue full, dropping %d frames\n", drop);
        queue_overflowing = true;
    }
    else
    {
        queue_overflowing = false;
    }

    float* dst = interleaved.data() + static_cast<size_t>(queued_frames) * n;
    for (size_t c = 0; c < n; ++c)
    {
        const float* src = channels[c];
        float* d = dst + c;
        // Channel c fills every n-th float from dst + c. NaN and infinities become 0 before they
        // can reach the encoder.
        for (int i = 0; i < frames; ++i, d += n)
            *d = encoder_samples::finite_or_zero(src[i]);
    }
    queued_frames += frames;
}

void encoder_opus::encode_queued(size_t& out_offset)
{
    const size_t n = static_cast<size_t>(num_channels);
    int read_frames = 0;
    while (queued_frames - read_frames >= c_opus_frame)
    {
        // Room for a worst-case packet is required before each encode. Growing keeps the packets
        // already written, and out_offset stays valid where a pointer would not.
        if (out_bytes.size() - out_offset < static_cast<size_t>(max_packet_bytes))
        {
            lgr_msg(lgr_area_audio, "encoder_opus::encode_samples encoding buffer is not big enough (%d), increasing",
                    static_cast<int>(out_bytes.size()));
            out_bytes.resize(out_bytes.size() + static_cast<size_t>(max_packet_bytes));
        }

        const int size =
            opus_multistream_encode_float(opus_encoder, interleaved.data() + static_cast<size_t>(read_frames) * n,
                                          c_opus_frame, out_bytes.data() + out_offset, max_packet_bytes);
        if (size < 0)
        {
            if (!encode_failing)
                lgr_err(lgr_area_audio, "%s - Failed to encode samples: %s", "encode_samples", opus_strerror(size));
            encode_failing = true;
            // read_frames does not count the failed packet, so only the packets encoded before it
            // leave the queue below.
            break; // the samples stay queued and are tried again with the next block
        }
        encode_failing = false;
        read_frames += c_opus_frame;
        packet_sizes.push_back(size);
        out_offset += static_cast<size_t>(size);
    }

    if (read_frames > 0)
    {
        queued_frames -= read_frames;
        // Moves the remainder to the front, where queue_block and the next encode expect it. From
        // 2000 queued frames two packets take 1920 and 80 move down. The ranges can overlap when a
        // failure left many frames, hence memmove.
        std::memmove(interleaved.data(), interleaved.data() + static_cast<size_t>(read_frames) * n,
                     static_cast<size_t>(queued_frames) * n * sizeof(float));
    }
}
