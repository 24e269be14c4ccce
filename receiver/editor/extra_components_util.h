#pragma once
// Small styling steps shared by the receiver window's panel and control styling (internal to
// receiver/editor).

#include <memory>

#include "gui_components/layout/block.h"
#include "gui_components/widgets/image.h"
#include "gui_components/widgets/text_editor.h"

namespace rc_style
{
constexpr int c_all_corners = rounded_t::corner_top_left | rounded_t::corner_top_right |
                              rounded_t::corner_bottom_right | rounded_t::corner_bottom_left;
constexpr int c_left = juce::Justification::left;
constexpr int c_right = juce::Justification::right;
constexpr int c_top_left = juce::Justification::topLeft;
constexpr int c_bottom_left = juce::Justification::bottomLeft;

/// Rounds all four corners of a block with radius r.
inline void round_all(block_t& b, float r)
{
    b.radius = r;
    b.corner_mask = c_all_corners;
}

/// An image of the bundle's table, to be owned by the block it is added to. passes_clicks: the
/// image intercepts no click, so a press reaches the widget beneath it.
inline std::shared_ptr<image_t> make_image(const char* name, const char* resource, int w, int h, bool passes_clicks)
{
    auto img = std::make_shared<image_t>(name);
    img->setSize(w, h);
    img->add_image(resource);
    if (passes_clicks)
        img->setInterceptsMouseClicks(false, false);
    return img;
}

/// The four paddings of a text field (then padding_changed) and the same editor border.
inline void text_editor_paddings(text_editor_t& e, int left, int right, int top, int bottom)
{
    e.padding_left = left;
    e.padding_right = right;
    e.padding_top = top;
    e.padding_bottom = bottom;
    if (e.padding_changed)
        e.padding_changed();
    e.setBorder(juce::BorderSize<int>(top, left, bottom, right));
}

/// Left and right paddings of any block (top and bottom 0), then padding_changed.
inline void side_paddings(padding_t& p, int left, int right)
{
    p.padding_left = left;
    p.padding_right = right;
    p.padding_top = 0;
    p.padding_bottom = 0;
    if (p.padding_changed)
        p.padding_changed();
}
} // namespace rc_style
