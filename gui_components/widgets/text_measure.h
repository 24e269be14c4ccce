#pragma once
// Text rules the kit's widgets share: the label's and the editor's prefix and autofit, and how far
// a one-line caption may be squeezed before it is cut.

#include <juce_graphics/juce_graphics.h>

namespace gui
{
/// The narrowest horizontal scale a one-line caption, label text, button text or drop-down text is
/// drawn at: a text up to a quarter wider than its box is squeezed into it; only a wider one ends
/// in an ellipsis. Below 0.8 the stand-in typefaces read as cramped.
constexpr float c_min_text_scale = 0.8f;

/// shown from the first occurrence of prefix on (prefix included); shown whole when prefix is
/// empty or does not occur.
juce::String text_from_prefix(const juce::String& shown, const juce::String& prefix);

/// Autofit: the font height at which text fits available_width, M x width / (text width at M),
/// never above M (no steps, no lower limit). 0 when M <= 0 or the text measures 0 wide, which
/// means "leave the font as it is".
float autofit_height(const juce::Font& font, const juce::String& text, float max_height, int available_width);

/// The width one line of text takes in font as JUCE lays it out for drawing (the text trimmed,
/// from the left edge of its first glyph to the right edge of its last, kerning included).
float line_width(const juce::Font& font, const juce::String& text);

/// Whether a line of that width shows whole in a box `room` wide when it may be squeezed to
/// min_scale: it fits as it is, or squeezed (JUCE's fitted-text rule: width x min_scale < room).
bool fits_line(float width, float room, float min_scale);
} // namespace gui
