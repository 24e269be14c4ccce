// The encoders run on the audio thread: after construction, encode_samples
// allocates nothing for blocks up to the size they were built for.

#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_pcm.h"

#include "tests/support/alloc_counter.h"
#include "tests/transmitter/codec/encoder_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using encoder_test::make_format;
using encoder_test::planar_signal_t;

namespace
{
bool is_libav(const std::string& object)
{
    // A substring match accepts the library whatever directory or version suffix surrounds its
    // name.
    return object.find("libavutil") != std::string::npos || object.find("libavcodec") != std::string::npos;
}

std::string join(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}

// Encodes and "sends" a run of blocks (sizes cycled, all within max_block)
// while counting this thread's allocations.
std::vector<std::string> allocations_while_encoding(encoder& enc, int channels, double rate,
                                                    const std::vector<int>& blocks, int rounds)
{
    // Built before counting starts, so the signal's own vectors are not counted. Each round reads
    // from frame 0 again, so no block may exceed 4096 frames.
    planar_signal_t sig(channels, 4096, rate, 440);
    alloc_counter::start();
    for (int r = 0; r < rounds; ++r)
    {
        // The list must not be empty, as its size is the divisor. With six sizes, round 7 takes
        // index 1.
        const int n = blocks[static_cast<size_t>(r) % blocks.size()];
        enc.encode_samples(sig.ptrs.data(), n);
        // Output is drained after each block, so unsent packets cannot pile up and add allocations
        // of their own. A block that completes no packet skips this.
        if (enc.has_data_to_send())
        {
            enc.data_lock();
            enc.data_was_sent();
        }
    }
    return alloc_counter::stop();
}
} // namespace

bool is_libsoxr(const std::string& object)
{
    return object.find("libsoxr") != std::string::npos;
}

// The list is taken by value, so the caller's copy stays whole for the failure message.
std::vector<std::string> without(std::vector<std::string> callers, bool (*library)(const std::string&))
{
    callers.erase(std::remove_if(callers.begin(), callers.end(), library), callers.end());
    return callers;
}

// Covers the full prepared size, a single frame and an empty block. One pass is 1934 frames, and
// 300 rounds make 50 passes.
const std::vector<int> c_block_pattern = {1024, 512, 1, 0, 333, 64};

TEST(encoder_alloc, pcm_and_opus_allocate_nothing_per_block)
{
    struct case_t
    {
        int32_t codec;
        int32_t bit_depth;
        double rate;
        int32_t channels;
    };
    const case_t cases[] = {
        {0, 16, 48000, 2},
        {0, 24, 44100, 8},
        {3, 0, 48000, 2},
        {3, 0, 48000, 8},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << "/" << c.bit_depth << " " << c.rate << " Hz "
                                        << c.channels << " ch");
        auto enc = encoder_create(make_format(c.codec, c.rate, c.channels, 128000, c.bit_depth), 1024);
        ASSERT_TRUE(enc);
        const auto callers = allocations_while_encoding(*enc, c.channels, c.rate, c_block_pattern, 300);
        EXPECT_TRUE(callers.empty()) << callers.size() << " allocations from:\n" << join(callers);
    }
}

TEST(encoder_alloc, resampled_opus_allocates_only_while_libsoxr_settles)
{
    // Neither rate is the 48000 Hz that Opus output carries, so both go through the resampler.
    for (double rate : {44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        auto enc = encoder_create(make_format(3, rate, 8, 128000), 1024);
        const auto first = allocations_while_encoding(*enc, 8, rate, c_block_pattern, 300);
        EXPECT_TRUE(without(first, is_libsoxr).empty()) << join(first);
        // Same encoder, second run: nothing is filtered out here, so libsoxr must be quiet by now
        // too.
        const auto later = allocations_while_encoding(*enc, 8, rate, c_block_pattern, 300);
        EXPECT_TRUE(later.empty()) << join(later);
    }
}

TEST(encoder_alloc, aac_allocates_only_inside_its_libraries)
{
    for (double rate : {48000.0, 96000.0})
    {
        for (int channels : {2, 8})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz " << channels << " ch");
            auto enc = encoder_create(make_format(2, rate, channels, 128000), 1024);
            ASSERT_TRUE(enc);
            allocations_while_encoding(*enc, channels, rate, c_block_pattern, 300); // libsoxr settles
            const auto callers = allocations_while_encoding(*enc, channels, rate, c_block_pattern, 300);
            const auto ours = without(callers, is_libav);
            EXPECT_TRUE(ours.empty()) << ours.size() << " allocations from:\n" << join(ours);

            // libavcodec's send/receive API: a few reference blocks per codec
            // frame, never a growing number.
            const int instances = channels < 3 ? 1 : channels - 1;
            // The sum repeats c_block_pattern and 50 is 300 rounds over 6 sizes, so change them
            // together. This gives 96700 frames at 48000 Hz and 48350 at 96000 Hz.
            const double frames = (1024 + 512 + 1 + 0 + 333 + 64) * 50.0 * 48000.0 / rate;
            // The extra frame allows for input left over from the warm-up run. Stereo at 48000 Hz
            // gives 96700 / 1024 + 1, about 95.4; 8 channels multiply that by 7.
            const double codec_frames = (frames / 1024 + 1) * instances;
            // Checks the unfiltered list, library allocations included: at most about 572 for
            // stereo at 48000 Hz.
            EXPECT_LE(static_cast<double>(callers.size()), 6.0 * codec_frames);
        }
    }
}

TEST(encoder_alloc, only_a_larger_block_than_prepared_grows_the_buffers)
{
    encoder_pcm16 enc(make_format(0, 48000, 2, 0, 16), 256);
    // 512 frames exceed the 256 prepared, so this single block has to allocate.
    EXPECT_FALSE(allocations_while_encoding(enc, 2, 48000, {512}, 1).empty());
    // Relies on the call above having already grown this encoder's buffers to 512 frames; smaller
    // blocks then reuse them.
    EXPECT_TRUE(allocations_while_encoding(enc, 2, 48000, {512, 256, 100}, 30).empty());
}
