/*
 * Decodes an ADTS AAC stream with libavcodec and gathers the samples per channel, so a test can
 * compare them with what was encoded. A message is cut into frames by the lengths in their
 * headers, and each frame goes through the same decoder context, so frames must come in stream
 * order. Samples are appended across calls and never cleared here. Failures are reported as gtest
 * failures, not return values.
 */
#pragma once
// An independent check of our ADTS stream: libavcodec's AAC decoder, planar float output.
// Header-only; a test using it links libavcodec and libavutil.

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sonvia::test
{

class adts_test_decoder_t
{
public:
    explicit adts_test_decoder_t(int channels) : decoded(static_cast<size_t>(channels))
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        ctx = avcodec_alloc_context3(codec);
        // A constructor cannot use the ASSERT macros, which return from the function.
        EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~adts_test_decoder_t()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
    adts_test_decoder_t(const adts_test_decoder_t&) = delete;
    adts_test_decoder_t& operator=(const adts_test_decoder_t&) = delete;

    // One ADTS frame.
    void decode(const uint8_t* data, int size)
    {
        ASSERT_EQ(av_new_packet(packet, size), 0);
        std::memcpy(packet->data, data, static_cast<size_t>(size));
        ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
        av_packet_unref(packet);
        // One packet may yield no frame or several, so the decoder is drained until it has none
        // ready.
        while (avcodec_receive_frame(ctx, frame) == 0)
        {
            ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            ASSERT_EQ(frame->ch_layout.nb_channels, static_cast<int>(decoded.size()));
            last_rate = frame->sample_rate;
            for (size_t c = 0; c < decoded.size(); ++c)
            {
                const float* s = reinterpret_cast<const float*>(frame->extended_data[c]);
                decoded[c].insert(decoded[c].end(), s, s + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    }

    // One binary message: the ADTS frames of one cycle back to back, split by their headers.
    void decode_message(const std::string& message)
    {
        size_t at = 0;
        while (at + 7 <= message.size())
        {
            const auto* h = reinterpret_cast<const uint8_t*>(message.data() + at);
            // The 13-bit length is spread over three bytes and includes the header: low bits 0,
            // then 0x2e and 0x60, give 368 + 3 = 371.
            const size_t len = size_t(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5));
            // A length of 0 would otherwise keep the loop at the same place for ever.
            ASSERT_GE(len, 7u);
            ASSERT_LE(at + len, message.size());
            decode(h, int(len));
            at += len;
        }
        EXPECT_EQ(at, message.size());
    }

    std::vector<std::vector<float>> decoded;
    int last_rate = 0;

private:
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

} // namespace sonvia::test
