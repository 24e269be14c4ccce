#pragma once
// The thin focus ring the kit's link and image buttons draw while they have keyboard focus.

#include "gui_components/layout/block.h"

namespace gui
{
/// Strokes block's rounded outline of (0.5, 0.5, width - 1, height - 1), 0.5 thick, in grey
/// 0xff808080 with alpha 0xE6.
void draw_focus_ring(juce::Graphics& g, const block_t& block, int width, int height);
} // namespace gui
