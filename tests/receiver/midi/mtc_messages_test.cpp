#include "receiver/midi/mtc_messages.h"
#include "receiver/midi/mtc_settings.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/timecode.h"

TEST(mtc_messages, rates)
{
    struct case_t
    {
        mtc_fps_t fps;
        double rate;
        bool drop;
    } const cases[] = {
        {mtc_fps_24, 24, false}, {mtc_fps_25, 25, false}, {mtc_fps_30_drop, 30, true}, {mtc_fps_30, 30, false}};
    for (const auto& c : cases)
    {
        const auto r = timecode_frame_rate_from_mtc(c.fps);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.drop_frame, c.drop);
        EXPECT_FALSE(r.pull_down);
    }
    try
    {
        timecode_frame_rate_from_mtc(static_cast<mtc_fps_t>(4));
        FAIL() << "no throw";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "unsupported mtc_fps_t: 4");
    }
}

TEST(mtc_messages, quarter_and_full_frames)
{
    // 25 fps at 3661.48 s: 01:01:01:12.
    const auto t25 = shared::timecode_from_loc(3661.48, timecode_frame_rate_from_mtc(mtc_fps_25));
    EXPECT_EQ(shared::timecode_print(t25), "01:01:01:12");
    const std::array<uint8_t, 10> full = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x01, 0x01, 0x0C, 0xF7};
    EXPECT_EQ(mtc_full_frame(mtc_fps_25, t25), full);
    const uint8_t pieces25[8] = {0x0C, 0x10, 0x21, 0x30, 0x41, 0x50, 0x61, 0x72};
    for (uint8_t p = 0; p < 8; ++p)
        EXPECT_EQ(mtc_quarter_frame_data(p, mtc_fps_25, t25), pieces25[p]) << int(p);

    // 30 drop-frame at 3600 s: 01:00:03:18 (the frames dropped in the first hour).
    const auto t30d = shared::timecode_from_loc(3600, timecode_frame_rate_from_mtc(mtc_fps_30_drop));
    EXPECT_EQ(shared::timecode_print(t30d), "01:00:03:18");
    const uint8_t pieces30d[8] = {0x02, 0x11, 0x23, 0x30, 0x40, 0x50, 0x61, 0x74};
    for (uint8_t p = 0; p < 8; ++p)
        EXPECT_EQ(mtc_quarter_frame_data(p, mtc_fps_30_drop, t30d), pieces30d[p]) << int(p);

    // Hours above 15 carry their high bit in piece 7.
    shared::timecode_t t23;
    t23.hours = 23;
    EXPECT_EQ(mtc_quarter_frame_data(6, mtc_fps_24, t23), 0x67);
    EXPECT_EQ(mtc_quarter_frame_data(7, mtc_fps_24, t23), 0x71);
    EXPECT_EQ(mtc_full_frame(mtc_fps_30, t23)[5], (3 << 5) | 23);

    for (int bad : {4, -1})
    {
        EXPECT_THROW(mtc_quarter_frame_data(7, bad, t25), std::invalid_argument);
        EXPECT_THROW(mtc_full_frame(bad, t25), std::invalid_argument);
    }
}

// Rounded to the nearest frame, the last half frame of a second would read as a frame number
// equal to the rate; a message carries the next second's first frame instead, through minutes,
// the day's end and drop-frame numbering.
TEST(mtc_messages, the_last_half_frame_of_a_second_is_the_next_seconds_first)
{
    const struct
    {
        double position;
        mtc_fps_t fps;
        const char* time;
    } cases[] = {
        {1.5, mtc_fps_30, "00:00:01:15"},        // mid-second: the nearest frame, as ever
        {12.97, mtc_fps_30, "00:00:12:29"},      // the lower half of the last frame
        {59.99, mtc_fps_30, "00:01:00:00"},      // carries into the minute
        {13.99, mtc_fps_25, "00:00:14:00"},      //
        {3599.99, mtc_fps_24, "01:00:00:00"},    // into the hour
        {86399.99, mtc_fps_30, "00:00:00:00"},   // the day wraps
        {59.99, mtc_fps_30_drop, "00:01:00:02"}, // a minute that drops frames 0 and 1
    };
    for (const auto& c : cases)
    {
        const shared::timecode_t t = mtc_time_at(c.position, timecode_frame_rate_from_mtc(c.fps));
        EXPECT_EQ(shared::timecode_print(t), c.time) << c.position << " s, rate code " << int(c.fps);
    }
}
