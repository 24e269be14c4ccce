// Opus encoder: packet schedule, bit rate, and a round trip through libopus.

#include "transmitter/codec/encoder_opus.h"
#include "transmitter/codec/encoder_mt.h"

#include "tests/transmitter/codec/encoder_test_util.h"

#include <opus/opus_multistream.h>
#include <soxr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

using encoder_test::make_format;
using encoder_test::planar_signal_t;

namespace
{
constexpr int c_opus = 3;

// Feeds `blocks` blocks of `block` frames and returns, per block, the number
// of packets it produced.
std::vector<int> packets_per_block(encoder& enc, int channels, double rate, int block, int blocks)
{
    planar_signal_t sig(channels, block * blocks, rate, 440);
    std::vector<int> counts;
    for (int b = 0; b < blocks; ++b)
    {
        auto ptrs = sig.at(b * block);
        enc.encode_samples(ptrs.data(), block);
        counts.push_back(static_cast<int>(enc.packet_sizes.size()));
        if (enc.has_data_to_send())
        {
            enc.data_lock();
            enc.data_was_sent();
        }
    }
    return counts;
}
} // namespace

TEST(encoder_opus, packet_schedule_at_48000)
{
    encoder_opus enc(make_format(c_opus, 48000, 2, 64000));
    EXPECT_EQ(enc.format.sample_rate, 48000);
    EXPECT_EQ(enc.sample_delay(256), 0);

    // A packet whenever the running total of 256-frame blocks passes a
    // multiple of 960: after blocks 4, 8, 12, 15, 19 (counting from 1).
    const std::vector<int> counts = packets_per_block(enc, 2, 48000, 256, 20);
    std::vector<int> expected(20, 0);
    for (int b : {4, 8, 12, 15, 19})
        expected[static_cast<size_t>(b - 1)] = 1;
    EXPECT_EQ(counts, expected);
}

TEST(encoder_opus, packet_schedule_at_44100_follows_the_48000_frame_count)
{
    const int block = 512;
    encoder_opus enc(make_format(c_opus, 44100, 2, 64000), block);
    EXPECT_EQ(enc.format.sample_rate, 48000); // announced rate: what the stream carries
    ASSERT_TRUE(enc.resampler);

    // A packet per 960 frames at 48000 Hz: after n host blocks, the packets
    // cover the converted frames less what the resampler still holds.
    planar_signal_t sig(2, block * 200, 44100, 440);
    int total_packets = 0;
    for (int b = 0; b < 200; ++b)
    {
        auto ptrs = sig.at(b * block);
        enc.encode_samples(ptrs.data(), block);
        total_packets += static_cast<int>(enc.packet_sizes.size());
        enc.data_was_sent();
        const double frames48 = (b + 1) * block * 48000.0 / 44100.0;
        ASSERT_LE(total_packets * 960, frames48) << "after block " << b;
        ASSERT_GE(total_packets * 960, frames48 - 960 - 2 * block) << "after block " << b;
    }
}

TEST(encoder_opus, total_bit_rate_is_per_channel_rate_times_channels)
{
    // libopus reports its effective rate; compare with encoders set directly.
    auto reported = [](OpusMSEncoder* enc)
    {
        opus_int32 bitrate = 0;
        EXPECT_EQ(opus_multistream_encoder_ctl(enc, OPUS_GET_BITRATE(&bitrate)), OPUS_OK);
        return bitrate;
    };
    // libopus shares the rate out among the streams when it encodes.
    std::vector<float> silence(960 * 2, 0.0f);
    std::vector<unsigned char> packet(4000);
    auto direct = [&](opus_int32 total)
    {
        unsigned char mapping[2] = {0, 1};
        int error = 0;
        OpusMSEncoder* enc = opus_multistream_encoder_create(48000, 2, 2, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
        opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(total));
        EXPECT_GT(opus_multistream_encode_float(enc, silence.data(), 960, packet.data(), 4000), 0);
        const opus_int32 value = reported(enc);
        opus_multistream_encoder_destroy(enc);
        return value;
    };
    encoder_opus enc(make_format(c_opus, 48000, 2, 64000));
    const float* channels[2] = {silence.data(), silence.data()};
    enc.encode_samples(channels, 960);
    EXPECT_EQ(reported(enc.opus_encoder), direct(128000));
    EXPECT_NE(direct(128000), direct(64000));
}

// The total is computed without overflow: a huge rate asks libopus for its
// highest, as a large one that fits does; rates below 1 bit/s are refused.
TEST(encoder_opus, out_of_range_bit_rates_never_overflow)
{
    auto reported = [](const encoder_opus& enc)
    {
        opus_int32 bitrate = 0;
        EXPECT_EQ(opus_multistream_encoder_ctl(enc.opus_encoder, OPUS_GET_BITRATE(&bitrate)), OPUS_OK);
        return bitrate;
    };
    const encoder_opus fits(make_format(c_opus, 48000, 2, 1e9));
    for (double rate : {2e9, 1e12, 1e300})
    {
        SCOPED_TRACE(rate);
        const encoder_opus enc(make_format(c_opus, 48000, 2, rate));
        EXPECT_EQ(reported(enc), reported(fits));
    }
    for (double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
    {
        SCOPED_TRACE(rate);
        EXPECT_THROW(encoder_opus(make_format(c_opus, 48000, 2, rate)), std::runtime_error);
    }
}

TEST(encoder_opus, a_block_larger_than_prepared_is_encoded_in_pieces)
{
    encoder_opus enc(make_format(c_opus, 48000, 1, 64000), 256);
    planar_signal_t sig(1, 5000, 48000, 440);
    enc.encode_samples(sig.ptrs.data(), 5000);
    EXPECT_EQ(enc.packet_sizes.size(), 5u); // 4800 frames; 200 wait for the next block
    enc.data_was_sent();
    auto rest = planar_signal_t(1, 760, 48000, 440);
    enc.encode_samples(rest.ptrs.data(), 760);
    EXPECT_EQ(enc.packet_sizes.size(), 1u);
}

TEST(encoder_opus, round_trip_through_libopus)
{
    const int channels = 2;
    const int rate = 48000;
    const int total = rate; // one second
    encoder_opus enc(make_format(c_opus, rate, channels, 128000), 480);
    planar_signal_t sig(channels, total, rate, 440);
    sig.data[1][1000] = std::numeric_limits<float>::quiet_NaN(); // must not poison the stream

    unsigned char mapping[2] = {0, 1};
    int error = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(rate, channels, channels, 0, mapping, &error);
    ASSERT_EQ(error, OPUS_OK);

    std::vector<std::vector<float>> decoded(channels);
    std::vector<float> pcm(5760 * channels);
    for (int offset = 0; offset < total; offset += 480)
    {
        auto ptrs = sig.at(offset);
        enc.encode_samples(ptrs.data(), 480);
        if (!enc.has_data_to_send())
            continue;
        enc.data_lock();
        size_t at = 0;
        for (int32_t size : enc.packet_sizes)
        {
            const int frames = opus_multistream_decode_float(dec, enc.out_bytes.data() + at, size, pcm.data(), 5760, 0);
            ASSERT_EQ(frames, 960);
            for (int i = 0; i < frames; ++i)
                for (size_t c = 0; c < decoded.size(); ++c)
                    decoded[c].push_back(pcm[static_cast<size_t>(i) * decoded.size() + c]);
            at += static_cast<size_t>(size);
        }
        enc.data_was_sent();
    }
    opus_multistream_decoder_destroy(dec);

    ASSERT_EQ(decoded[0].size(), 50u * 960); // libopus's lookahead delay is inside the stream
    for (size_t c = 0; c < decoded.size(); ++c)
    {
        for (float v : decoded[c])
            ASSERT_TRUE(std::isfinite(v));
        std::vector<float> reference = sig.data[c];
        reference[1000] = 0.0f;
        const double snr = encoder_test::aligned_snr_db(reference, decoded[c], 4800, 24000, 1200);
        EXPECT_GE(snr, 30.0) << "channel " << c;
    }
}

TEST(encoder_opus, wider_than_16_channels_encodes_on_the_worker_thread)
{
    auto enc = encoder_create(make_format(c_opus, 48000, 17, 64000), 960);
    ASSERT_TRUE(enc);
    auto* worker = dynamic_cast<encoder_mt_t*>(enc.get());
    ASSERT_NE(worker, nullptr);
    planar_signal_t sig(17, 960, 48000, 440);
    std::vector<int> packets;
    // Each block gives exactly one packet, handed over with the next block.
    for (int b = 0; b < 11; ++b)
    {
        enc->encode_samples(sig.ptrs.data(), 960);
        packets.push_back(static_cast<int>(enc->packet_sizes.size()));
        if (enc->has_data_to_send())
        {
            enc->data_lock();
            enc->data_was_sent();
        }
        worker->wait_idle();
    }
    EXPECT_EQ(packets, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}
