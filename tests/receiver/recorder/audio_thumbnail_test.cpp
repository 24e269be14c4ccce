#include "receiver/recorder/audio_thumbnail.h"

#include <gtest/gtest.h>

#include "tests/receiver/recorder/wav_test_util.h"

namespace
{
/// The thumbnail as the player drives it, with a counted draw.
struct thumbnail_t : audio_thumbnail_t
{
    int draws = 0;
    void draw_thumbnail() override { ++draws; }
    using audio_thumbnail_t::advance_current_bar;
    using audio_thumbnail_t::bars;
    using audio_thumbnail_t::begin;
    using audio_thumbnail_t::current_bar;
};

/// A WAV take of `frames` frames in a temporary file, opened as the player opens it; sample i
/// of channel ch is `value`(ch, i).
struct take_on_disk_t
{
    juce::TemporaryFile temp{".wav"};
    std::unique_ptr<take_file_t> take;

    take_on_disk_t(double rate, int channels, int frames, float (*value)(int ch, int i))
    {
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> w(
                wav.createWriterFor(temp.getFile().createOutputStream().release(), rate,
                                    juce::AudioChannelSet::canonicalChannelSet(channels), 24, {}, 0));
            juce::AudioBuffer<float> buf(channels, frames);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < frames; ++i)
                    buf.setSample(ch, i, value(ch, i));
            w->writeFromAudioSampleBuffer(buf, 0, frames);
        }
        std::string reason;
        take = take_file_t::open(temp.getFile().getFullPathName().toStdString(), reason);
    }
};

/// Bar b (2400 frames) of channel 0 reaches +b/200, of channel 1 down to -b/400.
float ramp(int ch, int i)
{
    const int bar = i / 2400;
    if (i % 2400 != 7)
        return 0.0f;
    return ch == 0 ? (float)bar / 200.0f : -(float)bar / 400.0f;
}
} // namespace

TEST(audio_thumbnail, bars_of_50_ms_in_slices_of_ten_and_the_first_picture_at_100_bars)
{
    take_on_disk_t file(48000, 2, 360000, ramp); // 7.5 s
    ASSERT_NE(file.take, nullptr);
    thumbnail_t t;
    t.begin(file.take.get());

    for (int slice = 1; slice <= 15; ++slice)
    {
        const int result = t.use_time_slice();
        EXPECT_EQ((int)t.bars.size(), 10 * slice);
        EXPECT_EQ(t.draws, slice < 10 ? 0 : 1) << slice;
        EXPECT_EQ(result, slice < 15 ? 0 : -1) << slice;
    }
    ASSERT_EQ(t.bars.size(), 150u);
    for (int b : {0, 1, 99, 149})
    {
        EXPECT_NEAR(t.bars[(size_t)b].max_level, b / 200.0f, 1e-6) << b;
        EXPECT_NEAR(t.bars[(size_t)b].min_level, -b / 400.0f, 1e-6) << b;
        EXPECT_EQ(t.bars[(size_t)b].time_ms, 50 * b);
    }
    // A short file draws once it is done.
    take_on_disk_t short_file(48000, 1, 4800 + 100, ramp);
    thumbnail_t s;
    s.begin(short_file.take.get());
    EXPECT_EQ(s.use_time_slice(), -1);
    EXPECT_EQ(s.bars.size(), 2u);
    EXPECT_EQ(s.draws, 1);
}

TEST(audio_thumbnail, view_around_the_play_position)
{
    thumbnail_t t;
    EXPECT_EQ(t.get_thumbnail_buffer(), nullptr);
    const struct
    {
        int bars, current;
        int first, count, view_current;
    } rows[] = {
        {150, 120, 20, 129, 99}, {150, 0, 0, 99, -1}, {150, 149, 49, 100, 99},
        {150, 100, 0, 149, 99},  {1, 0, 0, 0, -1},    {30, 10, 0, 29, 9},
    };
    for (const auto& row : rows)
    {
        t.bars.clear();
        for (int b = 0; b < row.bars; ++b)
            t.bars.push_back({0.5f, -0.5f, 50 * b});
        t.current_bar = row.current;
        const thumbnail_buffer_t* view = t.get_thumbnail_buffer();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ((int)view->bars.size(), row.count) << row.bars << " " << row.current;
        if (row.count > 0)
        {
            EXPECT_EQ(view->bars.front().time_ms, 50 * row.first);
        }
        EXPECT_EQ(view->current, row.view_current);
    }
}

TEST(audio_thumbnail, current_bar_moves_at_most_one_bar_per_block)
{
    thumbnail_t t;
    for (int b = 0; b < 5; ++b)
        t.bars.push_back({0, 0, 50 * b});
    EXPECT_TRUE(t.advance_current_bar(0.0)); // bar 0 starts at 0 ms
    EXPECT_EQ(t.current_bar, 1);
    EXPECT_FALSE(t.advance_current_bar(0.049));
    EXPECT_TRUE(t.advance_current_bar(10.0)); // far ahead: still one bar per block
    EXPECT_EQ(t.current_bar, 2);
    while (t.advance_current_bar(10.0))
    {
    }
    EXPECT_EQ(t.current_bar, 4); // never past the last bar
}
