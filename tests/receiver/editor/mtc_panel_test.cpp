// The MIDI time code panel on its own: every control in its row, with its size and content.

#include <gtest/gtest.h>

#include "gui_components/layout/find_child.h"
#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/switch_button.h"
#include "gui_components/widgets/text_editor.h"
#include "receiver/editor/mtc_panel.h"

// Builds the panel with a play-head label that the test itself owns, then looks that label up
// below the panel by name. The row is found only if the builder has put the caller's label inside
// the panel.
TEST(mtc_panel, rows_sizes_and_contents)
{
    child_window_t panel("mtc_settings_window");
    label_t play_head("mtc_play_head_position", "");
    mtc_panel_t built(panel, play_head, make_mtc_panel_fonts("Avenir", "Black", "Arial Unicode MS"));
    EXPECT_EQ(panel.getWidth(), 207);
    EXPECT_EQ(panel.getHeight(), 268);

    struct row_t
    {
        const char* name;
        int w, h;
    } rows[] = {
        {"mtc_fps_lbl", 187, 13},         {"mtc_fps", 187, 28},         {"mtc_output_lbl", 187, 13},
        {"mtc_output", 187, 28},          {"mtc_is_on", 187, 20},       {"mtc_play_head_position", 120, 19},
        {"mtc_explanation_lbl", 187, 55}, {"mtc_frame_offset", 98, 20}, {"mtc_close", 38, 17},
    };
    // Holds the bottom edge of the previous row, so the order of the table is the expected order
    // down the panel. Touching rows pass, while an overlap of one pixel fails.
    int last_bottom = 0;
    for (const auto& r : rows)
    {
        juce::Component* c = shared::findChildWithName(&panel, r.name, true);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->getWidth(), r.w) << r.name;
        EXPECT_EQ(c->getHeight(), r.h) << r.name;
        // getBounds() is relative to the direct parent, which may be a holder inside the panel, so
        // the bounds are converted before rows are compared.
        const auto in_panel = panel.getLocalArea(c->getParentComponent(), c->getBounds());
        EXPECT_GE(in_panel.getY(), last_bottom) << r.name << ": rows go down the panel in this order";
        EXPECT_LE(in_panel.getBottom(), panel.getHeight()) << r.name;
        last_bottom = in_panel.getBottom();
    }

    // the offset row: caption, field and unit side by side
    auto* offset_lbl = shared::findChildWithName(&panel, "mtc_offset_lbl", true);
    auto* offset = dynamic_cast<text_editor_t*>(shared::findChildWithName(&panel, "mtc_frame_offset", true));
    auto* frames = shared::findChildWithName(&panel, "mtc_frame_lbl", true);
    ASSERT_TRUE(offset_lbl && offset && frames);
    EXPECT_LT(offset_lbl->getRight(), offset->getX());
    EXPECT_LT(offset->getRight(), frames->getX());
    // insertTextAtCaret() goes through the editor's input filter as typing does: "a" and "b" are
    // dropped from "-1a2b", which leaves "-12".
    offset->insertTextAtCaret("-1a2b");
    EXPECT_EQ(offset->getText(), "-12") << "only digits and the sign can be typed";

    auto* fps = dynamic_cast<combobox_t*>(shared::findChildWithName(&panel, "mtc_fps", false));
    ASSERT_EQ(fps, built.fps.get());
    EXPECT_EQ(fps->getNumItems(), 4);
    // getItemText() takes an index from 0, while getSelectedId() returns an item's id.
    EXPECT_EQ(fps->getItemText(2), "30d");
    EXPECT_EQ(fps->getSelectedId(), 4);
    auto* is_on = dynamic_cast<switch_button_t*>(shared::findChildWithName(&panel, "mtc_is_on", false));
    ASSERT_EQ(is_on, built.is_on.get());
    // A click alone must not flip the switch; its state has to be set by code.
    EXPECT_FALSE(is_on->getClickingTogglesState());
    EXPECT_EQ(play_head.getText(), "00:00:00");
}
