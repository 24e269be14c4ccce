/*
 * Places components inside one another: a block gives each child a cell of its own area, then puts
 * the child in that cell by its justification and margins. Rows take their cells from the top and
 * columns from the left of what is still free, while other children get the whole area. The cursor
 * and the remaining size carry that state from one child to the next, so list order decides the
 * result. Adding a child uses up space at once; a resize or a removal starts again and places the
 * whole list. Blocks listen to their components, so resizing a child lays out its own children in
 * turn.
 */
#include "gui_components/layout/block.h"

#include "common/logger.h"
#include "gui_components/layout/component.h"
#include "gui_components/layout/misuse.h"

#include <algorithm>

namespace
{
juce::Path outline(juce::Rectangle<float> area, double radius, int mask, bool all_corners)
{
    juce::Path path;
    // A radius of 0.1 or less draws a plain rectangle; above that, all_corners overrides the mask.
    if (radius - 0.1 > 0.0)
    {
        const auto r = static_cast<float>(radius);
        path.addRoundedRectangle(area.getX(), area.getY(), area.getWidth(), area.getHeight(), r, r,
                                 all_corners || (mask & rounded_t::corner_top_left) != 0,
                                 all_corners || (mask & rounded_t::corner_top_right) != 0,
                                 all_corners || (mask & rounded_t::corner_bottom_left) != 0,
                                 all_corners || (mask & rounded_t::corner_bottom_right) != 0);
    }
    else
    {
        path.addRectangle(area);
    }
    return path;
}

/// x and y of a w x h child inside a cell for the justifications the layout supports.
bool place_in_cell(int just, juce::Rectangle<int> cell, int w, int h, const margin_t& m, int& x, int& y)
{
    const int cx = cell.getX(), cy = cell.getY(), cw = cell.getWidth(), ch = cell.getHeight();
    const int x_left = cx + m.margin_left;
    const int x_right = cx + cw - (w + m.margin_right);
    // Centres the child in what the margins leave. In a cell at 0 of width 100, a child 20 wide
    // with a left margin of 10 gets 50 - (20 - 10) / 2 = 45, against 40 without margins.
    const int x_centre = cx + cw / 2 - (w + m.margin_right - m.margin_left) / 2;
    const int y_top = cy + m.margin_top;
    const int y_bottom = cy + ch - (h + m.margin_bottom);
    const int y_centre = cy + ch / 2 - (h + m.margin_bottom - m.margin_top) / 2;

    // Whole values are compared, not flag bits. A bare left or right also centres vertically, and
    // a bare top or bottom horizontally; a value not listed returns false and leaves x and y as
    // they were.
    switch (just)
    {
    case juce::Justification::left:
        x = x_left;
        y = y_centre;
        return true;
    case juce::Justification::right:
    case juce::Justification::centredRight:
        x = x_right;
        y = y_centre;
        return true;
    case juce::Justification::top:
    case juce::Justification::centredTop:
        x = x_centre;
        y = y_top;
        return true;
    case juce::Justification::topLeft:
        x = x_left;
        y = y_top;
        return true;
    case juce::Justification::topRight:
        x = x_right;
        y = y_top;
        return true;
    case juce::Justification::bottom:
        x = x_centre;
        y = y_bottom;
        return true;
    case juce::Justification::bottomLeft:
        x = x_left;
        y = y_bottom;
        return true;
    case juce::Justification::bottomRight:
        x = x_right;
        y = y_bottom;
        return true;
    case juce::Justification::centred:
        x = x_centre;
        y = y_centre;
        return true;
    default:
        return false;
    }
}
} // namespace

juce::Path rounded_t::get_outline_path(juce::Rectangle<int> area, float r, bool all_corners) const
{
    // A default rectangle asks for the component's own bounds, reached by a cast across the class
    // hierarchy; an object that is no component keeps the empty area.
    if (area == juce::Rectangle<int>())
        if (auto* self = dynamic_cast<const juce::Component*>(this))
            area = self->getLocalBounds();
    // -1 selects the stored radius; another value replaces it, so 0 gives square corners.
    const double use = r == -1.0f ? radius : r;
    return outline(area.toFloat(), use, corner_mask, all_corners);
}

juce::Path rounded_t::get_outline_path(juce::Rectangle<float> area, float r, bool) const
{
    if (area.getX() == 0.0f && area.getY() == 0.0f && area.getWidth() == 0.0f && area.getHeight() == 0.0f)
        if (auto* self = dynamic_cast<const juce::Component*>(this))
            area = self->getLocalBounds().toFloat();
    const double use = r == -1.0f ? radius : r;
    return outline(area, use, corner_mask, false);
}

void margin_t::copy_margins(const margin_t& from)
{
    margin_left = from.margin_left;
    margin_right = from.margin_right;
    margin_top = from.margin_top;
    margin_bottom = from.margin_bottom;
}

void padding_t::assign_paddings(int left, int right, int top, int bottom)
{
    padding_left = left;
    padding_right = right;
    padding_top = top;
    padding_bottom = bottom;
    // Called after the four fields are set, so the handler sees the new paddings together; it is
    // called even when the values are the same as before.
    if (padding_changed)
        padding_changed();
}

void padding_t::copy_paddings(const padding_t& from)
{
    assign_paddings(from.padding_left, from.padding_right, from.padding_top, from.padding_bottom);
}

// Trims right, left, top, then bottom, each limited to what is left, so the size never goes
// negative. With width 10, right 8 and left 5, the right side takes 8 and the left the last 2.
// Negative paddings count as 0.
juce::Rectangle<int> padding_t::padded(juce::Rectangle<int> area) const
{
    area.removeFromRight(std::max(0, std::min(padding_right, area.getWidth())));
    area.removeFromLeft(std::max(0, std::min(padding_left, area.getWidth())));
    area.removeFromTop(std::max(0, std::min(padding_top, area.getHeight())));
    area.removeFromBottom(std::max(0, std::min(padding_bottom, area.getHeight())));
    return area;
}

block_t::block_t(juce::Component* owner) : component(owner)
{
    if (component != nullptr)
    {
        // Children added before the first resize are placed by this size; later resizes arrive
        // through the listener.
        remaining_w = component->getWidth();
        remaining_h = component->getHeight();
        component->addComponentListener(this);
    }
}

block_t::~block_t()
{
    // The component outlives this part of the object; it must not call back into a destroyed
    // listener while it is being deleted.
    if (component != nullptr)
        component->removeComponentListener(this);
}

// Adds a full-width row below what is already placed. Kind, gap and fill must be set before
// add_child_block, which places the row at once. The list and the caller share ownership.
std::shared_ptr<component_t> block_t::add_row(int height, int row_gap)
{
    auto row = std::make_shared<component_t>();
    row->setSize(remaining_w, height);
    row->justification = juce::Justification::top;
    row->layout_kind = layout_row;
    row->gap = row_gap;
    row->fill = true;
    add_child_block(std::static_pointer_cast<block_t>(row));
    return row;
}

// The sideways counterpart of add_row: the column keeps its width and takes the height still free,
// so a column added after a row starts below that row.
std::shared_ptr<component_t> block_t::add_column(int width, int)
{
    auto column = std::make_shared<component_t>();
    column->setSize(width, remaining_h);
    column->justification = juce::Justification::left;
    column->layout_kind = layout_column;
    column->gap = 0;
    column->fill = true;
    add_child_block(std::static_pointer_cast<block_t>(column));
    return column;
}

// The list shares ownership here, so the child lives at least until it is removed or this block
// goes. A null child is ignored.
block_t* block_t::add_child_block(std::shared_ptr<block_t> child)
{
    if (child == nullptr)
        return this;
    if (child->component != nullptr && component != nullptr)
    {
        child->component->setVisible(true);
        component->addChildComponent(child->component, -1);
    }
    // Taken before the move on the next line empties the pointer.
    block_t* raw = child.get();
    children.push_back(child_container{true, nullptr, std::move(child)});
    align_child_block(raw);
    return this;
}

// The list only borrows this child: the caller must keep it alive until it is removed, as each
// relayout uses the pointer.
block_t* block_t::add_child_block(block_t* child)
{
    if (child == nullptr)
        return this;
    if (child->component != nullptr && component != nullptr)
    {
        child->component->setVisible(true);
        component->addChildComponent(child->component, -1);
    }
    children.push_back(child_container{false, child, nullptr});
    align_child_block(child);
    return this;
}

block_t* block_t::remove_child_block(block_t* child, bool)
{
    auto it =
        std::find_if(children.begin(), children.end(), [child](const child_container& c) { return c.get() == child; });
    if (it != children.end())
    {
        // Detached before the erase, which may drop the last reference and destroy the child.
        if (child != nullptr && child->component != nullptr && component != nullptr)
        {
            const int index = component->getIndexOfChildComponent(child->component);
            if (index >= 0)
                component->removeChildComponent(index);
            child->component->setVisible(false);
        }
        children.erase(it);
    }
    // Passing true for the resize forces a full relayout, so the children behind close the gap.
    if (component != nullptr)
        componentMovedOrResized(*component, true, true);
    return this;
}

void block_t::componentMovedOrResized(juce::Component& source, bool, bool was_resized)
{
    // A move alone leaves the inside of the component as it was.
    if (!was_resized)
        return;
    cursor_x = 0;
    cursor_y = 0;
    remaining_w = source.getWidth();
    remaining_h = source.getHeight();
    // Index loop and a copy of each entry: a child's own relayout may not touch this list, but
    // an owning child must stay alive while it is placed.
    for (size_t i = 0; i < children.size(); ++i)
    {
        const child_container entry = children[i];
        align_child_block(entry.get());
    }
}

void block_t::align_child_block(block_t* child)
{
    if (child == nullptr || child->component == nullptr || component == nullptr)
        return;
    juce::Component* k = child->component;

    juce::Rectangle<int> cell;
    if (child->layout_kind == layout_row)
    {
        // The width is set before placing, because the position is worked out from the child's
        // current size.
        if (child->fill)
            k->setBounds(k->getX(), k->getY(), remaining_w, k->getHeight());
        child->margin_top = child->gap;
        // The gap lies above the row. With 100 free, a row 30 high with gap 5 uses 35, and the
        // next cell starts 35 lower with 65 left. When less is free, only the cell shrinks, not
        // the row.
        const int used = std::min(remaining_h, k->getHeight() + child->gap);
        cell = {cursor_x, cursor_y, remaining_w, used};
        cursor_y += used;
        remaining_h -= used;
    }
    else if (child->layout_kind == layout_column)
    {
        if (child->fill)
            k->setBounds(k->getX(), k->getY(), k->getWidth(), remaining_h);
        child->margin_left = child->gap;
        const int used = std::min(remaining_w, k->getWidth() + child->gap);
        cell = {cursor_x, cursor_y, used, remaining_h};
        cursor_x += used;
        remaining_w -= used;
    }
    else
    {
        // Takes nothing from the cursor, so such a child may overlap rows, columns and its like.
        cell = {0, 0, component->getWidth(), component->getHeight()};
    }

    static const margin_t no_margins;
    // Margins and justification are looked up on the component itself; one that has neither is
    // centred without margins.
    const auto* margins = dynamic_cast<const margin_t*>(k);
    const auto* just = dynamic_cast<const justification_t*>(k);
    const int value = just != nullptr ? just->justification : static_cast<int>(juce::Justification::centred);

    // These zeros are the position used for an unsupported justification, if report_misuse
    // returns.
    int x = 0, y = 0;
    if (!place_in_cell(value, cell, k->getWidth(), k->getHeight(), margins != nullptr ? *margins : no_margins, x, y))
    {
        lgr_dbg(lgr_area_ui, "ui_row_it::set_position - justification type: %d is not implemented, component name: %s",
                value, k->getName().toRawUTF8());
        helper::report_misuse("justification type is not implemented");
    }
    k->setBounds(x, y, k->getWidth(), k->getHeight());
}
