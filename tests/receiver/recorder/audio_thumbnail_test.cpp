#include "receiver/recorder/audio_thumbnail.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/tr_temp_home.h"

namespace
{
/// The thumbnail as the player drives it, with a counted draw that keeps each picture.
struct thumbnail_t : audio_thumbnail_t
{
    int draws = 0;
    std::vector<thumbnail_buffer_t> pictures;
    void draw_thumbnail() override
    {
        ++draws;
        if (const thumbnail_buffer_t* view = get_thumbnail_buffer())
            pictures.push_back(*view);
    }
    /// The player's thread catching up: slices until there is nothing more to do now.
    void slice_until_idle()
    {
        for (int i = 0; i < 100000 && use_time_slice() == 0; ++i)
        {
        }
    }
    /// Runs once inside the next read of the file, as a thread that stops or plays would.
    std::function<void()> during_read;
    int read_take(int64_t first, int count, float* const* out) override
    {
        const int got = audio_thumbnail_t::read_take(first, count, out);
        if (auto action = std::exchange(during_read, nullptr))
            action();
        return got;
    }
    using audio_thumbnail_t::advance_current_bar;
    using audio_thumbnail_t::begin;
    using audio_thumbnail_t::current_bar;
    using audio_thumbnail_t::lead_ahead;
    using audio_thumbnail_t::reset_current_bar;
    using audio_thumbnail_t::set_width;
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

/// Each bar of its own height: bar b of channel 0 peaks at (37 b mod 200) / 200, channel 1 dips
/// to -(53 b mod 400) / 400.
float varied(int ch, int i)
{
    const int bar = i / 2400;
    if (i % 2400 != 11)
        return 0.0f;
    return ch == 0 ? (float)(37 * bar % 200) / 200.0f : -(float)(53 * bar % 400) / 400.0f;
}

/// What the window shows with the current bar at `current` (one past the bar playing) in a take
/// of `total` bars: bars from 100 before it up to 99 after it, never the take's last, and the
/// place of the bar playing among them (-1: before the first shown).
void expect_view(const thumbnail_buffer_t& view, int current, int total)
{
    const int first = std::max(0, current - 100);
    const int end = std::min(current + 99, total - 1);
    ASSERT_EQ((int)view.bars.size(), std::max(0, end - first)) << current;
    EXPECT_EQ(view.current, current - first - 1) << current;
    for (size_t i = 0; i < view.bars.size(); ++i)
    {
        const int bar = first + (int)i;
        const thumb_bar_t& b = view.bars[i];
        ASSERT_EQ(b.time_ms, 50 * bar) << current;
        ASSERT_NEAR(b.max_level, (float)(37 * bar % 200) / 200.0f, 1e-6) << current << " " << bar;
        ASSERT_NEAR(b.min_level, -(float)(53 * bar % 400) / 400.0f, 1e-6) << current << " " << bar;
    }
}
} // namespace

// The pictures build up as the bars are made: an empty one when the take is begun, then one
// after each slice that made bars, each showing the bars made so far from the play position.
TEST(audio_thumbnail, bars_of_50_ms_drawn_as_they_are_made)
{
    take_on_disk_t file(48000, 2, 360000, ramp); // 7.5 s
    ASSERT_NE(file.take, nullptr);
    thumbnail_t t;
    t.begin(file.take.get());
    EXPECT_EQ(t.draws, 1);
    EXPECT_TRUE(t.pictures.empty()); // no bars yet

    // Not playing: the bars of the view's right half (72 in the first slice of 1 MiB), then
    // nothing more to do.
    t.slice_until_idle();
    EXPECT_EQ(t.work_counts().bars_computed, 100);
    EXPECT_EQ(t.use_time_slice(), -1);
    ASSERT_EQ(t.pictures.size(), 2u);
    EXPECT_EQ(t.draws, 3);
    EXPECT_EQ(t.pictures[0].bars.size(), 71u);
    for (const thumbnail_buffer_t& picture : t.pictures)
    {
        EXPECT_EQ(picture.current, -1);
        for (size_t b = 0; b < picture.bars.size(); ++b)
        {
            EXPECT_NEAR(picture.bars[b].max_level, (float)b / 200.0f, 1e-6) << b;
            EXPECT_NEAR(picture.bars[b].min_level, -(float)b / 400.0f, 1e-6) << b;
            EXPECT_EQ(picture.bars[b].time_ms, 50 * (int64_t)b);
        }
    }
    EXPECT_EQ(t.pictures[1].bars.size(), 99u);

    // A short file draws once it is done.
    take_on_disk_t short_file(48000, 1, 4800 + 100, ramp);
    thumbnail_t s;
    s.begin(short_file.take.get());
    EXPECT_EQ(s.use_time_slice(), -1);
    EXPECT_EQ(s.work_counts().bars_computed, 2);
    ASSERT_EQ(s.pictures.size(), 1u);
    EXPECT_EQ(s.pictures[0].bars.size(), 1u);

    // None, or a take without a whole bar: an empty picture, and nothing to do.
    take_on_disk_t one_frame(48000, 2, 1, ramp);
    ASSERT_NE(one_frame.take, nullptr);
    for (const take_file_t* take : {(const take_file_t*)one_frame.take.get(), (const take_file_t*)nullptr})
    {
        thumbnail_t e;
        e.begin(take);
        EXPECT_EQ(e.use_time_slice(), -1);
        EXPECT_EQ(e.draws, 1);
        EXPECT_TRUE(e.pictures.empty());
    }
}

// Work comes in slices of at most c_slice_bytes of the file: a bar of 64 channels of float at
// 768 kHz (9.8 MB) spans about ten of them.
TEST(audio_thumbnail, a_slice_reads_a_bounded_part_of_a_bar)
{
    tr_temp_home_t home;
    const juce::File wide = recordings_folder().getChildFile("wide.wav");
    ASSERT_TRUE(write_sparse_wav(wide, 64, 768000, 32, true, 4 * 38400));
    std::string reason;
    const auto take = take_file_t::open(wide.getFullPathName().toStdString(), reason);
    ASSERT_NE(take, nullptr) << reason;
    thumbnail_t t;
    t.begin(take.get());
    int slices = 0;
    int64_t read = 0;
    for (int result = 0; result == 0 && slices < 1000; ++slices)
    {
        result = t.use_time_slice();
        const int64_t now = t.work_counts().bytes_read;
        EXPECT_LE(now - read, audio_thumbnail_t::c_slice_bytes) << slices;
        read = now;
    }
    EXPECT_EQ(read, 4 * 38400 * 64 * 4);
    EXPECT_EQ(t.work_counts().bars_computed, 4);
    EXPECT_GE(slices, (int)(read / audio_thumbnail_t::c_slice_bytes));
    // A picture as each bar is done, not once the view's half is: the first bar shows as soon
    // as the one after it is made.
    ASSERT_EQ(t.pictures.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(t.pictures[i].bars.size(), i);
}

// The view's edges: at the take's start and end, and takes shorter than the view.
TEST(audio_thumbnail, view_around_the_play_position)
{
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
        SCOPED_TRACE(row.bars);
        SCOPED_TRACE(row.current);
        take_on_disk_t file(48000, 1, row.bars * 2400, ramp);
        thumbnail_t t;
        EXPECT_EQ(t.get_thumbnail_buffer(), nullptr);
        t.begin(file.take.get());
        t.lead_ahead = true;
        t.slice_until_idle();
        while (t.current_bar < row.current && t.advance_current_bar(1e6))
            t.slice_until_idle();
        ASSERT_EQ(t.current_bar, row.current);
        const thumbnail_buffer_t* view = t.get_thumbnail_buffer();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ((int)view->bars.size(), row.count);
        if (row.count > 0)
        {
            EXPECT_EQ(view->bars.front().time_ms, 50 * row.first);
        }
        EXPECT_EQ(view->current, row.view_current);
    }
}

// One bar per block, and only onto bars already made: the play position may run ahead of the
// waveform (a slow disk), never the view.
TEST(audio_thumbnail, current_bar_moves_at_most_one_bar_per_block)
{
    take_on_disk_t file(48000, 1, 400 * 2400, ramp);
    thumbnail_t t;
    t.begin(file.take.get());
    t.slice_until_idle();
    EXPECT_TRUE(t.advance_current_bar(0.0)); // bar 0 starts at 0 ms
    EXPECT_EQ(t.current_bar, 1);
    EXPECT_FALSE(t.advance_current_bar(0.049));
    EXPECT_TRUE(t.advance_current_bar(10.0)); // far ahead: still one bar per block
    EXPECT_EQ(t.current_bar, 2);
    while (t.advance_current_bar(100.0))
    {
    }
    EXPECT_EQ(t.current_bar, 99); // the last bar made so far
    t.lead_ahead = true;
    t.slice_until_idle();
    while (t.advance_current_bar(100.0))
        t.slice_until_idle();
    EXPECT_EQ(t.current_bar, 399); // never past the take's last bar
}

// The window's pictures of a 30 s take, bar for bar: the first one before any play, then one
// for each move of the play position, one bar per block at most, and back to the start when
// a play starts again. The player's thread keeps up between blocks here.
TEST(audio_thumbnail, the_window_sees_the_bars_around_the_play_position_bar_for_bar)
{
    constexpr int c_total = 600;
    take_on_disk_t file(48000, 2, c_total * 2400 + 1000, varied);
    ASSERT_NE(file.take, nullptr);
    thumbnail_t t;
    t.begin(file.take.get());
    t.slice_until_idle();
    ASSERT_FALSE(t.pictures.empty());
    expect_view(t.pictures.back(), 0, c_total);

    for (int play = 0; play < 2; ++play)
    {
        SCOPED_TRACE(play);
        t.lead_ahead = true; // as the player's thread sets it while a take plays
        t.reset_current_bar();
        t.pictures.clear();
        int current = 0;
        const int blocks = play == 0 ? 3000 : 200; // the second play is stopped early
        for (int block = 1; block <= blocks; ++block)
        {
            const double seconds = block * 512 / 48000.0;
            // A block moves the current bar; the player's thread then makes bars and draws.
            const bool moved = t.advance_current_bar(seconds);
            // The bar at the play position has begun, and is not the take's last.
            EXPECT_EQ(moved, current * 50 <= seconds * 1000.0 && current < c_total - 1) << block;
            t.slice_until_idle();
            if (moved)
            {
                ++current;
                t.draw_thumbnail();
                expect_view(t.pictures.back(), current, c_total);
                if (HasFatalFailure())
                    return;
            }
        }
        EXPECT_EQ(current, play == 0 ? c_total - 1 : 200 * 512 / 2400 + 1);
    }
}

// A take cut while loaded (a copy cut short, a file emptied) gets bars only for the whole bars
// the file still holds; its first picture comes once those are done, and the play position
// stops at its last bar.
TEST(audio_thumbnail, a_take_cut_while_loaded_gets_bars_only_for_what_it_still_holds)
{
    for (const int bars_held : {60, -1}) // -1: cut to 0 bytes
    {
        SCOPED_TRACE(bars_held);
        take_on_disk_t file(48000, 2, 400 * 2400, varied);
        ASSERT_NE(file.take, nullptr);
        thumbnail_t t;
        t.begin(file.take.get());
        const int64_t cut = bars_held < 0 ? 0 : file.take->format().data_offset + int64_t(bars_held) * 2400 * 6 + 100;
        ASSERT_EQ(::truncate(file.temp.getFile().getFullPathName().toRawUTF8(), (off_t)cut), 0);
        t.slice_until_idle();
        EXPECT_EQ(t.draws, bars_held > 0 ? 2 : 1); // the empty one, then the bars
        t.reset_current_bar();
        for (int block = 0; block < 1000; ++block)
        {
            t.advance_current_bar(1e6);
            t.slice_until_idle();
        }
        EXPECT_EQ(t.work_counts().bars_computed, std::max(bars_held, 0));
        if (bars_held > 0)
        {
            ASSERT_EQ(t.pictures.size(), 1u);
            expect_view(t.pictures[0], 0, bars_held);
            EXPECT_EQ(t.current_bar, bars_held - 1);
        }
        else
            EXPECT_TRUE(t.pictures.empty());
    }
}

// A stop, or a stop and a play start, lands while a slice reads the file, wherever the view
// stands: once that slice is done the view is back at the take's start, and from there it
// follows the play position again, bar for bar.
TEST(audio_thumbnail, a_move_to_the_start_during_a_slice_puts_the_view_at_the_start)
{
    constexpr int c_total = 600;
    take_on_disk_t file(48000, 2, c_total * 2400, varied);
    ASSERT_NE(file.take, nullptr);
    const struct
    {
        int current; ///< where the view stands when the slice starts
        bool play;   ///< a play start follows the stop within the read
    } rows[] = {{101, false}, {101, true}, {300, false}, {300, true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.current);
        SCOPED_TRACE(row.play);
        thumbnail_t t;
        t.begin(file.take.get());
        t.lead_ahead = true;
        t.slice_until_idle();
        // The play position moves on; the last move leaves a bar for the next slice to make
        // at the ring's end (at 101 the ring still starts at the take's first bar).
        while (t.current_bar < row.current)
        {
            ASSERT_TRUE(t.advance_current_bar(1e6));
            if (t.current_bar < row.current)
                t.slice_until_idle();
        }
        t.during_read = [&]
        {
            t.reset_current_bar();
            if (row.play)
                t.reset_current_bar();
        };
        t.use_time_slice();
        ASSERT_FALSE(t.during_read) << "the slice read nothing";
        const thumbnail_buffer_t* view = t.get_thumbnail_buffer();
        ASSERT_NE(view, nullptr);
        expect_view(*view, 0, c_total);
        if (!row.play)
        {
            t.lead_ahead = false;
            t.slice_until_idle();
            expect_view(*t.get_thumbnail_buffer(), 0, c_total);
            t.reset_current_bar(); // the next play start
            t.lead_ahead = true;
        }
        for (int current = 1; current <= 150; ++current)
        {
            t.slice_until_idle();
            ASSERT_TRUE(t.advance_current_bar(1e6)) << current;
            expect_view(*t.get_thumbnail_buffer(), current, c_total);
            if (HasFatalFailure())
                return;
        }
    }
}

// The view is as wide as the window asks: a width that cannot show a bar either side of the
// play position, or one no screen has, is held to c_min_width or c_max_width. What a loaded
// take reads and holds follows the width, not the take.
TEST(audio_thumbnail, the_view_is_as_wide_as_asked_within_bounds)
{
    tr_temp_home_t home;
    const juce::File hour = recordings_folder().getChildFile("hour.wav");
    ASSERT_TRUE(write_sparse_wav(hour, 2, 48000, 24, false, int64_t(48000) * 3600));
    std::string reason;
    const auto take = take_file_t::open(hour.getFullPathName().toStdString(), reason);
    ASSERT_NE(take, nullptr) << reason;
    const struct
    {
        int asked, width;
    } rows[] = {{INT_MIN, 4}, {0, 4}, {5, 5}, {289, 289}, {4096, 4096}, {INT_MAX, 4096}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.asked);
        thumbnail_t t;
        t.set_width(row.asked);
        t.begin(take.get());
        t.slice_until_idle();
        const int half = row.width / 2;
        ASSERT_FALSE(t.pictures.empty());
        EXPECT_EQ((int)t.pictures.back().bars.size(), half - 1);
        EXPECT_EQ(t.pictures.back().current, -1);
        const thumbnail_work_t work = t.work_counts();
        EXPECT_EQ(work.bars_computed, half);
        EXPECT_EQ(work.bytes_read, int64_t(half) * 2400 * 6);
        EXPECT_LE(work.bytes_held, 400 << 10);
    }
}

// A new width while a take plays keeps the play position; the view is made again around it,
// and follows it at its new width.
TEST(audio_thumbnail, a_new_width_keeps_the_play_position)
{
    constexpr int c_total = 600;
    take_on_disk_t file(48000, 2, c_total * 2400, varied);
    ASSERT_NE(file.take, nullptr);
    thumbnail_t t;
    t.begin(file.take.get());
    t.lead_ahead = true;
    t.slice_until_idle();
    while (t.current_bar < 300 && t.advance_current_bar(1e6))
        t.slice_until_idle();
    ASSERT_EQ(t.current_bar, 300);
    t.set_width(289);
    EXPECT_EQ(t.current_bar, 300);
    for (int current = 300; current < 320; ++current)
    {
        t.slice_until_idle();
        const thumbnail_buffer_t* view = t.get_thumbnail_buffer();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->bars.size(), 287u) << current;
        EXPECT_EQ(view->current, 143);
        for (size_t i = 0; i < view->bars.size(); ++i)
        {
            const int bar = current - 144 + (int)i;
            ASSERT_EQ(view->bars[i].time_ms, 50 * bar) << current;
            ASSERT_NEAR(view->bars[i].max_level, (float)(37 * bar % 200) / 200.0f, 1e-6) << bar;
        }
        ASSERT_TRUE(t.advance_current_bar(1e6));
    }
}
