// Rings, positions, pulling, resampling and resets of the decoders, on the
// PCM decoders whose output is exactly predictable.

#include "receiver/codec/decoder.h"
#include "receiver/codec/decoder_pcm.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <soxr.h>

#include <cmath>
#include <random>

using namespace decoder_test;

namespace
{
// Builds a raw 16-bit decoder; latency is in seconds. A host rate different from the stream's
// brings in the converter, so tests expecting exact samples pass equal rates.
std::shared_ptr<decoder_t> pcm16(double rate, double host, double latency, int channels = 2)
{
    auto dec = decoder_create(make_format(c_raw, rate, channels, 16), host, latency);
    EXPECT_TRUE(dec);
    return dec;
}

/// Frame i of channel c carries (i + 1000 x c) modulo 32768 as a 16-bit value.
int ramp(int c, int64_t i)
{
    // The channel offset makes swapped channels show, and the modulo keeps the value within a
    // positive 16-bit sample: ramp(0, 46000) is 46000 - 32768 = 13232. Dividing such a value by
    // 32768 is exact in float, so tests may compare with ==.
    return static_cast<int>((i + 1000 * c) % 32768);
}

// Sends one message whose ramp begins at stream frame `from`. Callers advance `from` by the frames
// already written, so a sample's value tells which stream position it came from, modulo 32768.
void write_ramp(decoder_t& dec, int channels, int64_t from, int frames)
{
    const auto message = pcm16_message(channels, frames, [&](int c, int i) { return ramp(c, from + i); });
    dec.decode_impl(message.data(), message.size());
}
} // namespace

TEST(decoder_ring, capacity_depends_on_stream_rate_and_latency_only)
{
    struct case_t
    {
        double rate, host, latency;
        uint32_t capacity;
        bool resampler;
    };
    // The expected sizes follow twice the latency in frames plus 2048, rounded up to a power of
    // two: 48000 x 0.5 = 24000 frames gives 50048, hence 65536. At 384000 Hz and 10 s it is
    // 7682048, hence 8388608.
    const case_t cases[] = {
        {48000, 48000, 0.5, 65536, false},     // 50048 -> next power of two
        {48000, 44100, 0.5, 65536, true},      // same rings, converter added
        {8000, 8000, 0.001, 4096, false},      // 2064
        {8192, 8192, 0.125, 4096, false},      // exactly 4096 stays
        {384000, 48000, 10.0, 1u << 23, true}, // the largest a relay can ask for
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, host " << c.host << ", " << c.latency << " s");
        auto dec = decoder_create(make_format(c_raw, c.rate, 1, 16), c.host, c.latency);
        ASSERT_TRUE(dec);
        EXPECT_EQ(dec->capacity, c.capacity);
        // Capacity minus one works as an index mask because the capacity is a power of two.
        EXPECT_EQ(dec->mask, c.capacity - 1);
        EXPECT_EQ(dec->rings[0].size(), c.capacity);
        EXPECT_EQ(static_cast<bool>(dec->resampler), c.resampler);
    }
    // Built directly, a format no relay may send still gets a bounded ring
    // (a 32-bit computation would wrap to 0 here).
    decoder_pcm_16_t huge(make_format(c_raw, 1e12, 1, 16), 1e12, 1e9);
    EXPECT_EQ(huge.capacity, 1u << 23);
    // An overflow sends the reader one latency behind the writer, so the latency has to be bounded
    // together with the ring or that place would lie outside it.
    EXPECT_LE(huge.latency_frames, huge.capacity / 2u);
}

TEST(decoder_ring, underrun_delivers_what_is_there_then_zeros)
{
    auto dec = pcm16(48000, 48000, 0.5);
    write_ramp(*dec, 2, 0, 100);
    outputs_t out(2, 512);
    EXPECT_EQ(dec->pull(out.ptrs.data(), 2, 512), 100u);
    for (size_t c = 0; c < 2; ++c)
    {
        for (size_t i = 0; i < 100; ++i)
            ASSERT_EQ(out.data[c][i],
                      static_cast<float>(ramp(static_cast<int>(c), static_cast<int64_t>(i))) / 32768.0f);
        for (size_t i = 100; i < 512; ++i)
            ASSERT_EQ(out.data[c][i], 0.0f);
    }
    // The reader advances by the 100 frames delivered, not the 512 asked for, so frames arriving
    // after an underrun are still played from their start.
    EXPECT_EQ(dec->read_position.load(), 100u);
    EXPECT_EQ(dec->pull(out.ptrs.data(), 2, 512), 0u);
    // Channel 1 held 1000 / 32768 here after the first pull, so a zero shows that a pull
    // delivering nothing still clears the caller's buffer.
    EXPECT_EQ(out.data[1][0], 0.0f);
}

// Writes 70000 frames into a ring of 65536 without pulling, so the oldest are overwritten before
// the first pull notices.
TEST(decoder_ring, overflow_jumps_to_one_latency_behind_the_writer_and_skips_tags)
{
    auto dec = pcm16(48000, 48000, 0.5);
    dec->enabled_tags = c_decoder_all_tags;
    for (int64_t at = 0; at < 70000; at += 1000)
    {
        // The tag goes in before the write at 10000 and so takes that position. The jump then
        // lands at 46000, past it, and the tag must come back marked skipped instead of getting
        // lost.
        if (at == 10000)
            dec->push_tag(decoder_tag_sync, 7);
        write_ramp(*dec, 2, at, 1000);
    }
    outputs_t out(2, 512);
    EXPECT_EQ(dec->pull(out.ptrs.data(), 2, 512), 512u);
    // One latency is 24000 frames: the reader lands on 70000 - 24000 = 46000 and then plays the
    // block of 512.
    EXPECT_EQ(dec->read_position.load(), 70000u - 24000u + 512u);
    EXPECT_EQ(out.data[0][0], static_cast<float>(ramp(0, 46000)) / 32768.0f);
    EXPECT_EQ(out.data[1][511], static_cast<float>(ramp(1, 46511)) / 32768.0f);
    ASSERT_EQ(dec->processed_tags.size(), 1u);
    EXPECT_TRUE(dec->processed_tags[0].skipped());
    EXPECT_EQ(dec->processed_tags[0].offset, 0u);
    EXPECT_EQ(dec->processed_tags[0].position, 10000u);
}

// The boundary of the overflow test: 16 writes of 4096 fill the ring to 65536 with nothing
// overwritten yet. Were this taken for an overflow, the reader would jump to 65536 - 24000 = 41536
// and the first sample would be 8768 / 32768 instead of 0.
TEST(decoder_ring, a_ring_holding_exactly_its_capacity_is_delivered)
{
    auto dec = pcm16(48000, 48000, 0.5, 1);
    for (int64_t at = 0; at < 65536; at += 4096)
        write_ramp(*dec, 1, at, 4096);
    outputs_t out(1, 512);
    EXPECT_EQ(dec->pull(out.ptrs.data(), 1, 512), 512u);
    EXPECT_EQ(out.data[0][0], 0.0f);
    EXPECT_EQ(out.data[0][511], 511.0f / 32768.0f);
}

TEST(decoder_ring, pcm_samples_decode_exactly)
{
    // Two channels, three frames, planar.
    const int16_t s16[2][3] = {{-32768, -1, 0}, {1, 32767, 256}};
    std::vector<uint8_t> m16;
    for (auto& channel : s16)
        for (int16_t v : channel)
            m16.push_back(static_cast<uint8_t>(v)), m16.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    const int32_t s24[2][3] = {{-8388608, -1, 0}, {1, 8388607, 65536}};
    std::vector<uint8_t> m24;
    for (auto& channel : s24)
        for (int32_t v : channel)
            for (int b = 0; b < 3; ++b)
                m24.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));

    auto d16 = decoder_create(make_format(c_raw, 48000, 2, 16), 48000, 0.5);
    auto d24 = decoder_create(make_format(c_raw, 48000, 2, 24), 48000, 0.5);
    d16->decode_impl(m16.data(), m16.size() + 0);
    d24->decode_impl(m24.data(), m24.size());
    outputs_t o16(2, 3), o24(2, 3);
    ASSERT_EQ(d16->pull(o16.ptrs.data(), 2, 3), 3u);
    ASSERT_EQ(d24->pull(o24.ptrs.data(), 2, 3), 3u);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(o16.data[c][i], static_cast<float>(s16[c][i]) / 32768.0f) << c << "/" << i;
            // Equality is fair here too: a 24-bit sample fits a float's significand, and dividing
            // by a power of two loses nothing.
            EXPECT_EQ(o24.data[c][i], static_cast<float>(s24[c][i]) / 8388608.0f) << c << "/" << i;
        }
}

// Unlike the 16 and 24-bit messages, which carry all channels, a 32-bit message carries one. The
// write position must wait for the last of them, or a pull could play a block with a channel not
// yet filled.
TEST(decoder_ring, pcm32_publishes_a_block_when_its_last_channel_arrives)
{
    auto dec = decoder_create(make_format(c_raw, 48000, 2, 32), 48000, 0.5);
    auto* pcm32 = dynamic_cast<decoder_pcm_32_t*>(dec.get());
    ASSERT_NE(pcm32, nullptr);
    // 1.5 lies beyond full scale and must come through unclipped; NAN and INFINITY must not reach
    // the output.
    const float left[4] = {0.25f, -0.5f, NAN, 1.5f};
    const float right[4] = {0.125f, INFINITY, -0.75f, 0.0f};
    dec->decode_impl(left, sizeof left);
    EXPECT_EQ(dec->write_position.load(), 0u);
    EXPECT_EQ(pcm32->channel_index, 1);
    dec->decode_impl(right, sizeof right);
    EXPECT_EQ(dec->write_position.load(), 4u);
    EXPECT_EQ(pcm32->channel_index, 0);
    outputs_t out(2, 4);
    ASSERT_EQ(dec->pull(out.ptrs.data(), 2, 4), 4u);
    // As sent, except that a non-finite sample becomes silence.
    EXPECT_EQ(out.data[0], (std::vector<float>{0.25f, -0.5f, 0.0f, 1.5f}));
    EXPECT_EQ(out.data[1], (std::vector<float>{0.125f, 0.0f, -0.75f, 0.0f}));

    // A sender that stops after the first channel leaves the block unpublished.
    dec->decode_impl(left, sizeof left);
    EXPECT_EQ(dec->write_position.load(), 4u);
}

TEST(decoder_ring, formats_without_a_decoder)
{
    EXPECT_FALSE(decoder_create(make_format(c_raw, 48000, 2, 8), 48000, 0.5));
    EXPECT_FALSE(decoder_create(make_format(1, 48000, 2), 48000, 0.5)); // mp3
    EXPECT_FALSE(decoder_create(make_format(9, 48000, 2), 48000, 0.5));
}

TEST(decoder_ring, a_clock_gap_of_more_than_one_latency_resets)
{
    auto dec = pcm16(48000, 48000, 0.5);
    dec->enabled_tags = c_decoder_all_tags;
    dec->timestamp_next_push(1000000); // the first stamp always resets
    write_ramp(*dec, 2, 0, 4800);
    // The committed time is the stamp plus the duration written since: 4800 frames at 48 kHz are
    // 100000 us.
    EXPECT_EQ(dec->committed_time_us, 1000000u + 100000u);
    dec->push_tag(decoder_tag_sync, 1);

    dec->timestamp_next_push(1400000); // 0.4 s: no gap
    EXPECT_EQ(dec->write_position.load(), 4800u);
    EXPECT_EQ(dec->stamp_position, 4800u);
    outputs_t out(2, 256);
    // Plays frames 0 to 255. The sync tag sits at 4800, still ahead of the reader, so it is queued
    // when the gap comes.
    dec->pull(out.ptrs.data(), 2, 256);

    // Empties the list so that the two tags counted below come from the gap alone.
    dec->processed_tags.clear();
    dec->timestamp_next_push(2000001); // 0.600001 s: gap
    EXPECT_EQ(dec->write_position.load(), 0u);
    EXPECT_EQ(dec->read_position.load(), 0u);
    EXPECT_EQ(dec->committed_position, 0u);
    EXPECT_EQ(dec->stamp_time_us, 2000001u);
    for (const auto& ring : dec->rings)
        for (float s : ring)
            ASSERT_EQ(s, 0.0f);
    // The queued sync tag, then the reset's own tag, both handed back skipped.
    ASSERT_EQ(dec->processed_tags.size(), 2u);
    EXPECT_EQ(dec->processed_tags[0].tag_class, decoder_tag_sync);
    EXPECT_EQ(dec->processed_tags[1].tag_class, decoder_tag_reset);
    EXPECT_TRUE(dec->processed_tags[0].skipped() && dec->processed_tags[1].skipped());
    EXPECT_EQ(dec->pull(out.ptrs.data(), 2, 256), 0u);
    // After a reset positions count from 0 again, and new frames must be playable at once.
    write_ramp(*dec, 2, 0, 10);
    EXPECT_EQ(dec->pull(out.ptrs.data(), 2, 256), 10u);
}

TEST(decoder_ring, pull_fills_the_channels_the_caller_has)
{
    for (double host : {48000.0, 44100.0})
    {
        SCOPED_TRACE(host);
        auto dec = pcm16(48000, host, 0.5, 3);
        for (int64_t at = 0; at < 9600; at += 960)
            write_ramp(*dec, 3, at, 960);
        // Fewer outputs than channels: only those are written (the converter
        // still gets all three).
        outputs_t one(1, 512);
        EXPECT_GT(dec->pull(one.ptrs.data(), 1, 512), 0u);
        // More outputs than channels: the extra ones are silence.
        outputs_t five(5, 512);
        // This second pull starts past the ramp's beginning, so channel 0 is well away from its
        // zero at frame 0 when sample 100 is checked below.
        const unsigned k = dec->pull(five.ptrs.data(), 5, 512);
        EXPECT_EQ(k, 512u);
        for (size_t c = 3; c < 5; ++c)
            for (float s : five.data[c])
                ASSERT_EQ(s, 0.0f);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NE(five.data[c][100], 0.0f);
    }
}

TEST(decoder_ring, resampled_pcm_keeps_a_sine_clean)
{
    const int channels = 2;
    auto dec = pcm16(48000, 44100, 1.0, channels);
    const double freq = 997.0;
    // One second of sound in 10 ms messages, pushed before any pull; the ring for a latency of 1 s
    // holds it without overflow.
    for (int64_t at = 0; at < 48000; at += 480)
    {
        const auto message =
            pcm16_message(channels, 480,
                          [&](int c, int i) {
                              // The peaks are 16000 and 32000, both within 16 bits, and differ so
                              // that swapped channels would fail the amplitude check.
                              return std::lround(16000.0 * (c + 1) *
                                                 std::sin(2 * M_PI * freq * static_cast<double>(at + i) / 48000.0));
                          });
        dec->decode_impl(message.data(), message.size());
    }
    std::vector<std::vector<float>> got(static_cast<size_t>(channels));
    outputs_t out(channels, 441);
    // Pulls until nothing comes; the last block may be short, so k frames are kept and the zero
    // padding is left out.
    while (unsigned k = dec->pull(out.ptrs.data(), channels, 441))
        for (size_t c = 0; c < got.size(); ++c)
            got[c].insert(got[c].end(), out.data[c].begin(), out.data[c].begin() + k);
    // All of it but what stays in the converter's filter (its delay, about 850 frames).
    EXPECT_LE(got[0].size(), 44100u);
    EXPECT_GE(got[0].size(), 44100u - 1200u);
    for (size_t c = 0; c < got.size(); ++c)
    {
        double amplitude = 0;
        // The fit skips the first 2000 frames, where the filter is still settling, and ends at
        // 32000, well before the shortest output accepted above.
        EXPECT_GE(sine_fit_snr_db(got[c].data() + 2000, 30000, freq, 44100, &amplitude), 60.0);
        EXPECT_NEAR(amplitude, 16000.0 * static_cast<double>(c + 1) / 32768.0, 0.01);
    }
}

// The converter warms up at construction and after a clear, and then gives
// what a fresh libsoxr converter gives.
TEST(decoder_resampler, warmed_up_output_matches_a_fresh_converter)
{
    // A fixed seed keeps runs repeatable, and noise makes a shift of even one sample visible,
    // which a slow signal could hide within the tolerance.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in(20000);
    for (float& s : in)
        s = noise(rng);
    for (auto rates : {std::pair<double, double>{48000, 44100}, {44100, 96000}})
    {
        SCOPED_TRACE(rates.second);
        decoder_resampler_t ours(rates.first, rates.second, 1);
        // Clearing right after construction puts the converter through both warm-ups, so leftovers
        // from either would show in the comparison.
        ours.clear();
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_t fresh = soxr_create(rates.first, rates.second, 1, nullptr, &io, nullptr, nullptr);
        std::vector<float> a(40000), b(40000);
        size_t in_a = 0, out_a = 0, in_b = 0, out_b = 0;
        while (out_a < 30000 && in_a < in.size())
        {
            const float* src = in.data() + in_a;
            float* dst = a.data() + out_a;
            size_t used = 0, done = 0;
            // Output is taken at most 333 frames at a time while the reference gets its input in
            // one call, so the result must not depend on how the calls are cut.
            ours.predictable_soxr_process(&src, in.size() - in_a, &dst, 333, used, done);
            in_a += used, out_a += done;
            // With no input used and no output made, another identical call would not get further,
            // and the loop would not end.
            if (!used && !done)
                break;
        }
        const float* src = in.data();
        float* dst = b.data();
        soxr_process(fresh, &src, in.size(), &in_b, &dst, b.size(), &out_b);
        soxr_delete(fresh);
        // Keeps the comparison below from passing on too little output. Going down to 44100, 20000
        // input frames give at most 18375.
        ASSERT_GT(out_a, 10000u);
        // A fresh libsoxr converter starts with a short transient of its own;
        // from then on the streams agree sample for sample, at the same delay.
        for (size_t i = 64; i < std::min(out_a, out_b); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
    }
}
