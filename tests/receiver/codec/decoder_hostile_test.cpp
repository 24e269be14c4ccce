// What a relay sends is bounded before use: hostile formats are refused and
// hostile messages never read or write out of bounds. Also built with
// AddressSanitizer and UndefinedBehaviorSanitizer (decoder_hostile_asan_test).

#include "receiver/codec/adts_reader.h"
#include "receiver/codec/decoder.h"
#include "receiver/codec/decoder_aac.h"
#include "receiver/codec/decoder_pcm.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <opus/opus_multistream.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

using namespace decoder_test;

namespace
{
// A NaN compares false with everything, so a range check written as "below the minimum or above
// the maximum" would let it through; the refusal test below feeds both this and infinity.
constexpr double c_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double c_inf = std::numeric_limits<double>::infinity();

/// Delivers the message (an AAC codec may refuse a payload with a runtime
/// error, which the client's message handler logs) and pulls a block.
void feed(decoder_t& dec, const std::vector<uint8_t>& message)
{
    // A refused payload doesn't end the check: the pull below still runs, so whatever state the
    // decoder is left in after throwing must also give finite samples.
    try
    {
        dec.decode_impl(message.data(), message.size());
    }
    catch (const std::runtime_error&)
    {
    }
    outputs_t out(static_cast<int>(dec.ring_count), 1024);
    const unsigned k = dec.pull(out.ptrs.data(), static_cast<int>(dec.ring_count), 1024);
    ASSERT_LE(k, 1024u);
    // Frame counts here stay in the thousands, so a position above 2^40 can only come from
    // unsigned arithmetic that wrapped below zero. A failed ASSERT leaves only this function; the
    // caller goes on with its next message.
    ASSERT_LE(dec.write_position.load(), 1ull << 40);
    for (const auto& channel : out.data)
        for (float s : channel)
            ASSERT_TRUE(std::isfinite(s));
}

// Builds a message whose ADTS header announces a frame of `length` bytes, whatever `message_bytes`
// really holds, so the two can be made to disagree. Below 7 bytes no header fits and the message
// is filler alone.
std::vector<uint8_t> adts(size_t length, size_t message_bytes)
{
    std::vector<uint8_t> m(message_bytes, 0x5a);
    if (message_bytes >= 7)
    {
        // The 13-bit frame length, which counts the 7 header bytes, is spread over three bytes:
        // two bits here, eight in m[4], three in m[5]. A length of 4000 gives 1, 244 and 0, and 1
        // * 2048 + 244 * 8 is 4000 again.
        m[0] = 0xff, m[1] = 0xf1, m[2] = 0x0c, m[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 3));
        m[4] = static_cast<uint8_t>(length >> 3), m[5] = static_cast<uint8_t>((length & 7) << 5), m[6] = 0;
    }
    return m;
}

/// One Opus packet of 120 ms: more frames than a ring of 4096.
std::vector<uint8_t> long_opus_packet(int channels)
{
    // Identity mapping: with as many streams as channels and none coupled, each channel is a mono
    // stream of its own.
    std::vector<unsigned char> mapping;
    for (int c = 0; c < channels; ++c)
        mapping.push_back(static_cast<unsigned char>(c));
    int error = 0;
    OpusMSEncoder* enc =
        opus_multistream_encoder_create(48000, channels, channels, 0, mapping.data(), OPUS_APPLICATION_AUDIO, &error);
    // 5760 frames at 48 kHz are the 120 ms, against the 4096 a ring holds.
    std::vector<float> pcm(static_cast<size_t>(5760 * channels), 0.1f);
    std::vector<uint8_t> packet(20000);
    const int size = opus_multistream_encode_float(enc, pcm.data(), 5760, packet.data(), 20000);
    opus_multistream_encoder_destroy(enc);
    // The encoder returns a negative code on failure, which becomes an empty packet here rather
    // than a huge size; the oversized-message test asserts that the packet isn't empty.
    packet.resize(static_cast<size_t>(std::max(size, 0)));
    return packet;
}
} // namespace

TEST(decoder_hostile, formats_out_of_bounds_are_refused)
{
    struct case_t
    {
        double rate;
        int32_t channels;
        double latency;
        double host;
    };
    // Each row spoils one value and keeps the others valid, so a row accepted by mistake points at
    // one check. 7999 and 384001 Hz, 17 channels and 10.001 s lie just outside limits that the
    // accepted formats further down touch from inside.
    const case_t refused[] = {
        {0, 2, 0.5, 48000},        {7999, 2, 0.5, 48000},      {384001, 2, 0.5, 48000},  {c_nan, 2, 0.5, 48000},
        {c_inf, 2, 0.5, 48000},    {-48000, 2, 0.5, 48000},    {48000, 0, 0.5, 48000},   {48000, 17, 0.5, 48000},
        {48000, -1, 0.5, 48000},   {48000, 16384, 0.5, 48000}, {48000, 2, 0, 48000},     {48000, 2, -1, 48000},
        {48000, 2, 10.001, 48000}, {48000, 2, c_nan, 48000},   {48000, 2, c_inf, 48000}, {48000, 2, 0.5, 0},
        {48000, 2, 0.5, c_nan},
    };
    for (int32_t codec : {c_raw, c_aac, c_opus})
        for (const case_t& c : refused)
        {
            SCOPED_TRACE(testing::Message() << "codec " << codec << ": " << c.rate << " Hz, " << c.channels << " ch, "
                                            << c.latency << " s, host " << c.host);
            // Out-of-range values are refused with an empty result, not an exception; a throw here
            // would fail the test.
            EXPECT_FALSE(decoder_create(make_format(codec, c.rate, c.channels, 16), c.host, c.latency));
        }
    EXPECT_TRUE(decoder_create(make_format(c_raw, 8000, 1, 16), 8000, 10.0));
    EXPECT_TRUE(decoder_create(make_format(c_raw, 384000, 16, 24), 44100, 0.001));
    // 44000 Hz is within the general range, so it passes those bounds and fails later, in building
    // the AAC decoder, which throws instead of returning empty.
    EXPECT_THROW(decoder_create(make_format(c_aac, 44000, 2), 48000, 0.5), std::runtime_error); // no AAC index
    // A converter libsoxr refuses fails the construction; no decoder runs without one.
    EXPECT_THROW(decoder_resampler_t(48000, 0, 2), std::runtime_error);
    EXPECT_THROW(decoder_resampler_t(48000, c_nan, 2), std::runtime_error);
    EXPECT_THROW(decoder_resampler_t(48000, 44100, 17), std::runtime_error);
}

// A host without a usable libavcodec gets a clear error for an AAC stream,
// never a crash; the other codecs do not need it.
TEST(decoder_hostile, an_aac_stream_without_libavcodec_is_refused_with_the_reason)
{
    // Only the libavcodec name is bogus; libavutil keeps its default name, so the error has to
    // name the library that failed to load.
    av_library_t missing({"libavcodec.so.0-sonvia-missing", av_library_t::default_names().avutil});
    try
    {
        // Built directly rather than through decoder_create, because the constructor takes the
        // library to use as an argument.
        decoder_aac_t dec(make_format(c_aac, 48000, 2), 48000, 0.5, missing);
        ADD_FAILURE() << "built without libavcodec";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "decoder_aac_t - libavcodec is not available: " + missing.error());
        EXPECT_NE(missing.error().find("libavcodec.so.0-sonvia-missing"), std::string::npos);
    }
}

TEST(decoder_hostile, adts_lengths_are_checked_against_the_message)
{
    struct case_t
    {
        const char* what;
        std::vector<uint8_t> message;
        size_t offset;
        adts_frame_status_e status;
    };
    // Offset 25 in a 20-byte message matters because an unsigned "size minus offset" would wrap to
    // a huge remainder. Lengths 6 and 7 sit on either side of the header size, 20 and 21 on either
    // side of the message size, and 8191 is the most 13 bits can hold.
    const case_t cases[] = {
        {"empty", {}, 0, adts_frame_status_e::truncated_header},
        {"six bytes", adts(20, 6), 0, adts_frame_status_e::truncated_header},
        {"offset past the end", adts(20, 20), 25, adts_frame_status_e::truncated_header},
        {"length 0", adts(0, 20), 0, adts_frame_status_e::bad_length},
        {"length 6", adts(6, 20), 0, adts_frame_status_e::bad_length},
        {"length past the end", adts(21, 20), 0, adts_frame_status_e::truncated_frame},
        {"largest length, short message", adts(8191, 100), 0, adts_frame_status_e::truncated_frame},
        {"header only", adts(7, 7), 0, adts_frame_status_e::ok},
        {"exact", adts(20, 20), 0, adts_frame_status_e::ok},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(adts_read_frame(c.message.data(), c.message.size(), c.offset).status, c.status);
    }
}

TEST(decoder_hostile, messages_never_reach_outside_message_or_ring)
{
    // Latency 1 ms: rings of 4096 frames, smaller than some messages below.
    struct decoder_case_t
    {
        const char* what;
        shared::audio_format format;
    };
    const decoder_case_t decoders[] = {
        {"pcm16", make_format(c_raw, 48000, 3, 16)}, {"pcm24", make_format(c_raw, 48000, 3, 24)},
        {"pcm32", make_format(c_raw, 48000, 2, 32)}, {"opus", make_format(c_opus, 48000, 2)},
        {"aac", make_format(c_aac, 48000, 3)},
    };
    // A fixed seed keeps the noise identical from run to run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<uint8_t> noise(3000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    // The first frame is whole and the second announces 4000 bytes with 30 present, so the length
    // check must also hold at offset 20, after a frame was accepted.
    std::vector<uint8_t> valid_then_truncated = adts(20, 20);
    const auto second = adts(4000, 30);
    valid_then_truncated.insert(valid_then_truncated.end(), second.begin(), second.end());

    // The big message is 49165 bytes: 8194 whole frames of 3-channel 16-bit, 5462 of 24-bit and
    // 6145 of stereo 32-bit, each above 4096 and each with a partial frame left over.
    const std::vector<std::vector<uint8_t>> messages = {
        {},
        {0x01},
        {0x01, 0x02, 0x03, 0x04, 0x05},
        std::vector<uint8_t>(13, 0x7f),
        std::vector<uint8_t>(4096 * 3 * 4 + 13, 0x40), // more frames than a ring holds, for every layout
        noise,
        adts(0, 7),
        adts(6, 50),
        adts(7, 50), // an empty payload: nothing published
        adts(8191, 64),
        adts(4, 3),
        valid_then_truncated,
        long_opus_packet(2),
    };
    for (const decoder_case_t& d : decoders)
    {
        SCOPED_TRACE(d.what);
        auto dec = decoder_create(d.format, 44100, 0.001);
        ASSERT_TRUE(dec);
        // Pins the premise of the test: with a larger ring the long messages would fit and the
        // cutting would go untested.
        ASSERT_EQ(dec->capacity, 4096u);
        for (size_t m = 0; m < messages.size(); ++m)
        {
            SCOPED_TRACE(m);
            // One decoder takes all the messages in turn, so each also meets the state its
            // predecessors left behind.
            feed(*dec, messages[m]);
        }
    }
}

TEST(decoder_hostile, oversized_messages_are_cut_to_the_ring)
{
    auto opus = decoder_create(make_format(c_opus, 48000, 2), 48000, 0.001);
    const auto packet = long_opus_packet(2);
    ASSERT_FALSE(packet.empty());
    opus->decode_impl(packet.data(), packet.size());
    // On a fresh decoder the position equals the frames published: 4096 of the packet's 5760. The
    // mono float message below is cut likewise, from 10000.
    EXPECT_EQ(opus->write_position.load(), 4096u);

    auto pcm32 = decoder_create(make_format(c_raw, 48000, 1, 32), 48000, 0.001);
    std::vector<float> floats(10000, 0.25f);
    pcm32->decode_impl(floats.data(), floats.size() * sizeof(float));
    EXPECT_EQ(pcm32->write_position.load(), 4096u);
}

// A raw-float stream is the one a sender fills with any value it likes: whatever it sends, the
// host gets finite samples within +12 dBFS, with or without the rate converter (whose filter
// rings above a square wave at the bound). Overs below the bound arrive untouched.
TEST(decoder_hostile, raw_floats_reach_the_host_within_the_bound)
{
    const float bound = c_max_decoded_sample;
    ASSERT_EQ(bound, 4.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-1000.0f, 1000.0f);
    // The generator is captured by reference, so successive noise blocks differ while the whole
    // sequence stays repeatable.
    const auto block_of = [&](int kind)
    {
        std::vector<float> block(480);
        for (size_t i = 0; i < block.size(); ++i)
        {
            switch (kind)
            {
            case 0:
                block[i] = (i % 2 ? 1e30f : -1e30f);
                break;
            case 1:
                block[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : -INFINITY);
                break;
            case 2:
                block[i] = wide(rng);
                break;
            default: // a square wave at the bound: the converter's worst case
                block[i] = (i / 7) % 2 ? bound : -bound;
                break;
            }
        }
        return block;
    };
    for (const double host_rate : {48000.0, 44100.0, 96000.0, 22050.0})
    {
        SCOPED_TRACE(host_rate);
        auto dec = decoder_create(make_format(c_raw, 48000, 2, 32), host_rate, 0.1);
        ASSERT_TRUE(dec);
        outputs_t out(2, 512);
        float loudest = 0.0f;
        for (int k = 0; k < 400; ++k)
        {
            // Neighbouring messages are of different kinds, so the converter's filter also runs
            // across the jumps between them.
            const std::vector<float> left = block_of(k % 4), right = block_of((k + 1) % 4);
            dec->decode_impl(left.data(), left.size() * sizeof(float));
            dec->decode_impl(right.data(), right.size() * sizeof(float));
            // Each pass delivers 480 stereo frames and asks for 512 at the host's rate. At 96 kHz
            // more arrives than is taken, at 22.05 kHz less, so the bound is checked with the ring
            // overfull and running dry too.
            dec->pull(out.ptrs.data(), 2, 512);
            for (const auto& channel : out.data)
                for (const float s : channel)
                {
                    ASSERT_TRUE(std::isfinite(s));
                    loudest = std::max(loudest, std::fabs(s));
                }
        }
        EXPECT_LE(loudest, bound);
        EXPECT_GT(loudest, 1.0f); // the stream was heard, not silenced
    }

    auto dec = decoder_create(make_format(c_raw, 48000, 1, 32), 48000, 0.1);
    // Equal rates mean no converter, so the comparison can be exact: 4.01 and -1e9 are clamped to
    // 4 and -4, while values at the bound and the tiny 2.0e-38 must come through unchanged.
    const std::vector<float> overs = {1.5f, -3.99f, 0.25f, 4.0f, -4.0f, 4.01f, -1e9f, 2.0e-38f};
    dec->decode_impl(overs.data(), overs.size() * sizeof(float));
    outputs_t out(1, 8);
    ASSERT_EQ(dec->pull(out.ptrs.data(), 1, 8), 8u);
    EXPECT_EQ(out.data[0], (std::vector<float>{1.5f, -3.99f, 0.25f, 4.0f, -4.0f, 4.0f, -4.0f, 2.0e-38f}));
}

// A network thread decoding, stamping (with clock gaps that reset) and
// replacing nothing, while the audio thread pulls through the converter.
TEST(decoder_hostile, resets_from_the_network_thread_while_the_audio_thread_pulls)
{
    auto dec = decoder_create(make_format(c_raw, 48000, 2, 16), 44100, 0.05);
    dec->enabled_tags = c_decoder_all_tags;
    std::atomic<bool> stop{false};
    std::thread network(
        [&]
        {
            // Samples stay within 10000 of 32768, about 0.31 of full scale, so the limit of 2.0
            // checked below leaves room for filter ringing but catches garbage.
            const auto message =
                pcm16_message(2, 480, [](int c, int i) { return (i * 37 + c * 1000) % 20000 - 10000; });
            uint64_t t = 1000000;
            for (int k = 0; !stop; ++k)
            {
                dec->timestamp_next_push(t);
                // A message of 480 frames lasts 10 ms, so a step of 10000 microseconds is
                // continuous and 100000 is a jump of ten messages, seen by the next stamp.
                t += (k % 7 == 0) ? 100000u : 10000u; // every seventh a gap: reset
                dec->push_tag(decoder_tag_sync, static_cast<uint64_t>(k));
                dec->decode_impl(message.data(), message.size());
                std::this_thread::yield();
            }
        });
    outputs_t out(2, 441);
    std::vector<decoder_tag_t> fetched;
    for (int k = 0; k < 4000; ++k)
    {
        dec->pull(out.ptrs.data(), 2, 441);
        for (const auto& channel : out.data)
            for (float s : channel)
                ASSERT_TRUE(std::isfinite(s) && std::fabs(s) < 2.0f);
        // The network thread may be adding tags meanwhile, so the list is swapped out under its
        // mutex. Clearing first hands the decoder back an empty vector, and the two buffers are
        // reused in turn.
        std::lock_guard<std::mutex> lock(dec->processed_mutex);
        fetched.clear();
        fetched.swap(dec->processed_tags);
    }
    // The thread uses the decoder and the flag by reference, so it has to be stopped and joined
    // before they go out of scope.
    stop = true;
    network.join();
}
