#pragma once
// Text rules the label and the text editor share.

#include <juce_graphics/juce_graphics.h>

namespace gui
{
/// shown from the first occurrence of prefix on (prefix included); shown whole when prefix is
/// empty or does not occur.
juce::String text_from_prefix(const juce::String& shown, const juce::String& prefix);

/// Autofit: the font height at which text fits available_width, M x width / (text width at M),
/// never above M (no steps, no lower limit). 0 when M <= 0 or the text measures 0 wide, which
/// means "leave the font as it is".
float autofit_height(const juce::Font& font, const juce::String& text, float max_height, int available_width);
} // namespace gui
