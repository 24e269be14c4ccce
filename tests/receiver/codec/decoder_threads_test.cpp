// The ring's writer (a network thread decoding) and its reader (the audio thread pulling) at
// the same time, over many laps of the ring: messages as a relay paces them, and bursts larger
// than the whole ring while the reader keeps pulling. Every pull must deliver consecutive
// stream frames on every channel: a frame written over while the reader copied it shows as a
// step in the stream's ramp. Also built under ThreadSanitizer, which reports a write over a slot
// that is not ordered after the reader's copy of it.

#include "receiver/codec/decoder.h"

#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace decoder_test;

namespace
{
constexpr int c_channels = 2;
constexpr int c_wrap = 32768;

/// Stream frame i of channel c carries (i + 1000 x c) modulo 32768 as a 16-bit value.
int ramp(int c, int64_t i)
{
    return static_cast<int>((i + 1000 * c) % c_wrap);
}

int value_of(float sample)
{
    return static_cast<int>(std::lround(sample * 32768.0f));
}

struct case_t
{
    const char* what;
    int message_frames;
    int messages_per_burst; ///< written back to back, then the writer yields
    int bursts;
};

/// Pulls until `done`, then once more; returns the pulls whose frames were not consecutive.
int pull_and_check(decoder_t& dec, const std::atomic<bool>& done, uint64_t& pulls, uint64_t& frames)
{
    constexpr unsigned block = 256;
    outputs_t out(c_channels, block);
    int broken = 0;
    for (bool last = false; !last;)
    {
        last = done.load();
        const unsigned got = dec.pull(out.ptrs.data(), c_channels, block);
        ++pulls;
        frames += got;
        bool consecutive = true;
        for (unsigned k = 0; k < got; ++k)
        {
            const int v0 = value_of(out.data[0][k]);
            consecutive = consecutive && value_of(out.data[1][k]) == (v0 + 1000) % c_wrap;
            if (k > 0)
                consecutive = consecutive && (v0 - value_of(out.data[0][k - 1]) + c_wrap) % c_wrap == 1;
        }
        broken += consecutive ? 0 : 1;
    }
    return broken;
}
} // namespace

TEST(decoder_threads, writer_and_reader_at_once_never_meet_in_a_slot)
{
    // 0.1 s at 48 kHz: a ring of 16384 frames, a latency of 4800.
    const case_t cases[] = {
        {"messages lapping the ring", 480, 1, 1400},
        {"bursts larger than the ring", 4096, 6, 60},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto dec = decoder_create(make_format(c_raw, 48000, c_channels, 16), 48000, 0.1);
        ASSERT_TRUE(dec);
        ASSERT_EQ(dec->capacity, 16384u);
        std::atomic<bool> done{false};
        std::thread writer(
            [&]
            {
                int64_t at = 0;
                for (int b = 0; b < c.bursts; ++b)
                {
                    for (int m = 0; m < c.messages_per_burst; ++m, at += c.message_frames)
                    {
                        const auto message = pcm16_message(c_channels, c.message_frames,
                                                           [&](int ch, int i) { return ramp(ch, at + i); });
                        dec->decode_impl(message.data(), message.size());
                    }
                    std::this_thread::yield();
                }
                done.store(true);
            });
        uint64_t pulls = 0, frames = 0;
        const int broken = pull_and_check(*dec, done, pulls, frames);
        writer.join();
        EXPECT_EQ(broken, 0) << "of " << pulls << " pulls";
        const uint64_t written = uint64_t(c.message_frames) * uint64_t(c.messages_per_burst) * uint64_t(c.bursts);
        EXPECT_GT(written, 10u * dec->capacity);
        EXPECT_GT(frames, 0u);
    }
}
