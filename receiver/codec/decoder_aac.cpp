/*
 * Decodes AAC messages by spreading the stream's channels over several libavcodec contexts and
 * writing their output into the base class's rings. The constructor builds one context per channel
 * group, plus one packet and one frame that all contexts share. decode_impl then walks the message
 * with a byte offset and a ring index that advance together, and write_frame copies each decoded
 * frame into the rings. Nothing written becomes visible until the single commit at the end, so an
 * early return or a throw publishes nothing.
 */
#include "receiver/codec/decoder_aac.h"

#include "common/logger.h"
#include "receiver/codec/adts_reader.h"
#include "receiver/codec/sample_bound.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
constexpr int c_aac_frames = 1024;
constexpr size_t c_max_payload = 8191 - 7; // what a 13-bit ADTS frame length allows

/// MPEG-4 sampling-frequency index, -1 when the rate has none.
int sampling_index(double rate)
{
    // The order is the meaning: a rate's position is the index written into the codec
    // configuration, so 48000 gives 3 and 44100 gives 4. The comparison is exact, so a rate such
    // as 44100.5 gives -1.
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rate == rates[i])
            return i;
    return -1;
}

std::string av_text(const av_api_t& av, int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(error, text, sizeof text);
    return text;
}
} // namespace

decoder_aac_t::decoder_aac_t(const shared::audio_format& fmt, double host_sample_rate, double latency_sec,
                             av_library_t& library)
    : decoder_t(fmt, host_sample_rate, latency_sec), av(library.require("decoder_aac_t"))
{
    const int n = static_cast<int>(ring_count);
    const int index = sampling_index(format.sample_rate);
    if (index < 0)
        throw std::runtime_error("decoder_aac_t - sample rate " + std::to_string(format.sample_rate) +
                                 " is not supported");
    const AVCodec* codec = av.avcodec_find_decoder_by_name("aac");
    if (!codec)
        throw std::runtime_error("decoder_aac_t - aac codec not found");

    // Mono and stereo need one instance. From three channels on, the first instance takes two
    // channels and the others one each, so n = 6 gives 5 instances with 2+1+1+1+1 channels.
    const int instances = n < 3 ? 1 : n - 1;
    // Filled with null first, so that release() can walk the whole list even when construction
    // stops halfway; avcodec_free_context accepts a pointer to null.
    codec_instances.assign(static_cast<size_t>(instances), nullptr);
    try
    {
        for (int i = 0; i < instances; ++i)
        {
            const int channels = (i == 0 && n >= 2) ? 2 : 1;
            instance_channels.push_back(channels);
            AVCodecContext* ctx = av.avcodec_alloc_context3(codec);
            if (!ctx)
                throw std::runtime_error(
                    "decoder_aac_t - cannot create aac code instance. You really are not supposed to see this :)");
            // Stored before any further step can throw, otherwise release() would not find this
            // context and it would leak.
            codec_instances[static_cast<size_t>(i)] = ctx;
            ctx->sample_rate = static_cast<int>(format.sample_rate);
            av.av_channel_layout_default(&ctx->ch_layout, channels);
            // AudioSpecificConfig: object type 2 (AAC-LC), frequency index,
            // channel configuration, 1024-frame frames.
            ctx->extradata = static_cast<uint8_t*>(av.av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            // The buffer comes from libavcodec's allocator because the context owns it from here
            // on, and avcodec_free_context frees it together with the context.
            if (!ctx->extradata)
                throw std::runtime_error(
                    "decoder_aac_t - cannot create aac code instance. You really are not supposed to see this :)");
            ctx->extradata_size = 2;
            // The two bytes hold 5 bits of object type, 4 bits of frequency index split across the
            // byte boundary, and 4 bits of channel configuration. For 48000 Hz stereo, index 3
            // gives 0x10 | 1 = 0x11 and 0x80 | 0x10 = 0x90.
            ctx->extradata[0] = static_cast<uint8_t>((2 << 3) | (index >> 1));
            ctx->extradata[1] = static_cast<uint8_t>(((index & 1) << 7) | (channels << 3));
            const int error = av.avcodec_open2(ctx, codec, nullptr);
            if (error < 0)
                throw std::runtime_error("decoder_aac_t avcodec_open2 says: " + av_text(av, error));
        }
        packet = av.av_packet_alloc();
        frame = av.av_frame_alloc();
        if (!packet || !frame)
            throw std::runtime_error(
                "decoder_aac_t - cannot create aac code instance. You really are not supposed to see this :)");
    }
    catch (...)
    {
        // A destructor does not run for an object whose constructor throws, so the contexts,
        // packet and frame obtained so far are freed here.
        release();
        throw;
    }
    frames_per_packet = c_aac_frames;
    output_limit = c_max_decoded_sample;
    // Sized once for the largest payload, 8184 bytes, so decode_impl can copy any payload with its
    // padding without allocating.
    packet_bytes.assign(c_max_payload + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    decoded.assign(codec_instances.size(), 0);
}

decoder_aac_t::~decoder_aac_t()
{
    release();
}

void decoder_aac_t::release()
{
    for (auto& ctx : codec_instances)
        av.avcodec_free_context(&ctx);
    codec_instances.clear();
    av.av_packet_free(&packet);
    av.av_frame_free(&frame);
}

bool decoder_aac_t::write_frame(size_t instance, size_t first)
{
    // The copy below reads extended_data[k] as the plain float samples of channel k, which holds
    // only for the planar float format.
    if (frame->format != AV_SAMPLE_FMT_FLTP || frame->nb_samples <= 0)
        return false;
    const uint32_t frames = writable(static_cast<uint64_t>(frames_per_packet));
    // The ring share may be shorter than the decoded frame or longer. With 1024 frames writable
    // and 960 decoded, the last 64 are filled with zeros.
    const uint32_t have = std::min<uint32_t>(frames, static_cast<uint32_t>(frame->nb_samples));
    const int produced_channels = frame->ch_layout.nb_channels;
    for (int k = 0; k < instance_channels[instance]; ++k)
    {
        const size_t ring = first + static_cast<size_t>(k);
        if (k >= produced_channels)
        {
            zero_channel(ring, frames);
            continue;
        }
        const span_t s = write_span(ring, frames);
        const float* src = reinterpret_cast<const float*>(frame->extended_data[k]);
        // A loud or hostile stream must not push NaN or absurd levels into
        // the host (or the converter's filter); frames past what the codec
        // produced are silence.
        auto copy = [&](float* dst, uint32_t from, uint32_t count)
        {
            // `from` is the position within the frame, not within the span. With have = 960 and
            // spans of 600 and 424, the second call copies 360 samples and zeroes 64.
            const uint32_t real = from < have ? std::min(count, have - from) : 0;
            for (uint32_t i = 0; i < real; ++i)
                dst[i] = bounded_sample(src[from + i]);
            std::fill(dst + real, dst + count, 0.0f);
        };
        copy(s.a, 0, s.first);
        copy(s.b, s.first, s.second);
    }
    return true;
}

void decoder_aac_t::decode_impl(void const* data, size_t bytes)
{
    take_requested_reset();
    if (codec_instances.empty())
        return;
    const auto* message = static_cast<const uint8_t*>(data);
    std::fill(decoded.begin(), decoded.end(), 0);
    bool any = false;
    size_t offset = 0;
    size_t channel = 0;
    for (size_t i = 0; i < codec_instances.size(); ++i)
    {
        const adts_frame_t adts = adts_read_frame(message, bytes, offset);
        if (adts.status != adts_frame_status_e::ok)
        {
            lgr_err(lgr_area_audio, "decoder_aac_t::decode_impl - %s at byte %zu of %zu, instance %zu",
                    adts_frame_status_text(adts.status), offset, bytes, i);
            break;
        }
        // Returning here skips commit, so samples that earlier instances already wrote for this
        // message stay unpublished.
        if (adts.payload == 0)
            return; // the sender's "nothing this cycle"
        AVCodecContext* ctx = codec_instances[i];
        std::memcpy(packet_bytes.data(), message + offset + c_adts_reader_header_bytes, adts.payload);
        // The buffer is reused, so bytes of an earlier, longer payload could follow this one;
        // libavcodec may read past the end of the payload and expects zeros there.
        std::memset(packet_bytes.data() + adts.payload, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = packet_bytes.data();
        packet->size = static_cast<int>(adts.payload);
        const int sent = av.avcodec_send_packet(ctx, packet);
        // The packet only borrows packet_bytes during the send, so the pointer is dropped before
        // anything can throw or reuse the packet.
        packet->data = nullptr;
        packet->size = 0;
        if (sent < 0)
            throw std::runtime_error("decoder_aac_t::decode_impl avcodec_send_packet error: " + av_text(av, sent) +
                                     ", byte_size: " + std::to_string(bytes) +
                                     ", num_bytes: " + std::to_string(adts.payload));
        // EAGAIN means that the decoder wants more input, and its state is kept. Any other failure
        // flushes this context, while the remaining instances still decode.
        const int received = av.avcodec_receive_frame(ctx, frame);
        if (received == 0)
        {
            if (write_frame(i, channel))
                decoded[i] = 1, any = true;
            av.av_frame_unref(frame);
            // One payload is one frame; anything more would be a second
            // frame in the same cycle and is dropped.
            while (av.avcodec_receive_frame(ctx, frame) == 0)
                av.av_frame_unref(frame);
        }
        else if (received != AVERROR(EAGAIN))
            av.avcodec_flush_buffers(ctx);
        // Advances even when the instance gave no output, so that later instances keep writing to
        // their own rings.
        channel += static_cast<size_t>(instance_channels[i]);
        offset += adts.length;
    }
    if (!any)
        return;
    const uint32_t frames = writable(static_cast<uint64_t>(frames_per_packet));
    channel = 0;
    // Covers instances that were not reached after a bad header as well as those without a usable
    // frame. Their rings move forward with the commit too and would otherwise expose old samples.
    for (size_t i = 0; i < codec_instances.size(); ++i)
    {
        if (!decoded[i])
            for (int k = 0; k < instance_channels[i]; ++k)
                zero_channel(channel + static_cast<size_t>(k), frames);
        channel += static_cast<size_t>(instance_channels[i]);
    }
    commit(frames);
}
