// The waveform view drawn into an image: where the live history, the thumbnail, the play-head
// and the hint land, what it takes from the meter state, and which takes it hands to the host.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/editor/waveform_view.h"
#include "receiver/recorder/record_file.h"
#include "tests/support/tr_temp_home.h"

namespace
{
const juce::Colour c_idle{0xff00ff00};
const juce::Colour c_recorded{0xffff0000};
const juce::Colour c_playing{0xffffff00};
const juce::Colour c_hint{0xff8656ef};
const juce::Colour c_playhead{0xff0000ff};

class test_view_t : public wave_form_t
{
public:
    std::vector<juce::StringArray> external_drags;

protected:
    void perform_external_drag(const juce::StringArray& files) override { external_drags.push_back(files); }
};

struct waveform_fixture : ::testing::Test
{
    mtr::meter_info_t meter;
    test_view_t view;
    juce::String take;

    void SetUp() override
    {
        view.edge_colour = juce::Colours::transparentBlack;
        view.recorded_colour = c_recorded;
        view.playing_colour = c_playing;
        view.idle_colour = c_idle;
        view.hint_colour = c_hint;
        view.playhead_colour = c_playhead;
        view.hint_font = juce::Font(14.0f);
        view.meter_source = &meter;
        view.name_provider = [this] { return take; };
        view.setSize(287, 30);
        view.enable_optimized_drawing(true);
        view.clear_gui();
    }

    /// One paint with the meter's extremes set first (each paint adds one live column).
    juce::Image paint_once(float top = 1.0f, float bottom = -1.0f)
    {
        {
            std::lock_guard<std::mutex> lock(meter.mutex);
            meter.overall_max = top;
            meter.overall_min = bottom;
        }
        juce::Image image(juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
        juce::Graphics g(image);
        view.paint(g);
        return image;
    }

    static bool is(juce::Colour seen, juce::Colour expected) { return seen == expected; }

    /// The pixel in the middle row of column x (always inside a full-height column).
    static juce::Colour mid(const juce::Image& image, int x) { return image.getPixelAt(x, image.getHeight() / 2); }
};

TEST_F(waveform_fixture, LiveHistoryFillsTheLeftHalfUpToThePlayHeadNewestInTheMiddle)
{
    view.connected = true;
    ASSERT_EQ(view.column_count, 287);

    juce::Image image;
    for (int i = 0; i < 300; ++i)
    {
        view.recording = i >= 290; // the last ten columns are recorded
        image = paint_once();
    }
    EXPECT_EQ(view.history.size(), 287u);

    // 144 columns: x = 143 (newest, under the play-head) down to x = 0; nothing right of it.
    EXPECT_TRUE(is(mid(image, 0), c_idle));
    EXPECT_TRUE(is(mid(image, 133), c_idle));
    for (int x : {134, 138, 142})
        EXPECT_TRUE(is(mid(image, x), c_recorded)) << x;
    EXPECT_EQ(mid(image, 144).getAlpha(), 0);
    EXPECT_EQ(mid(image, 250).getAlpha(), 0);

    // The play-head: one pixel wide at x = 143, the whole height, blended over the column.
    const auto head = image.getPixelAt(143, 0);
    EXPECT_GT(head.getBlue(), 0x80);
    EXPECT_EQ(image.getPixelAt(142, 0).getAlpha(), 0);
}

TEST_F(waveform_fixture, PaintTakesTheMeterExtremesOnceAndDrawsBadLevelsAsSilence)
{
    view.connected = true;
    paint_once(0.5f, -0.25f);
    ASSERT_FALSE(view.history.empty());
    EXPECT_FLOAT_EQ(view.history.back().top, 0.5f);
    EXPECT_FLOAT_EQ(view.history.back().bottom, -0.25f);
    EXPECT_EQ(meter.overall_max, 0.0f);
    EXPECT_EQ(meter.overall_min, 0.0f);

    // Beyond full scale is clipped; values that are no numbers draw nothing and break nothing.
    paint_once(7.0f, -9.0f);
    EXPECT_FLOAT_EQ(view.history.back().top, 1.0f);
    EXPECT_FLOAT_EQ(view.history.back().bottom, -1.0f);
    const auto image = paint_once(std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(view.history.back().top, 0.0f);
    EXPECT_EQ(view.history.back().bottom, 0.0f);
    EXPECT_EQ(mid(image, 142).getAlpha(), 255); // the clipped full column before it
}

// Connected, the view stops repainting once every column in view and the meter state are
// silent (a silent column draws nothing, so the picture stands still), tells its owner, and
// scrolls on when woken.
TEST_F(waveform_fixture, ASilentConnectedViewRestsUntilWoken)
{
    view.connected = true;
    int stills = 0;
    view.on_still = [&] { ++stills; };
    view.startTimer(50);
    paint_once(0.5f, -0.5f);
    EXPECT_TRUE(view.isTimerRunning());
    int silent_paints = 0;
    while (view.isTimerRunning() && silent_paints < 1000)
    {
        paint_once(0.0f, 0.0f);
        ++silent_paints;
    }
    EXPECT_FALSE(view.isTimerRunning());
    EXPECT_GT(silent_paints, view.column_count / 2) << "rested while the column with signal was in view";
    EXPECT_EQ(stills, 1);

    view.wake();
    EXPECT_TRUE(view.isTimerRunning());
    view.stopTimer();
}

TEST_F(waveform_fixture, ThumbnailPutsThePlayPositionUnderThePlayHead)
{
    take = "take.wav";
    view.playing = true;
    // Only three bars have a level: 5 before the play position, the play position, 3 after it.
    thumbnail_buffer_t buffer;
    buffer.bars.resize(40);
    buffer.current = 20;
    for (int i : {15, 20, 23})
        buffer.bars[size_t(i)] = {1.0f, -1.0f, 0};
    view.set_thumbnail(buffer);

    const auto image = paint_once();
    EXPECT_TRUE(is(mid(image, 138), c_playing));
    EXPECT_TRUE(is(mid(image, 146), c_playing));
    EXPECT_EQ(mid(image, 137).getAlpha(), 0);
    EXPECT_EQ(mid(image, 139).getAlpha(), 0);
    EXPECT_EQ(mid(image, 145).getAlpha(), 0);
    EXPECT_GT(mid(image, 143).getBlue(), 0x80); // bar 20 under the play-head

    view.playing = false;
    EXPECT_TRUE(is(mid(paint_once(), 138), c_idle));
}

TEST_F(waveform_fixture, WithoutATakeItShowsTheHintAndNoPlayHead)
{
    const auto image = paint_once();
    int hint_pixels = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            hint_pixels += image.getPixelAt(x, y).getAlpha() > 0x80 && image.getPixelAt(x, y).getBlue() > 0xc0 &&
                                   image.getPixelAt(x, y).getRed() > 0x60 && image.getPixelAt(x, y).getRed() < 0xa0
                               ? 1
                               : 0;
    EXPECT_GT(hint_pixels, 20);
    EXPECT_EQ(image.getPixelAt(143, 0).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(143, image.getHeight() - 1).getAlpha(), 0);
}

TEST_F(waveform_fixture, ColumnCountFollowsTheWidthAndTheStep)
{
    struct case_t
    {
        int width, column_width, column_gap, count;
    };
    for (const auto& c : {case_t{287, 1, 0, 287}, case_t{100, 2, 1, 33}, case_t{10, 20, 0, 0},
                          case_t{50, 0, 0, 50}}) // a zero step is taken as 1
    {
        view.column_width = c.column_width;
        view.column_gap = c.column_gap;
        view.setSize(c.width, 30);
        EXPECT_EQ(view.column_count, c.count) << c.width << " " << c.column_width << "+" << c.column_gap;
        EXPECT_EQ(view.history.capacity(), size_t(c.count));
        view.connected = true;
        paint_once(); // no column fits: nothing is kept, nothing breaks
        EXPECT_LE(view.history.size(), size_t(c.count));
    }
}

TEST_F(waveform_fixture, ClearingLeavesOneSilentColumnMarkedWhileRecording)
{
    view.connected = true;
    for (int i = 0; i < 5; ++i)
        paint_once();
    view.recording = true;
    view.clear_gui();
    ASSERT_EQ(view.history.size(), 1u);
    EXPECT_EQ(view.history.front().top, 0.0f);
    EXPECT_EQ(view.history.front().bottom, 0.0f);
    EXPECT_TRUE(view.history.front().recorded);
}

TEST_F(waveform_fixture, OnlyAnExistingTakeOfTheRecordingsFolderIsDraggedOut)
{
    tr_temp_home_t home;
    const auto folder = recordings_folder();
    ASSERT_TRUE(folder.createDirectory());
    ASSERT_TRUE(folder.getChildFile("take 1.wav").replaceWithText("RIFF"));
    ASSERT_TRUE(folder.getParentDirectory().getChildFile("outside.wav").replaceWithText("RIFF"));

    const juce::DragAndDropTarget::SourceDetails details(juce::var(), &view, {});
    for (const char* name : {"", "missing.wav", "../outside.wav", "take 1.wav"})
    {
        take = name;
        view.dragOperationStarted(details);
    }
    ASSERT_EQ(view.external_drags.size(), 1u);
    EXPECT_EQ(view.external_drags[0], juce::StringArray(folder.getChildFile("take 1.wav").getFullPathName()));
}
} // namespace
