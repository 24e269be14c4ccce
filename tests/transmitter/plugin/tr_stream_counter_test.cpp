#include "transmitter/plugin/tr_stream_counter.h"
#include "transmitter/plugin/tr_time_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

constexpr int bs = 512;
constexpr double rate = 48000.0;

// A host transport at 120 bpm: one beat is 24000 samples.
double ppq_of(int64_t samples)
{
    return double(samples) / 24000.0;
}

tr_stream_counter_t::loop_info_t no_loop(int64_t samples)
{
    tr_stream_counter_t::loop_info_t l;
    l.ppq_position = ppq_of(samples);
    return l;
}

TEST(tr_stream_counter, start_play_jump_and_stop)
{
    tr_stream_counter_t::ms_last_smp_counter = 0;
    tr_stream_counter_t c;
    c.prepare(bs);

    // Stopped from the start: continues from the process-wide counter.
    auto s = c.advance(false, 0, bs, rate, no_loop(0));
    EXPECT_EQ(s.counter, 0);
    EXPECT_FALSE(s.reset);
    s = c.advance(false, 0, bs, rate, no_loop(0));
    EXPECT_EQ(s.counter, bs);

    // Transport starts at 48000: reset to the host position.
    s = c.advance(true, 48000, bs, rate, no_loop(48000));
    EXPECT_TRUE(s.reset);
    EXPECT_EQ(s.counter, 48000);
    s = c.advance(true, 48000 + bs, bs, rate, no_loop(48000 + bs));
    EXPECT_FALSE(s.reset);
    EXPECT_EQ(s.counter, 48000 + bs);

    // The user moves the play position: reset.
    s = c.advance(true, 96000, bs, rate, no_loop(96000));
    EXPECT_TRUE(s.reset);
    EXPECT_EQ(s.counter, 96000);

    // Stop: reset at the host position, published to the other stopped instances.
    s = c.advance(false, 96000 + bs, bs, rate, no_loop(0));
    EXPECT_TRUE(s.reset);
    EXPECT_EQ(s.counter, 96000 + bs);
    EXPECT_EQ(tr_stream_counter_t::ms_last_smp_counter.load(), 96000 + bs);
    s = c.advance(false, 96000 + bs, bs, rate, no_loop(0));
    EXPECT_EQ(s.counter, 96000 + 2 * bs);

    // A second instance that starts stopped continues from there.
    tr_stream_counter_t other;
    other.prepare(bs);
    EXPECT_EQ(other.advance(false, 0, bs, rate, no_loop(0)).counter, 96000 + 2 * bs);
}

TEST(tr_stream_counter, loop_wraps_keep_the_counter_running)
{
    // Loop over beats 0..2 (48000 samples, a multiple of the block size at 120 bpm).
    tr_stream_counter_t c;
    c.prepare(bs);
    const int64_t loop_len = 48000 - 48000 % bs; // end on a block boundary
    const double loop_end_ppq = ppq_of(loop_len);

    int64_t pos = 0;
    int64_t previous = -1;
    int resets = 0;
    for (int block = 0; block < 3 * int(loop_len / bs) + 5; ++block)
    {
        tr_stream_counter_t::loop_info_t l;
        l.looping = true;
        l.loop_start_ppq = 0.0;
        l.loop_end_ppq = loop_end_ppq;
        l.ppq_position = ppq_of(pos);
        const auto s = c.advance(true, pos, bs, rate, l);
        if (block > 0)
        {
            EXPECT_EQ(s.counter, previous + bs) << "block " << block;
            resets += s.reset ? 1 : 0;
        }
        previous = s.counter;
        pos += bs;
        if (pos >= loop_len)
            pos -= loop_len;
    }
    EXPECT_EQ(resets, 0);
}

TEST(tr_stream_counter, zero_tempo_is_not_a_loop)
{
    tr_stream_counter_t c;
    c.prepare(bs);
    tr_stream_counter_t::loop_info_t l;
    l.looping = true;
    l.bpm = 0.0;
    l.loop_end_ppq = 1.0;
    c.advance(true, 0, bs, rate, l);
    EXPECT_EQ(c.loop_offset(), 0);
    EXPECT_EQ(c.advance(true, bs, bs, rate, l).counter, bs);
}

TEST(tr_time_text, formats)
{
    struct row_t
    {
        double seconds;
        std::optional<shared::timecode_frame_rate_t> rate;
        const char* text;
    };
    const std::vector<row_t> rows = {
        {3725.4, std::nullopt, "01:02:05"},
        {0.0, std::nullopt, "00:00:00"},
        {59.99, std::nullopt, "00:00:59"},
        {3725.5, shared::timecode_frame_rate_t{25.0, false, false}, "01:02:05:13"},
        {1.25, shared::timecode_frame_rate_t{1000.0, false, false}, "00:00:01.250"},
        // A count-in, before the project's start: neither form has a sign.
        {-1.5, std::nullopt, "00:00:00"},
        {-1.5, shared::timecode_frame_rate_t{25.0, false, false}, "00:00:00:00"},
    };
    for (const auto& r : rows)
    {
        char buf[32];
        const auto n = tr_time_text(r.seconds, r.rate, buf, sizeof buf);
        EXPECT_STREQ(buf, r.text) << r.seconds;
        EXPECT_EQ(n, std::strlen(r.text));
    }

    char tiny[4];
    EXPECT_EQ(tr_time_text(3725.4, std::nullopt, tiny, sizeof tiny), 3u);
    EXPECT_STREQ(tiny, "01:");
}

} // namespace
