// PCM wire layout, clamping and the encoder factory.

#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_aac_avcodec.h"
#include "transmitter/codec/encoder_mt.h"
#include "transmitter/codec/encoder_opus.h"
#include "transmitter/codec/encoder_pcm.h"

#include "tests/transmitter/codec/encoder_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>

using encoder_test::make_format;

namespace
{
int32_t read_le(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b)
        v |= static_cast<uint32_t>(p[b]) << (8 * b);
    const int shift = 32 - 8 * bytes; // sign-extend
    return static_cast<int32_t>(v << shift) >> shift;
}

// One mono sample through a PCM encoder; returns the integer on the wire.
int32_t encode_one(encoder& enc, float x, int bytes)
{
    const float* channel = &x;
    enc.encode_samples(&channel, 1);
    EXPECT_EQ(enc.packet_sizes.size(), 1u);
    EXPECT_EQ(enc.packet_sizes[0], bytes);
    const int32_t v = read_le(enc.out_bytes.data(), bytes);
    enc.data_was_sent();
    return v;
}
} // namespace

TEST(encoder_pcm, sample_conversion_table)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct case_t
    {
        float x;
        int32_t pcm16;
        int32_t pcm24;
    };
    const case_t cases[] = {
        {0.0f, 0, 0},
        {1.0f, 32767, 8388607}, // full scale is clamped to the top code
        {-1.0f, -32768, -8388608},
        {1.5f, 32767, 8388607}, // beyond full scale: clamped, never wrapped
        {-7.0f, -32768, -8388608},
        {0.5f, 16384, 4194304},
        {-0.5f, -16384, -4194304},
        {0.99999f, 32767, 8388524}, // truncation toward zero
        {-3.0e-5f, 0, -251},
        {1.0e30f, 32767, 8388607},
        {nan, 0, 0}, // non-finite samples become silence
        {inf, 0, 0},
        {-inf, 0, 0},
    };
    encoder_pcm16 pcm16(make_format(0, 48000, 1, 0, 16));
    encoder_pcm24 pcm24(make_format(0, 48000, 1, 0, 24));
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(encode_one(pcm16, c.x, 2), c.pcm16);
        EXPECT_EQ(encode_one(pcm24, c.x, 3), c.pcm24);
    }
}

TEST(encoder_pcm, planar_little_endian_layout)
{
    // 3 channels x 256 frames: channel c, frame i holds (c * 256 + i) / 2^15.
    const int frames = 256;
    std::vector<std::vector<float>> data(3, std::vector<float>(256));
    std::vector<const float*> ptrs;
    for (size_t c = 0; c < 3; ++c)
    {
        for (size_t i = 0; i < 256; ++i)
            data[c][i] = static_cast<float>(c * 256 + i) / 32768.0f;
        ptrs.push_back(data[c].data());
    }

    struct case_t
    {
        int bit_depth;
        int bytes;
    };
    for (const case_t& k : {case_t{16, 2}, case_t{24, 3}})
    {
        SCOPED_TRACE(k.bit_depth);
        auto enc = encoder_create(make_format(0, 44100, 3, 0, k.bit_depth));
        ASSERT_TRUE(enc);
        enc->encode_samples(ptrs.data(), frames);
        ASSERT_EQ(enc->packet_sizes, std::vector<int32_t>{3 * frames * k.bytes}); // 1536 bytes for 16-bit
        const int scale = k.bit_depth == 16 ? 1 : 256;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ(read_le(enc->out_bytes.data() + (c * frames + i) * k.bytes, k.bytes),
                          (c * frames + i) * scale)
                    << "channel " << c << " frame " << i;
        // Byte order: frame 1 of channel 0 is 1 (16-bit) or 256 (24-bit).
        if (k.bytes == 2)
            EXPECT_EQ(std::vector<uint8_t>(enc->out_bytes.begin() + 2, enc->out_bytes.begin() + 4),
                      (std::vector<uint8_t>{0x01, 0x00}));
        else
            EXPECT_EQ(std::vector<uint8_t>(enc->out_bytes.begin() + 3, enc->out_bytes.begin() + 6),
                      (std::vector<uint8_t>{0x00, 0x01, 0x00}));
    }
}

TEST(encoder_pcm, sizes_follow_each_block_and_empty_blocks_send_nothing)
{
    encoder_pcm24 enc(make_format(0, 48000, 2, 0, 24), 512);
    encoder_test::planar_signal_t sig(2, 1024, 48000, 440);

    enc.encode_samples(sig.ptrs.data(), 1024); // larger than prepared: grows once
    EXPECT_EQ(enc.packet_sizes, std::vector<int32_t>{2 * 1024 * 3});
    enc.data_was_sent();
    EXPECT_FALSE(enc.has_data_to_send());

    enc.encode_samples(sig.ptrs.data(), 100); // smaller block after a larger one
    EXPECT_EQ(enc.packet_sizes, std::vector<int32_t>{2 * 100 * 3});
    EXPECT_GE(enc.out_bytes.size(), 2u * 1024 * 3); // buffer keeps its size; only the recorded size is sent
    enc.data_was_sent();

    enc.encode_samples(sig.ptrs.data(), 0);
    EXPECT_FALSE(enc.has_data_to_send());

    // A host without input channels gives a null pointer: silence.
    enc.encode_samples(nullptr, 4);
    ASSERT_EQ(enc.packet_sizes, std::vector<int32_t>{2 * 4 * 3});
    for (size_t b = 0; b < 24; ++b)
        EXPECT_EQ(enc.out_bytes[b], 0);
}

TEST(encoder_factory, picks_the_encoder_for_each_format)
{
    struct case_t
    {
        int32_t channels;
        int32_t codec;
        int32_t bit_depth;
        const char* expected; // "" = no encoder
    };
    const case_t cases[] = {
        {0, 3, 0, ""},
        {0, 0, 16, ""},
        {1, 2, 0, typeid(encoder_aac_avcodec).name()},
        {2, 2, 0, typeid(encoder_aac_avcodec).name()},
        {3, 2, 0, typeid(encoder_mt_t).name()}, // AAC wider than stereo: worker thread
        {16, 2, 0, typeid(encoder_mt_t).name()},
        {16, 3, 0, typeid(encoder_opus).name()},
        {2, 3, 0, typeid(encoder_opus).name()},
        {2, 0, 16, typeid(encoder_pcm16).name()},
        {2, 0, 24, typeid(encoder_pcm24).name()},
        {2, 0, 32, ""},
        {2, 1, 0, ""},
        {2, 7, 16, ""},
        {17, 3, 0, typeid(encoder_mt_t).name()}, // wider than 16 channels: worker thread
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, codec " << c.codec << ", " << c.bit_depth << " bit");
        auto enc = encoder_create(make_format(c.codec, 48000, c.channels, 128000, c.bit_depth));
        if (c.expected[0] == '\0')
        {
            EXPECT_FALSE(enc);
        }
        else
        {
            ASSERT_TRUE(enc);
            EXPECT_STREQ(typeid(*enc).name(), c.expected);
        }
    }
}

TEST(encoder_factory, compressed_formats_refuse_host_rates_they_cannot_convert)
{
    // A host reports 0 before it has prepared its stream; none of these may
    // reach the resampler's buffer sizing.
    const double bad[] = {
        0.0, -48000.0, 7999.0, 1e10, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (int32_t codec : {2, 3})
    {
        for (double rate : bad)
        {
            SCOPED_TRACE(testing::Message() << "codec " << codec << ", " << rate << " Hz");
            EXPECT_THROW(encoder_create(make_format(codec, rate, 2, 128000)), std::runtime_error);
        }
        for (double rate : {8000.0, 768000.0})
            EXPECT_TRUE(encoder_create(make_format(codec, rate, 2, 128000), 256)) << codec << ", " << rate;
    }
    // PCM does not convert: any rate goes out as it is.
    EXPECT_TRUE(encoder_create(make_format(0, 0.0, 2, 0, 16)));
}
