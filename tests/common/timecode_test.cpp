#include "common/timecode.h"

#include <gtest/gtest.h>

TEST(timecode, seconds_to_time_code)
{
    struct case_t
    {
        double seconds;
        shared::timecode_frame_rate_t rate;
        int h, m, s, f;
        char sep;
    };
    const case_t cases[] = {
        {3661.5, {25, false, false}, 1, 1, 1, 13, ':'},  // 12.5 frames round up
        {90000.25, {24, false, false}, 1, 0, 0, 6, ':'}, // the day wraps
        {59.99, {30, false, false}, 0, 0, 59, 30, ':'},  // a rounded-up fraction may equal the rate
        {1.25, {1000, false, false}, 0, 0, 1, 250, '.'}, // milliseconds
        {0.0, {25, false, false}, 0, 0, 0, 0, ':'},
        {1.001, {30, false, true}, 0, 0, 1, 0, ':'},   // pull-down runs 1.001 times slower
        {60.0, {30, true, false}, 0, 1, 0, 2, ':'},    // drop frame skips frames 0 and 1 ...
        {600.0, {30, true, false}, 0, 10, 0, 18, ':'}, // ... except in every tenth minute
        {119.95, {30, true, false}, 0, 2, 0, 2, ':'},  // frame 0 of a dropping minute becomes 2
        {119.97, {30, true, false}, 0, 2, 0, 3, ':'},  // and frame 1 becomes 3
        {59.99, {30, true, false}, 0, 0, 59, 30, ':'},
        {660.0, {30, true, false}, 0, 11, 0, 20, ':'},
        {3600.0, {30, true, false}, 1, 0, 3, 18, ':'},
        {-2.0, {30, false, false}, 0, 0, 0, 0, ':'}, // before the start (a count-in): zero, no sign
        {-61.5, {1000, false, false}, 0, 0, 0, 0, '.'},
    };
    for (const auto& c : cases)
    {
        const shared::timecode_t tc = shared::timecode_from_loc(c.seconds, c.rate);
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.rate.rate << (c.rate.drop_frame ? " df" : ""));
        EXPECT_EQ(tc.hours, c.h);
        EXPECT_EQ(tc.minutes, c.m);
        EXPECT_EQ(tc.seconds, c.s);
        EXPECT_EQ(tc.frames, c.f);
        EXPECT_EQ(tc.separator, c.sep);
    }
}

TEST(timecode, print)
{
    const auto tc = [](int h, int m, int s, int f, char sep)
    {
        shared::timecode_t t;
        t.hours = uint8_t(h);
        t.minutes = uint8_t(m);
        t.seconds = uint8_t(s);
        t.frames = uint16_t(f);
        t.separator = sep;
        return t;
    };
    EXPECT_EQ(shared::timecode_print(tc(1, 2, 3, 4, ':')), "01:02:03:04");
    EXPECT_EQ(shared::timecode_print(tc(23, 59, 59, 29, ':')), "23:59:59:29");
    EXPECT_EQ(shared::timecode_print(tc(0, 0, 1, 5, '.')), "00:00:01.005");
    EXPECT_EQ(shared::timecode_print(tc(0, 0, 1, 999, '.')), "00:00:01.999");
    // Out-of-range fields widen the text instead of being cut.
    EXPECT_EQ(shared::timecode_print(tc(255, 0, 0, 1000, ':')), "255:00:00:1000");
}
