/*
 * Pins how shared:: turns codec indices and channel masks into text and back, and what a new
 * output_t holds. Bad input here gives a fallback value (0 or "raw"), so the tests also capture
 * stderr around the call and compare it whole: wording, line count and the final newline all
 * count.
 */
#include "common/shared_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(shared_data, codec_names_both_ways)
{
    const char* names[] = {"raw", "mp3", "aac", "opus"};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(shared::get_codec_int_name(i), names[i]);
        EXPECT_EQ(shared::codec_from_int_name(names[i]), i);
    }

    // GoogleTest allows one stderr capture at a time, so each capture is closed by
    // GetCapturedStderr before the next starts.
    CaptureStderr();
    EXPECT_EQ(shared::get_codec_int_name(4), "raw");
    EXPECT_EQ(GetCapturedStderr(), "error: SharedData::get_codec_int_name new codec ?");

    CaptureStderr();
    // Names match by exact case: "AAC" is not "aac". The fallback 0 is also the index of "raw", so
    // only the printed line tells a failed lookup from a real one.
    EXPECT_EQ(shared::codec_from_int_name("AAC"), 0);
    EXPECT_EQ(GetCapturedStderr(), "error: SharedData::codec_from_int_name - no codec with name: AAC\n");
}

TEST(shared_data, channel_mask_text_forms)
{
    EXPECT_EQ(shared::channel_mask_to_string(0x3), "0x3");
    EXPECT_EQ(shared::channel_mask_to_string(0xffffffffffffffffull), "0xffffffffffffffff");

    struct case_t
    {
        const char* json;
        uint64_t mask;
        bool error_line;
    };
    // Only a non-empty string without the 0x prefix is reported. An empty string, a number, an
    // absent key and a root that is no object give 0 silently.
    const case_t cases[] = {
        {R"({"channel_mask":"0x3"})", 0x3, false},
        {R"({"channel_mask":"0x3f"})", 0x3f, false},
        {R"({"channel_mask":"3"})", 0, true},
        {R"({"channel_mask":""})", 0, false},
        {R"({"channel_mask":3})", 0, false},
        {R"({"other":"0x3"})", 0, false},
        {R"([1,2])", 0, false},
    };
    for (const auto& c : cases)
    {
        CaptureStderr();
        EXPECT_EQ(shared::channel_mask_from_json(nlohmann::json::parse(c.json)), c.mask) << c.json;
        const std::string err = GetCapturedStderr();
        if (c.error_line)
            EXPECT_EQ(
                err,
                "error: shared_data::channel_mask_from_json - the channel mask is invalid or not-supported: 3 expected "
                "somthing like \"0x03\" for stereo\n");
        else
            EXPECT_EQ(err, "") << c.json;
    }
}

TEST(shared_data, output_defaults)
{
    shared::output_t out;
    EXPECT_EQ(out.base_num, -1);
    EXPECT_EQ(out.num_channels, 1);
    EXPECT_EQ(out.flags, 0u);
    EXPECT_TRUE(out.id.empty());
}
