/*
 * Turns host blocks into ADTS-framed AAC, one message per 1024-frame cycle. A block passes through
 * the optional resampler into per-channel rings; once they hold a full codec frame, the codec
 * instances take their channels from the same ring position and append their packets to out_bytes.
 * The ring positions and the pending count are shared by all channels, so the instances stay in
 * step even when one of them fails. Rings, input frames and output are sized for the largest block
 * at construction.
 */
#include "transmitter/codec/encoder_aac_avcodec.h"

#include "common/logger.h"
#include "common/adts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
constexpr int c_aac_frame = 1024;
// A whole multiple of the codec frame, so that a 1024-frame read starting at a multiple of 1024
// never crosses the end of the ring and encode_cycles needs one memcpy per channel.
constexpr int c_ring_frames = 16 * c_aac_frame;
// Growth step of out_bytes per instance when a cycle does not fit.
constexpr int c_grow_bytes_per_instance = 8476;
// AAC allows at most 6144 bits per channel and frame; a little slack on top.
constexpr int c_max_frame_bytes_per_channel = 768;
constexpr int c_frame_slack_bytes = 64;
} // namespace

encoder_aac_avcodec::encoder_aac_avcodec(const shared::audio_format& fmt, int max_block_frames, av_library_t& library)
    : encoder_aac_common(fmt, max_block_frames, c_aac_avcodec_delay), av(library.require("encoder_aac_avcodec")),
      num_channels(fmt.num_channels), view(fmt.num_channels, max_block)
{
    const int n = num_channels;
    // Six channels give 5 instances: channels 0-1 in the first, then channels 2, 3, 4 and 5 alone.
    // Hence instance i, from 1 on, starts at source channel i + 1 below.
    num_instances = n < 3 ? 1 : n - 1;
    grow_step = num_instances * c_grow_bytes_per_instance;
    ring_length = c_ring_frames;
    frame_size = c_aac_frame;
    channel_config = std::min(n, 2);

    // A rate without an ADTS index would otherwise fail on the first frame,
    // on the audio thread; refuse the format here instead.
    sampling_index = adts_sample_rate(output_rate);

    const double bitrate = fmt.bitrate;
    // Negated so that NaN is refused too. The upper bound is the largest uint32_t, which keeps the
    // cast to that type further down defined; a fraction is cut off there.
    if (!(bitrate >= 1.0 && bitrate <= 4294967295.0))
        throw std::runtime_error("encoder_aac_avcodec - bitrate: " +
                                 std::to_string(std::isfinite(bitrate) ? static_cast<long long>(bitrate) : 0) +
                                 " is not supported");

    for (int i = 0; i < num_instances; ++i)
    {
        instance_channels.push_back(i == 0 ? std::min(n, 2) : 1);
        instance_first.push_back(i == 0 ? 0 : i + 1);
    }

    // A constructor that throws gets no destructor call, so the libavcodec objects made so far
    // have to be freed here. Each goes into its member as soon as it exists, which lets release
    // find it.
    try
    {
        const AVCodec* codec = av.avcodec_find_encoder_by_name("aac");
        if (!codec)
            throw std::runtime_error("encoder_aac_avcodec - aac codec not found");

        for (int i = 0; i < num_instances; ++i)
        {
            const int c = instance_channels[static_cast<size_t>(i)];
            AVCodecContext* ctx = av.avcodec_alloc_context3(codec);
            if (!ctx)
                throw std::runtime_error("encoder_aac_avcodec - cannot create aac code instance. You really are not "
                                         "supposed to see this :)");
            codec_instances.push_back(ctx);
            ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
            ctx->sample_rate = output_rate;
            av.av_channel_layout_default(&ctx->ch_layout, c);
            ctx->bit_rate = static_cast<int64_t>(static_cast<uint32_t>(bitrate));
            const int error = av.avcodec_open2(ctx, codec, nullptr);
            if (error < 0)
                throw std::runtime_error("encoder_aac_avcodec avcodec_open2 says: " + std::to_string(error));
            if (ctx->frame_size != c_aac_frame)
                throw std::runtime_error("encoder_aac_avcodec avcodec_open2 says: frame size " +
                                         std::to_string(ctx->frame_size));

            AVFrame* frame = av.av_frame_alloc();
            if (!frame)
                throw std::runtime_error("encoder_aac_avcodec - cannot allocate a frame");
            frames.push_back(frame);
            frame->nb_samples = c_aac_frame;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = output_rate;
            av.av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            if (av.av_frame_get_buffer(frame, 0) < 0)
                throw std::runtime_error("encoder_aac_avcodec - cannot allocate a frame");
        }
        packet = av.av_packet_alloc();
        if (!packet)
            throw std::runtime_error("encoder_aac_avcodec - cannot allocate a packet");
    }
    catch (...)
    {
        release();
        throw;
    }

    offset_ptrs.assign(static_cast<size_t>(n), nullptr);
    num_input_buffers = n;
    input_buffers.assign(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(ring_length), 0.0f));

    // Room for every cycle the largest block can complete, so encoding never
    // has to grow it.
    const int block_out = resampler ? resampler->max_output_frames() : max_block;
    // One extra cycle covers the up to 1023 frames left pending by the block before, the other is
    // spare. Stereo with 4096 frames and no resampler: 4096 / 1024 + 2 = 6 cycles of 7 + 2 x 768 +
    // 64 = 1607 bytes make 9642 bytes, more than the grow step of 8476, so 9642 is used.
    const int cycles = block_out / c_aac_frame + 2;
    size_t cycle_bytes = 0;
    for (int c : instance_channels)
        cycle_bytes +=
            static_cast<size_t>(c_adts_header_bytes + c * c_max_frame_bytes_per_channel + c_frame_slack_bytes);
    out_bytes.resize(std::max(static_cast<size_t>(grow_step), cycle_bytes * static_cast<size_t>(cycles)));
    packet_sizes.reserve(static_cast<size_t>(cycles));
}

encoder_aac_avcodec::~encoder_aac_avcodec()
{
    release();
}

void encoder_aac_avcodec::release()
{
    // Works on a half-built object as well: the vectors hold just what was created, and freeing a
    // packet that is still null does nothing.
    for (AVCodecContext*& ctx : codec_instances)
        av.avcodec_free_context(&ctx);
    codec_instances.clear();
    for (AVFrame*& frame : frames)
        av.av_frame_free(&frame);
    frames.clear();
    av.av_packet_free(&packet);
}

void encoder_aac_avcodec::encode_samples(float const* const* channels, int frames_in)
{
    packet_sizes.clear();
    size_t out_offset = 0;
    encoder_feed_pieces(channels, frames_in, view, resampler.get(),
                        [&](float const* const* block, int block_frames)
                        {
                            // Write no more than the rings can take, encode what completed cycles,
                            // and go on: unsent audio is never overwritten.
                            for (int written = 0; written < block_frames;)
                            {
                                // encode_cycles leaves fewer than 1024 frames pending, so there is
                                // room for at least 15361 and each pass makes progress. With 500
                                // pending and a block of 20000, the first piece of 15884 frames
                                // fills the rings, 16 cycles empty them, and the second piece
                                // takes the remaining 4116.
                                const int room = ring_length - pending;
                                const int piece = std::min(block_frames - written, room);
                                float const* const* src = block;
                                if (written > 0)
                                {
                                    for (int c = 0; c < num_channels; ++c)
                                        offset_ptrs[static_cast<size_t>(c)] = block[c] + written;
                                    src = offset_ptrs.data();
                                }
                                write_rings(src, piece);
                                written += piece;
                                encode_cycles(out_offset);
                            }
                        });
}

void encoder_aac_avcodec::write_rings(float const* const* channels, int count)
{
    for (int c = 0; c < num_channels; ++c)
    {
        float* ring = input_buffers[static_cast<size_t>(c)].data();
        const float* src = channels[c];
        // Each channel starts from the same write_pos; the member moves once, after the last
        // channel, or the rings would drift apart. The caller keeps count within the free room.
        int pos = write_pos;
        for (int i = 0; i < count; ++i)
        {
            ring[pos] = encoder_samples::finite_or_zero(src[i]);
            if (++pos == ring_length)
                pos = 0;
        }
    }
    write_pos = (write_pos + count) % ring_length;
    pending += count;
}

void encoder_aac_avcodec::encode_cycles(size_t& out_offset)
{
    while (pending >= c_aac_frame)
    {
        if (read_pos >= ring_length)
            read_pos = 0;

        for (int i = 0; i < num_instances; ++i)
        {
            AVFrame* frame = frames[static_cast<size_t>(i)];
            AVCodecContext* ctx = codec_instances[static_cast<size_t>(i)];
            // The codec may still hold a reference to the buffer of the last cycle; this call then
            // gives the frame a buffer of its own, so the copy below cannot alter samples not yet
            // encoded.
            int error = av.av_frame_make_writable(frame);
            if (error >= 0)
            {
                const int first = instance_first[static_cast<size_t>(i)];
                for (int k = 0; k < instance_channels[static_cast<size_t>(i)]; ++k)
                    std::memcpy(frame->extended_data[k],
                                input_buffers[static_cast<size_t>(first + k)].data() + read_pos,
                                sizeof(float) * c_aac_frame);
                frame->pts = AV_NOPTS_VALUE;
                error = av.avcodec_send_frame(ctx, frame);
            }
            if (error < 0)
            {
                if (!encode_failing)
                    lgr_err(lgr_area_audio, "encoder_aac_avcodec::encode_samples avcodec_send_frame error: %d\n",
                            error);
                encode_failing = true;
            }
            drain_instance(i, out_offset);
        }

        // The frames count as used even if a codec refused them: that instance loses the audio,
        // but pending falls and the loop ends.
        read_pos += c_aac_frame;
        pending -= c_aac_frame;
    }
}

void encoder_aac_avcodec::drain_instance(int instance, size_t& out_offset)
{
    AVCodecContext* ctx = codec_instances[static_cast<size_t>(instance)];
    for (;;)
    {
        const int error = av.avcodec_receive_packet(ctx, packet);
        // The codec wants more input before it has another packet. This is the normal way out, and
        // on the first cycle it comes before any packet, so no message is made.
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
            return;
        if (error < 0)
        {
            if (!encode_failing)
                lgr_err(lgr_area_audio, "encoder_aac_avcodec::encode_samples avcodec_receive_packet error: %d\n",
                        error);
            encode_failing = true;
            return;
        }

        const int payload = packet->size;
        const int frame_bytes = payload + c_adts_header_bytes;
        // Space has to be secured before dst is taken, since growing out_bytes may move it.
        if (payload > 0 && frame_bytes <= c_adts_max_frame_bytes &&
            reserve_out(out_offset + static_cast<size_t>(frame_bytes)))
        {
            uint8_t* dst = out_bytes.data() + out_offset;
            adts_write_header(dst, payload, sampling_index, channel_config);
            std::memcpy(dst + c_adts_header_bytes, packet->data, static_cast<size_t>(payload));
            // Four channels use three instances: with frames of 400, 200 and 180 bytes,
            // packet_sizes gets one entry that grows from 400 to 600 to 780.
            out_offset += static_cast<size_t>(frame_bytes);
            // One message per cycle: instance 0 opens it, the others join it.
            if (instance == 0 || packet_sizes.empty())
                packet_sizes.push_back(frame_bytes);
            else
                packet_sizes.back() += frame_bytes;
            encode_failing = false;
        }
        av.av_packet_unref(packet);
    }
}

bool encoder_aac_avcodec::reserve_out(size_t needed)
{
    if (needed <= out_bytes.size())
        return true;
    // Resizing keeps the packets this call has already written. Growing by at least grow_step
    // spares a reallocation for each slightly larger cycle.
    const size_t grown = std::max(out_bytes.size() + static_cast<size_t>(grow_step), needed);
    lgr_msg(lgr_area_audio, "encoder_aac_avcodec::encode_samples not big enough buffer: %d, increasing to: %d",
            static_cast<int>(out_bytes.size()), static_cast<int>(grown));
    out_bytes.resize(grown);
    return true;
}
