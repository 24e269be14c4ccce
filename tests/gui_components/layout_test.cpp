// Cut-and-place layout of blocks: rows, columns, overlays, margins, justification, relayout,
// outline paths and the child lookup.

#include "gui_components/layout/component.h"
#include "gui_components/layout/find_child.h"
#include "gui_components/layout/redraw_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// The child starts at 0, 0 with no margins; just takes raw juce::Justification flags so that tests
// can also pass unsupported values.
std::shared_ptr<component_t> sized(int w, int h, int kind, int just, int gap = 0)
{
    auto c = std::make_shared<component_t>();
    c->setSize(w, h);
    c->layout_kind = kind;
    c->justification = just;
    c->gap = gap;
    return c;
}

// Each row takes its gap and then its height from the free area. The first two rows use 20 and 5 +
// 30, the third starts at 60 after its gap and finds 40 pixels left. Only those 40 are cut, so the
// free area ends at exactly 0, but the row keeps its height of 70 and reaches past the parent's
// bottom edge.
TEST(Layout, RowsCutStripsOffTheTopAndTheLastIsCutToWhatRemains)
{
    component_t parent;
    parent.setSize(300, 100);
    auto r1 = parent.add_row(20, 0);
    auto r2 = parent.add_row(30, 5);
    auto r3 = parent.add_row(70, 5);
    EXPECT_EQ(r1->getBounds(), juce::Rectangle<int>(0, 0, 300, 20));
    EXPECT_EQ(r2->getBounds(), juce::Rectangle<int>(0, 25, 300, 30));
    EXPECT_EQ(r3->getBounds(), juce::Rectangle<int>(0, 60, 300, 70));
    EXPECT_EQ(parent.cursor_y, 100);
    EXPECT_EQ(parent.remaining_h, 0);
}

// The second argument has no effect for columns: the second one starts right at x = 100 and its
// gap reads 0. As with rows, a column wider than the rest, 120 against 100, keeps its width while
// the free area stops at 0.
TEST(Layout, ColumnsCutStripsOffTheLeft)
{
    component_t parent;
    parent.setSize(200, 50);
    auto c1 = parent.add_column(100, 99);
    auto c2 = parent.add_column(120, 99);
    EXPECT_EQ(c1->getBounds(), juce::Rectangle<int>(0, 0, 100, 50));
    EXPECT_EQ(c2->getBounds(), juce::Rectangle<int>(100, 0, 120, 50));
    EXPECT_EQ(c2->gap, 0);
    EXPECT_EQ(parent.remaining_w, 0);
}

struct placement_case
{
    int just;
    int margin_left, margin_right, margin_top, margin_bottom;
    juce::Point<int> expected; // 30 x 20 child in a 300 x 200 parent
};

TEST(Layout, OverlayChildIsPlacedByJustificationAndMargins)
{
    // An edge margin moves the child by its full size, for example right: 300 - 30 - 6 = 264. On a
    // centred axis the margin first narrows the area, so it moves the child by half: for centred
    // with a left margin of 4, x is 4 + (296 - 30) / 2 = 137, and with a top margin of 6, y is 6 +
    // (194 - 20) / 2 = 93.
    const placement_case cases[] = {
        {juce::Justification::topRight, 0, 4, 3, 0, {300 - 34, 3}},
        {juce::Justification::topLeft, 7, 0, 3, 0, {7, 3}},
        {juce::Justification::left, 2, 0, 0, 0, {2, 90}},
        {juce::Justification::right, 0, 6, 0, 0, {264, 90}},
        {juce::Justification::centredRight, 0, 6, 0, 0, {264, 90}},
        {juce::Justification::top, 0, 0, 5, 0, {135, 5}},
        {juce::Justification::centredTop, 10, 0, 5, 0, {140, 5}},
        {juce::Justification::bottom, 0, 0, 0, 8, {135, 172}},
        {juce::Justification::bottomLeft, 1, 0, 0, 8, {1, 172}},
        {juce::Justification::bottomRight, 0, 1, 0, 8, {269, 172}},
        {juce::Justification::centred, 4, 0, 6, 0, {137, 93}},
    };
    for (const auto& c : cases)
    {
        component_t parent;
        parent.setSize(300, 200);
        parent.add_row(50, 0); // rows before an overlay do not move it
        auto child = sized(30, 20, block_t::layout_overlay, c.just);
        child->margin_left = c.margin_left;
        child->margin_right = c.margin_right;
        child->margin_top = c.margin_top;
        child->margin_bottom = c.margin_bottom;
        parent.add_child_block(std::static_pointer_cast<block_t>(child));
        EXPECT_EQ(child->getPosition(), c.expected) << "justification " << c.just;
        EXPECT_EQ(child->getWidth(), 30);
    }
}

TEST(Layout, CentringOddSizesTruncatesTowardZero)
{
    component_t parent;
    parent.setSize(10, 10);
    auto child = sized(7, 3, block_t::layout_overlay, juce::Justification::centred);
    parent.add_child_block(std::static_pointer_cast<block_t>(child));
    // The parent's and the child's sizes are halved separately: 5 - 3 = 2 here and 5 - 1 = 4 for
    // y. Halving the difference instead would give 1 and 3.
    EXPECT_EQ(child->getX(), 2);
    EXPECT_EQ(child->getY(), 4);
}

TEST(Layout, UnsupportedJustificationThrowsAndLeavesTheChildWhereItWas)
{
    for (int just : {0, 4, 20, 32, 33, 64})
    {
        component_t parent;
        parent.setSize(100, 100);
        auto child = sized(10, 10, block_t::layout_row, just, 5);
        // A position that no placement here would produce, so an unwanted move shows up.
        child->setTopLeftPosition(1, 2);
        try
        {
            parent.add_child_block(std::static_pointer_cast<block_t>(child));
            ADD_FAILURE() << "no error for justification " << just;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "justification type is not implemented");
        }
        EXPECT_EQ(child->getPosition(), juce::Point<int>(1, 2));
        EXPECT_EQ(child->margin_top, 5);   // gap already stored
        // The gap of 5 and the height of 10 are taken off before the justification is looked at:
        // 100 - 15 = 85. A caller that catches the error is left with this used-up area.
        EXPECT_EQ(parent.remaining_h, 85); // free area already advanced
    }
}

TEST(Layout, ResizeReplaysTheLayoutAndAMoveChangesNothing)
{
    component_t parent;
    parent.setSize(300, 100);
    auto r1 = parent.add_row(20, 0);
    auto badge = sized(10, 10, block_t::layout_overlay, juce::Justification::bottomRight);
    parent.add_child_block(std::static_pointer_cast<block_t>(badge));
    // A new size starts the cutting again from the full area: the row widens to 400, the badge
    // goes to 400 - 10 and 60 - 10, and 60 - 20 = 40 remains. The overlay takes nothing from the
    // free area.
    parent.setBounds(0, 0, 400, 60);
    EXPECT_EQ(r1->getWidth(), 400);
    EXPECT_EQ(badge->getPosition(), juce::Point<int>(390, 50));
    EXPECT_EQ(parent.remaining_h, 40);
    parent.setTopLeftPosition(50, 50);
    // If a plain move ran the cutting again without a reset, the row would be taken off twice and
    // 20 would remain.
    EXPECT_EQ(parent.remaining_h, 40);
    EXPECT_EQ(badge->getPosition(), juce::Point<int>(390, 50));
}

TEST(Layout, RemovingTheMiddleRowMovesTheNextUp)
{
    component_t parent;
    parent.setSize(100, 100);
    auto r1 = parent.add_row(10, 0);
    auto r2 = parent.add_row(20, 0);
    auto r3 = parent.add_row(30, 0);
    std::weak_ptr<component_t> weak = r2;
    component_t* r2_raw = r2.get();
    // Drops the test's own reference, so the parent is the last owner. The raw pointer stays valid
    // until the removal, and the expired weak pointer then proves that the parent let go of the
    // row.
    r2.reset();
    parent.remove_child_block(r2_raw);
    EXPECT_TRUE(weak.expired());
    // The relayout closes the hole: the third row moves from 30 to 10.
    EXPECT_EQ(r3->getY(), 10);
    EXPECT_EQ(parent.getNumChildComponents(), 2);
    EXPECT_EQ(parent.children.size(), 2u);

    component_t stranger;
    parent.remove_child_block(&stranger); // not a child: only a relayout
    EXPECT_EQ(parent.children.size(), 2u);
}

TEST(Layout, NonOwningChildStaysWithItsOwnerAndNullIsIgnored)
{
    component_t parent;
    parent.setSize(100, 100);
    {
        // Lives in a scope of its own and is taken out before it ends, because the parent does not
        // keep a child passed by raw pointer alive.
        component_t member;
        member.setSize(10, 10);
        parent.add_child_block(&member);
        EXPECT_EQ(member.getParentComponent(), &parent);
        EXPECT_TRUE(member.isVisible());
        parent.remove_child_block(&member);
        EXPECT_EQ(member.getParentComponent(), nullptr);
        EXPECT_FALSE(member.isVisible());
    }
    // The typed empty pointer selects the overload that shares ownership; a bare nullptr would go
    // to the raw pointer one.
    parent.add_child_block(std::shared_ptr<block_t>());
    EXPECT_TRUE(parent.children.empty());
}

TEST(Layout, OutlinePathCornersFollowRadiusMaskAndFlag)
{
    component_t c;
    c.setSize(40, 20);
    // Whether the corner point itself lies inside the outline tells a square corner from a round one.
    auto corners = [](const juce::Path& p)
    {
        // The points lie 0.2 inside each corner of the 40 x 20 shape. With a radius of 4 the
        // top-left arc has its centre at 4, 4, and the point is about 5.4 away from it, so it
        // falls outside the outline.
        return std::array<bool, 4>{p.contains(0.2f, 0.2f), p.contains(39.8f, 0.2f), p.contains(39.8f, 19.8f),
                                   p.contains(0.2f, 19.8f)};
    };
    using A = std::array<bool, 4>; // top-left, top-right, bottom-right, bottom-left square?
    // An empty rectangle stands for the component's own bounds. The corner mask is still 0 here,
    // so even the radius of 4 in the next check rounds nothing.
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<int>(), 0.05f, false)), (A{true, true, true, true}));
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<int>(), 4.0f, false)), (A{true, true, true, true}));
    // One bit per corner, clockwise from the top left: 5 is 1 + 4, so the top left and the bottom
    // right are rounded.
    c.corner_mask = 5;
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<int>(), 4.0f, false)), (A{false, true, false, true}));
    // With an integer rectangle the flag rounds all four corners whatever the mask says. The
    // overload for float rectangles, checked next, still follows the mask with the same flag.
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<int>(), 4.0f, true)), (A{false, false, false, false}));
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<float>(), 4.0f, true)), (A{false, true, false, true}));
    c.radius = 6.0f;
    c.corner_mask = 2;
    // A negative radius means the component's own, here 6, and mask 2 rounds only the top right
    // corner.
    EXPECT_EQ(corners(c.get_outline_path(juce::Rectangle<int>(), -1.0f, false)), (A{true, false, true, true}));
}

TEST(Layout, FindChildWithNamePrefersADirectChild)
{
    component_t root;
    component_t first("panel"), deep("target"), direct("target");
    root.addChildComponent(first);
    first.addChildComponent(deep);
    root.addChildComponent(direct);
    // The panel comes first and holds a match too, so a plain depth-first search would return
    // deep. The direct children are all compared before any of them is searched.
    EXPECT_EQ(shared::findChildWithName(&root, "target", true), &direct);
    EXPECT_EQ(shared::findChildWithName(&root, "target", false), &direct);
    root.removeChildComponent(&direct);
    EXPECT_EQ(shared::findChildWithName(&root, "target", true), &deep);
    EXPECT_EQ(shared::findChildWithName(&root, "target", false), nullptr);
    EXPECT_EQ(shared::findChildWithName(&root, "Target", true), nullptr);
    EXPECT_EQ(shared::findChildWithName(&root, nullptr, true), nullptr);
    EXPECT_EQ(shared::findChildWithName(nullptr, "target", true), nullptr);
}

TEST(Layout, RedrawManagerEnablesEachClientOnce)
{
    struct client : redraw_client_t
    {
        int calls = 0;
        void enable_optimized_drawing(bool on) override
        {
            // Counts the call and then passes it on, because the base class does the work that the
            // checks on optimized and redraw_area look at.
            ++calls;
            redraw_client_t::enable_optimized_drawing(on);
        }
    };
    component_t widget;
    widget.setBounds(5, 5, 30, 12);
    client c;
    c.redraw_component = &widget;
    // Declared after the client and the widget, so it is destroyed before the objects it was given
    // pointers to.
    redraw_manager_t manager;
    manager.add(&c);
    manager.add(&c);
    manager.add(nullptr);
    EXPECT_EQ(manager.clients.size(), 1u);
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(c.optimized);
    // The area is in the widget's own coordinates: it keeps the size 30 x 12 but not the position
    // 5, 5.
    EXPECT_EQ(c.redraw_area, juce::Rectangle<int>(0, 0, 30, 12));
    EXPECT_EQ(manager.layer->getName(), "transparent_layer");
    // Adding clients alone must not start the timer.
    EXPECT_FALSE(manager.isTimerRunning());
}
} // namespace
