/*
 * Strokes a ring half a pixel inside a block's outline: width 100 spans 0.5 to 99.5, and sizes
 * below 1 clamp to 0.
 */
#include "gui_components/widgets/focus_ring.h"

#include <algorithm>

namespace gui
{
void draw_focus_ring(juce::Graphics& g, const block_t& block, int width, int height)
{
    const juce::Rectangle<float> area(0.5f, 0.5f, float(std::max(0, width - 1)), float(std::max(0, height - 1)));
    g.setColour(juce::Colours::grey.withAlpha(static_cast<juce::uint8>(0xE6)));
    g.strokePath(block.get_outline_path(area, -1.0f, false), juce::PathStrokeType(0.5f));
}
} // namespace gui
