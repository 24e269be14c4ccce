#pragma once
// Layout and styling mix-ins carried by every widget of the kit and by the windows' containers.
//
// A block owns an ordered list of child blocks and places them inside its own component by one
// cut-and-place rule whenever that component is resized:
//  - a row child (layout_kind 0) cuts a strip off the top of the parent's free area, `gap` pixels
//    plus its own height (what remains, at most);
//  - a column child (layout_kind 1) cuts a strip off the left of the free area the same way;
//  - any other child is an overlay and is placed in the parent's whole area.
// Inside its cell a child keeps its size; its position follows from its margins and its
// `justification` (see align_child_block). Rows and columns may be mixed in one parent.
//
// Everything here runs on the JUCE message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

/// Outer spacing of a block inside its parent's cell.
class margin_t
{
public:
    virtual ~margin_t() = default;

    /// Takes the four margins of from (a widget copying its template).
    void copy_margins(const margin_t& from);

    int margin_left = 0;
    int margin_right = 0;
    int margin_top = 0;
    int margin_bottom = 0;
};

/// Where a block sits inside its cell: a juce::Justification flag value (36 = centred).
class justification_t
{
public:
    int justification = juce::Justification::centred;
};

/// Corner rounding of a block's outline.
class rounded_t
{
public:
    /// Corner bits of corner_mask.
    enum corner_e : int
    {
        corner_top_left = 1,
        corner_top_right = 2,
        corner_bottom_right = 4,
        corner_bottom_left = 8,
    };

    virtual ~rounded_t() = default;

    /// The outline of area with corners of the given radius. An all-zero area means the whole
    /// component this object belongs to; a radius of exactly -1 means `radius`. Radii up to 0.1
    /// give a plain rectangle. A corner is curved when its corner_mask bit is set or all_corners
    /// is true.
    juce::Path get_outline_path(juce::Rectangle<int> area, float radius, bool all_corners) const;

    /// The same for a float area; only corner_mask decides which corners are curved.
    juce::Path get_outline_path(juce::Rectangle<float> area, float radius, bool all_corners) const;

    float radius = 0.0f;
    int corner_mask = 0;
};

/// Inner spacing between a widget's edge and its content (text, image).
class padding_t
{
public:
    int padding_left = 0;
    int padding_right = 0;
    int padding_top = 0;
    int padding_bottom = 0;

    /// Called by the widgets after they change the paddings as a whole (copy_parameters and the
    /// four-value set_padding), so that a widget can pass them on to an inner part.
    std::function<void()> padding_changed;

    /// Sets the four paddings as a whole, then calls padding_changed.
    void assign_paddings(int left, int right, int top, int bottom);
    /// assign_paddings with the four paddings of from (a widget copying its template).
    void copy_paddings(const padding_t& from);

    /// area minus the paddings, cut right, left, top, bottom; never negative in size.
    juce::Rectangle<int> padded(juce::Rectangle<int> area) const;
};

/// The layout mix-in. The component it belongs to (`component`) reports its resizes to it.
class block_t : public margin_t,
                public justification_t,
                public rounded_t,
                public padding_t,
                public juce::ComponentListener
{
public:
    /// How a block is placed inside its parent.
    enum layout_kind_e : int
    {
        layout_row = 0,
        layout_column = 1,
        layout_overlay = 2,
    };

    /// One entry of the child list. An owning entry keeps its child alive through `shared`;
    /// a non-owning one only points to a child that belongs to somebody else (a window member).
    struct child_container
    {
        bool owning = false;
        block_t* raw = nullptr;
        std::shared_ptr<block_t> shared;

        block_t* get() const { return owning ? shared.get() : raw; }
    };

    /// Listens to owner's resizes; the free area starts at owner's current size.
    explicit block_t(juce::Component* owner);
    ~block_t() override;

    block_t(const block_t&) = delete;
    block_t& operator=(const block_t&) = delete;

    /// A new row container: remaining width by height, top-justified, filling the free width,
    /// `gap` pixels below the previous row. Placed at once.
    std::shared_ptr<class component_t> add_row(int height, int gap);

    /// A new column container: width by the remaining height, left-justified, filling the free
    /// height. The second argument is not used.
    std::shared_ptr<class component_t> add_column(int width, int unused_gap);

    /// Adds a child this block keeps alive, shows it, puts its component on top of the existing
    /// children and places it at once. A null child is ignored.
    block_t* add_child_block(std::shared_ptr<block_t> child);

    /// Adds a child owned elsewhere; otherwise as above.
    block_t* add_child_block(block_t* child);

    /// Removes the first entry of child (hiding its component and releasing an owning entry),
    /// then lays out the remaining children again. A block that is not a child only relays out.
    block_t* remove_child_block(block_t* child, bool unused = false);

    /// Replays the layout from a free area of the component's new size; a move alone does nothing.
    void componentMovedOrResized(juce::Component& source, bool was_moved, bool was_resized) override;

    /// Places one child in the free area (see the header comment). Throws (helper::report_misuse)
    /// for a justification the layout does not support.
    void align_child_block(block_t* child);

    std::function<void(juce::Graphics&)> paint_fn;
    juce::Colour bg_colour{0};
    int layout_kind = layout_overlay;
    std::vector<child_container> children;
    int gap = 0;
    bool fill = false;
    juce::Component* component = nullptr;
    int cursor_x = 0;
    int cursor_y = 0;
    int remaining_w = 0;
    int remaining_h = 0;
};
