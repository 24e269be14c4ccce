// The level meter drawn from a processor's meter state, with the clock of its decay injected.

#include "gui_components/widgets/meter_gui.h"
#include "gui_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
const juce::Colour c_background(0xffffffff), c_low(0xff00ff00), c_mid(0xffffff00), c_high(0xffff0000),
    c_empty(0xff888888), c_peak(0xff000000);
constexpr uint64_t c_t0 = 1700000000000000ull; // µs on the meter clock

float gain_for_db(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

/// Feeds one block of a constant sample value per channel at time now.
void feed(mtr::meter_info_t& info, std::vector<float> db_per_channel, uint64_t now)
{
    std::vector<std::vector<float>> blocks;
    std::vector<const float*> pointers;
    for (float db : db_per_channel)
        blocks.emplace_back(64, db <= -100.0f ? 0.0f : gain_for_db(db));
    for (auto& b : blocks)
        pointers.push_back(b.data());
    mtr::update_meters_at(info, pointers.data(), static_cast<int>(pointers.size()), 0, 64, now);
}

/// A horizontal meter whose stripes are 84 pixels long: one pixel per dB.
struct meter_fixture
{
    mtr::meter_info_t info;
    meter_gui_t meter{"meter"};
    uint64_t now = c_t0;

    explicit meter_fixture(int channels, int width = 84, int height = 20)
    {
        mtr::set_num_channels(info, channels);
        meter.setSize(width, height);
        meter.background_colour = c_background;
        meter.low_colour = c_low;
        meter.mid_colour = c_mid;
        meter.high_colour = c_high;
        meter.empty_colour = c_empty;
        meter.peak_colour = c_peak;
        meter.source = &info;
        meter.live = &info;
        meter.now_us = [this] { return now; };
    }

    juce::Image draw(const char* name) { return sonvia_test::render(meter, name, juce::Colour(0xff123456)); }
};

TEST(Meter, ScaleRunsFromMinus72To12WithZeroAtSixSevenths)
{
    const struct
    {
        float db;
        float fraction;
    } cases[] = {{-6.0f, 66.0f / 84.0f}, {0.0f, 6.0f / 7.0f}, {12.0f, 1.0f},
                 {20.0f, 1.0f},          {-72.0f, 0.0f},      {-90.0f, 0.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(meter_gui_t::level_fraction(c.db), c.fraction, 1e-6f) << c.db;

    EXPECT_EQ(meter_gui_t::peak_text(-0.5f), "-1");
    EXPECT_EQ(meter_gui_t::peak_text(2.7f), "2");
    EXPECT_EQ(meter_gui_t::peak_text(-72.0f), "-72");
}

TEST(Meter, RunningMeterShowsLevelZonesPeakLineAndHeldMaximum)
{
    meter_fixture f(2, 84 + 24);
    f.meter.peak_box_size = 20;
    f.meter.peak_box_gap = 4;
    f.meter.peak_box_colours = {juce::Colour(0xffaa0000), juce::Colour(0xff00aa00), juce::Colour(0xff0000aa)};
    feed(f.info, {-3.0f, -200.0f}, f.now);
    f.meter.start_meter(true);
    EXPECT_TRUE(f.meter.isTimerRunning());

    const auto image = f.draw("meter_running");
    // Channel 0 (rows 0..8): low colour up to the -6 dB threshold, mid colour up to -3 dB, the
    // peak line at the level, empty beyond; the box shows -3 dB (between threshold and 0 dB).
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(60, 4), c_low));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(67, 4), c_mid));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(69, 4), c_peak));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(75, 4), c_empty));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(100, 4), juce::Colour(0xff0000aa)));
    // Channel 1 (rows 10..18) is silent: empty, its peak line at the start, box below threshold.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(0, 14), c_peak));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(30, 14), c_empty));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(100, 14), juce::Colour(0xff00aa00)));
    // The row between the stripes is background.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(30, 9), c_background));

    // A level above 0 dB reaches the high zone; the held maximum turns the box to its 0 dB colour.
    f.now += 10000;
    feed(f.info, {6.0f, -200.0f}, f.now);
    const auto loud = f.draw("meter_loud");
    EXPECT_TRUE(sonvia_test::near(loud.getPixelAt(74, 4), c_high));
    EXPECT_TRUE(sonvia_test::near(loud.getPixelAt(100, 4), juce::Colour(0xffaa0000)));
}

TEST(Meter, StoppedMeterFreezesThenFallsToTheFloorAndStops)
{
    meter_fixture f(1);
    feed(f.info, {0.0f}, f.now);
    f.meter.start_meter(true);
    f.meter.start_meter(false);
    EXPECT_TRUE(f.meter.decaying);
    EXPECT_EQ(f.meter.source, &f.meter.snapshot);
    ASSERT_EQ(f.meter.snapshot.channels.size(), 1u);

    // Later blocks of the processor do not reach the frozen picture; stopping again copies nothing.
    feed(f.info, {-40.0f}, f.now + 5000000);
    f.meter.start_meter(false);
    EXPECT_FLOAT_EQ(f.meter.snapshot.channels[0].level_db, 0.0f);

    // One second later the level has fallen 11.8 dB: filled to 60 of 84 pixels.
    f.now += 1000000;
    auto image = f.draw("meter_decaying");
    EXPECT_NEAR(f.meter.snapshot.channels[0].level_db, -11.8f, 0.01f);
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(58, 10), c_low));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(64, 10), c_empty));
    EXPECT_TRUE(f.meter.isTimerRunning());

    // Ten seconds later everything is at the floor: the paint ends the decay and the timer.
    f.now += 10000000;
    f.draw("meter_fallen");
    EXPECT_FALSE(f.meter.decaying);
    EXPECT_FALSE(f.meter.isTimerRunning());

    // Started again, the meter shows the live state once more.
    f.meter.start_meter(true);
    EXPECT_EQ(f.meter.source, &f.info);
}

// A running meter whose live state has nothing above the floor stops repainting once it has
// drawn that, tells its owner, and repaints again when woken; a rise while the owner arms its
// wake-up is not missed.
TEST(Meter, RunningMeterRestsOnASilentStateUntilWoken)
{
    for (const bool rise_while_arming : {false, true})
    {
        SCOPED_TRACE(rise_while_arming ? "rise while arming" : "rise later");
        meter_fixture f(1);
        int stills = 0;
        f.meter.on_still = [&]
        {
            if (++stills == 1 && rise_while_arming)
                feed(f.info, {-6.0f}, f.now);
        };
        feed(f.info, {-200.0f}, f.now);
        EXPECT_FALSE(f.info.above_floor.load());
        f.meter.start_meter(true);
        f.draw("meter_silent");
        EXPECT_EQ(stills, 1);
        EXPECT_TRUE(f.meter.running);
        EXPECT_EQ(f.meter.isTimerRunning(), rise_while_arming);

        f.now += 10000;
        feed(f.info, {-6.0f}, f.now);
        EXPECT_TRUE(f.info.above_floor.load());
        f.meter.wake();
        EXPECT_TRUE(f.meter.isTimerRunning());
        const auto image = f.draw("meter_woken");
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(60, 10), c_low));
        EXPECT_TRUE(f.meter.isTimerRunning());

        // The level, the held peak and the maximum fall to the floor: it rests again.
        for (int i = 0; i < 12; ++i)
        {
            f.now += 1000000;
            feed(f.info, {-200.0f}, f.now);
        }
        EXPECT_FALSE(f.info.above_floor.load());
        f.draw("meter_silent_again");
        EXPECT_FALSE(f.meter.isTimerRunning());
        EXPECT_EQ(stills, 2);
    }
}

TEST(Meter, ChannelOutsideTheStateDrawsAnEmptyStripe)
{
    meter_fixture f(2);
    feed(f.info, {0.0f, 0.0f}, f.now);
    f.meter.channel = 5;
    f.meter.start_meter(true);
    const auto image = f.draw("meter_missing_channel");
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(10, 10), c_empty));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(83, 10), c_empty));

    // Its decay ends at once instead of reading past the records.
    f.meter.start_meter(false);
    f.draw("meter_missing_channel_stopped");
    EXPECT_FALSE(f.meter.decaying);
}

TEST(Meter, StripeGeometry)
{
    {
        // Five channels in 52 pixels with a gap of 1: stripes 9 high, 1 pixel on top.
        meter_fixture f(5, 84, 52);
        f.meter.start_meter(true);
        const auto image = f.draw("meter_five_rows");
        for (int y : {0, 10, 20, 30, 40, 50, 51})
            EXPECT_TRUE(sonvia_test::near(image.getPixelAt(40, y), c_background)) << y;
        for (int y : {1, 9, 11, 19, 41, 49})
            EXPECT_TRUE(sonvia_test::near(image.getPixelAt(40, y), c_empty)) << y;
    }
    {
        // Vertical: stripes (62 - 30) / 16 = 2 wide, 4 apart, centred; levels grow upwards.
        meter_fixture f(2, 62, 84);
        f.meter.vertical = true;
        feed(f.info, {-3.0f, -200.0f}, f.now);
        f.meter.start_meter(true);
        const auto image = f.draw("meter_vertical");
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(27, 80), c_background));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(28, 80), c_low));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(28, 84 - 68), c_mid));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(28, 5), c_empty));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(32, 40), c_empty));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(30, 40), c_background));
    }
    {
        // A meter without a source paints nothing.
        meter_gui_t meter("unbound");
        meter.setSize(40, 10);
        const auto image = sonvia_test::render(meter, "meter_unbound", juce::Colour(0xff123456));
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(20, 5), juce::Colour(0xff123456)));
    }
}
} // namespace
