// However loud or broken the AAC or Opus a relay hands over, the host gets
// finite samples within +-4.0 (+12 dBFS), as it does from raw floats: at the
// stream's rate and through the rate converter, whose filter rings above its
// input.

#include "receiver/codec/decoder.h"
#include "receiver/codec/sample_bound.h"
#include "transmitter/codec/encoder.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace decoder_test;

namespace
{
enum class input_e
{
    sine,        // 440 Hz at the amplitude
    square,      // 1.5 kHz square wave at the amplitude
    noise,       // white noise up to the amplitude
    flipped,     // frames of a sine at the amplitude, bytes of their payload flipped
    random_bytes // valid ADTS headers around random payloads
};

struct level_case_t
{
    const char* name;
    int32_t codec;
    input_e input;
    double amplitude;
    bool heard; // the stream must still reach the host loud, not as silence
};

/// Two seconds of a stereo stream at 48 kHz, as the transmitter's encoder makes it (or, for the
/// hostile inputs, mangles of it); one message per entry.
std::vector<std::vector<uint8_t>> aac_messages(const level_case_t& c)
{
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> messages;
    if (c.input == input_e::random_bytes && c.codec == c_opus)
    {
        std::uniform_int_distribution<int> byte(0, 255), length(2, 1200);
        for (int m = 0; m < 100; ++m)
        {
            std::vector<uint8_t> message(static_cast<size_t>(length(rng)));
            for (auto& b : message)
                b = static_cast<uint8_t>(byte(rng));
            messages.push_back(std::move(message));
        }
        return messages;
    }
    if (c.input == input_e::random_bytes)
    {
        std::uniform_int_distribution<int> byte(0, 255), length(8, 1500);
        for (int m = 0; m < 94; ++m)
        {
            const size_t n = static_cast<size_t>(length(rng));
            std::vector<uint8_t> message(n);
            for (auto& b : message)
                b = static_cast<uint8_t>(byte(rng));
            // ADTS, MPEG-4, no CRC, AAC-LC at 48 kHz, stereo, frame length n.
            const uint8_t header[7] = {0xff,
                                       0xf1,
                                       0x4c,
                                       static_cast<uint8_t>(0x80 | ((n >> 11) & 3)),
                                       static_cast<uint8_t>(n >> 3),
                                       static_cast<uint8_t>(((n & 7) << 5) | 0x1f),
                                       0xfc};
            std::copy(header, header + 7, message.begin());
            messages.push_back(std::move(message));
        }
        return messages;
    }
    auto enc = encoder_create(make_format(c.codec, 48000, 2, 0, c.codec == c_aac ? 256000 : 128000), 512);
    std::vector<std::vector<float>> in(2, std::vector<float>(512));
    const float* ptrs[2] = {in[0].data(), in[1].data()};
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int64_t at = 0; at < 96000; at += 512)
    {
        for (size_t ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
            {
                const double t = static_cast<double>(at + i) / 48000.0;
                double x = std::sin(2 * M_PI * 440.0 * t);
                if (c.input == input_e::square)
                    x = std::sin(2 * M_PI * 1500.0 * t) >= 0 ? 1.0 : -1.0;
                else if (c.input == input_e::noise)
                    x = unit(rng);
                in[ch][static_cast<size_t>(i)] = static_cast<float>(c.amplitude * x);
            }
        enc->encode_samples(ptrs, 512);
        if (!enc->has_data_to_send())
            continue;
        enc->data_lock();
        size_t offset = 0;
        for (int32_t size : enc->packet_sizes)
        {
            messages.emplace_back(enc->out_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                  enc->out_bytes.begin() + static_cast<std::ptrdiff_t>(offset) + size);
            offset += static_cast<size_t>(size);
        }
        enc->data_was_sent();
    }
    if (c.input == input_e::flipped)
    {
        std::uniform_int_distribution<int> bit(0, 7);
        for (auto& m : messages)
        {
            const size_t header = c.codec == c_aac ? 7 : 1; // ADTS header, Opus TOC byte
            for (int k = 0; k < 6 && m.size() > header + 1; ++k)
                m[header + static_cast<size_t>(rng()) % (m.size() - header)] ^= static_cast<uint8_t>(1 << bit(rng));
        }
    }
    return messages;
}
} // namespace

TEST(decoder_level, loud_and_hostile_streams_reach_the_host_within_the_bound)
{
    ASSERT_EQ(c_max_decoded_sample, 4.0f);
    const level_case_t cases[] = {
        {"AAC, sine at 1,000", c_aac, input_e::sine, 1000.0, true},
        {"AAC, sine at 4,000", c_aac, input_e::sine, 4000.0, true},
        {"AAC, sine at 1e6", c_aac, input_e::sine, 1e6, true},
        {"AAC, square at the bound", c_aac, input_e::square, 4.0, true},
        {"AAC, noise at 100", c_aac, input_e::noise, 100.0, true},
        {"AAC, sine at 1,000, payload bits flipped", c_aac, input_e::flipped, 1000.0, false},
        {"AAC, random payloads", c_aac, input_e::random_bytes, 0.0, false},
        {"Opus, sine at 1,000", c_opus, input_e::sine, 1000.0, true},
        {"Opus, square at the bound", c_opus, input_e::square, 4.0, true},
        {"Opus, sine at 1,000, packet bits flipped", c_opus, input_e::flipped, 1000.0, false},
        {"Opus, random packets", c_opus, input_e::random_bytes, 0.0, false},
    };
    for (const level_case_t& c : cases)
    {
        const auto messages = aac_messages(c);
        ASSERT_GT(messages.size(), 80u) << c.name;
        for (const double host_rate : {48000.0, 44100.0, 96000.0})
        {
            SCOPED_TRACE(testing::Message() << c.name << ", host at " << host_rate);
            auto dec = decoder_create(make_format(c.codec, 48000, 2), host_rate, 0.5);
            ASSERT_TRUE(dec);
            outputs_t out(2, 512);
            float loudest = 0.0f;
            size_t pulled = 0;
            for (const auto& m : messages)
            {
                try
                {
                    dec->decode_impl(m.data(), m.size());
                }
                catch (const std::runtime_error&)
                {
                    // a payload the codec refuses: the client's handler logs it and goes on
                }
                while (const unsigned k = dec->pull(out.ptrs.data(), 2, 512))
                {
                    pulled += k;
                    for (const auto& channel : out.data)
                        for (unsigned i = 0; i < k; ++i)
                        {
                            ASSERT_TRUE(std::isfinite(channel[i]));
                            loudest = std::max(loudest, std::fabs(channel[i]));
                        }
                }
            }
            EXPECT_LE(loudest, c_max_decoded_sample);
            if (c.heard)
            {
                EXPECT_GT(pulled, static_cast<size_t>(1.5 * host_rate));
                EXPECT_GT(loudest, 3.0f);
            }
        }
    }
}
