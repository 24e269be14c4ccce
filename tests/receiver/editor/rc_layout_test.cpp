// The receiver's shared style record: one per process while windows are open, and the missing-
// typeface box at most once per record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/editor/rc_layout.h"
#include "tests/receiver/editor/rc_editor_test_util.h"

namespace
{
struct layout_fixture : ::testing::Test
{
    std::vector<std::string> alerts;
    std::string kept_font = rc::normal_font;

    void SetUp() override
    {
        rc_test::use_kit_fonts();
        rc::set_font_alert([this](const std::string& title, const std::string& text)
                           { alerts.push_back(title + ": " + text); });
        // Start from no record: other tests of the run may have made one.
        rc::acquire_layout();
        rc::release_layout();
    }
    void TearDown() override
    {
        while (rc::layout_window_count() > 0)
            rc::release_layout();
        rc::normal_font = kept_font;
        rc::set_font_alert({});
    }
};

TEST_F(layout_fixture, WindowsShareOneRecordUntilTheLastCloses)
{
    ASSERT_EQ(rc::layout_window_count(), 0);
    const auto first = rc::acquire_layout();
    const auto second = rc::acquire_layout();
    EXPECT_EQ(first, second);
    EXPECT_EQ(rc::get_layout(), first);
    EXPECT_EQ(rc::layout_window_count(), 2);

    rc::release_layout();
    EXPECT_TRUE(rc::layout_exists());
    rc::release_layout();
    EXPECT_FALSE(rc::layout_exists());
    rc::release_layout(); // one release too many changes nothing
    EXPECT_EQ(rc::layout_window_count(), 0);

    const auto third = rc::acquire_layout();
    EXPECT_NE(third, first);
    EXPECT_TRUE(alerts.empty()) << alerts.front(); // the kit's typefaces are registered
}

TEST_F(layout_fixture, AMissingTypefaceIsReportedOncePerRecordAndTheFontsAreStillMade)
{
    rc::normal_font = "No Such Family Sonvia";
    const auto first = rc::acquire_layout();
    const auto second = rc::acquire_layout();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Font error: The system font \"No Such Family Sonvia\" is not found, GUI may be incorrect. "
                         "Please install the font manually.");
    EXPECT_GT(first->bold_11_76.getHeight(), 0.0f);
    EXPECT_EQ(first->regular_29_68.getTypefaceName(), "No Such Family Sonvia");

    rc::release_layout();
    rc::release_layout();
    rc::acquire_layout();
    EXPECT_EQ(alerts.size(), 2u); // a new record checks again
}
} // namespace
