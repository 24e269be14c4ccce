// Opus and AAC streams made by the transmitter's own encoders come back
// clean through the decoders, at the stream rate and converted to 44.1 kHz.

#include "receiver/codec/decoder.h"
#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_mt.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace decoder_test;

namespace
{
constexpr double c_freq = 440.0;

struct case_t
{
    int32_t codec;
    int32_t channels;
    double bitrate;
    double host;
};

/// Encodes two seconds of sines at 48 kHz (channel c at 440 x (c + 1) Hz),
/// decodes every message and pulls everything out in host blocks.
std::vector<std::vector<float>> round_trip(const case_t& c, std::vector<int64_t>* writes = nullptr)
{
    auto enc = encoder_create(make_format(c.codec, 48000, c.channels, 0, c.bitrate), 512);
    auto dec = decoder_create(enc->format, c.host, 5.0);
    EXPECT_TRUE(dec);
    std::vector<std::vector<float>> in(static_cast<size_t>(c.channels), std::vector<float>(512));
    std::vector<const float*> ptrs;
    for (auto& channel : in)
        ptrs.push_back(channel.data());
    for (int64_t at = 0; at < 96000; at += 512)
    {
        for (size_t ch = 0; ch < in.size(); ++ch)
            for (int i = 0; i < 512; ++i)
                in[ch][static_cast<size_t>(i)] =
                    static_cast<float>(0.5 * std::sin(2 * M_PI * c_freq * static_cast<double>(ch + 1) *
                                                      static_cast<double>(at + i) / 48000));
        enc->encode_samples(ptrs.data(), 512);
        // Wider AAC runs on a worker: give it the time it has in a host, so no block is dropped.
        if (auto* worker = dynamic_cast<encoder_mt_t*>(enc.get()))
            worker->wait_idle();
        if (!enc->has_data_to_send())
            continue;
        enc->data_lock();
        size_t offset = 0;
        for (int32_t size : enc->packet_sizes)
        {
            const uint64_t before = dec->write_position.load();
            dec->decode_impl(enc->out_bytes.data() + offset, static_cast<size_t>(size));
            if (writes)
                writes->push_back(static_cast<int64_t>(dec->write_position.load() - before));
            offset += static_cast<size_t>(size);
        }
        enc->data_was_sent();
    }
    std::vector<std::vector<float>> out(static_cast<size_t>(c.channels));
    outputs_t block(c.channels, 512);
    while (unsigned k = dec->pull(block.ptrs.data(), c.channels, 512))
        for (size_t ch = 0; ch < out.size(); ++ch)
            out[ch].insert(out[ch].end(), block.data[ch].begin(), block.data[ch].begin() + k);
    return out;
}
} // namespace

TEST(decoder_round_trip, opus_and_aac_through_our_encoders)
{
    const case_t cases[] = {
        {c_opus, 2, 128000, 48000},
        {c_opus, 2, 128000, 44100},
        {c_aac, 2, 256000, 48000},
        {c_aac, 5, 256000, 44100}, // a stereo instance and three mono ones
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << ", " << c.channels << " ch, host " << c.host);
        std::vector<int64_t> writes;
        const auto out = round_trip(c, &writes);
        const size_t expected = static_cast<size_t>(96000.0 * c.host / 48000.0);
        ASSERT_GE(out[0].size(), expected - 4096);
        ASSERT_LE(out[0].size(), expected + 64);
        for (int64_t w : writes)
            ASSERT_TRUE(w == (c.codec == c_opus ? 960 : 1024) || (c.codec == c_aac && w == 0)) << w;
        const size_t from = static_cast<size_t>(0.25 * c.host);
        const size_t length = static_cast<size_t>(1.0 * c.host);
        for (size_t ch = 0; ch < out.size(); ++ch)
        {
            double amplitude = 0;
            const double snr = sine_fit_snr_db(out[ch].data() + from, length, c_freq * static_cast<double>(ch + 1),
                                               c.host, &amplitude);
            EXPECT_GE(snr, 30.0) << "channel " << ch;
            EXPECT_NEAR(20 * std::log10(amplitude / 0.5), 0.0, 1.0) << "channel " << ch;
        }
    }
}
