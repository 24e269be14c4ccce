/*
 * Pure calculations on fonts and strings that keep no state between calls.
 */
#include "gui_components/widgets/text_measure.h"

#include <algorithm>
#include <cmath>

namespace gui
{
juce::String text_from_prefix(const juce::String& shown, const juce::String& prefix)
{
    if (prefix.isEmpty())
        return shown;
    const int at = shown.indexOf(prefix);
    return at < 0 ? shown : shown.substring(at);
}

float autofit_height(const juce::Font& font, const juce::String& text, float max_height, int available_width)
{
    if (max_height <= 0.0f)
        return 0.0f;
    const float measured = font.withHeight(max_height).getStringWidthFloat(text);
    // Rounded to whole pixels, so a text under half a pixel wide counts as empty.
    const auto text_width = static_cast<float>(std::lround(measured));
    if (text_width <= 0.0f)
        return 0.0f;
    // Text 200 wide at maximum 20 in a width of 150 gives 15. A negative width gives 0.
    return std::min(max_height, max_height * static_cast<float>(std::max(0, available_width)) / text_width);
}
} // namespace gui

namespace gui
{
float line_width(const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text.trim(), 0.0f, 0.0f);
    const int n = glyphs.getNumGlyphs();
    // Blank text trims to no glyphs, and glyph n - 1 would not exist.
    if (n == 0)
        return 0.0f;
    return glyphs.getGlyph(n - 1).getRight() - glyphs.getGlyph(0).getLeft();
}

bool fits_line(float width, float room, float min_scale)
{
    // For room 100 and scale 0.8, width 120 fits (96) but 125 does not, as 100 is not below 100.
    return width <= room || width * min_scale < room;
}
} // namespace gui
