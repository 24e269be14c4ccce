#pragma once
// Colour shading rules of the kit's drawings. Channels are 0..255; alpha is always kept.

#include <juce_graphics/juce_graphics.h>

namespace gui
{
/// Each channel moves toward 255: c := truncate(255 - (255 - c) x f).
juce::Colour lighten(juce::Colour colour, float f);

/// Each channel scaled: c := truncate(c x f), clamped to 0..255.
juce::Colour darken(juce::Colour colour, float f);

/// Black on a bright colour, white on a dark one (perceived brightness
/// sqrt(0.241 r^2 + 0.691 g^2 + 0.068 b^2) of at least 0.5 is bright), with alpha 0xE6. Focus
/// rings use it so they show on any fill.
juce::Colour contrast_colour(juce::Colour colour);
} // namespace gui
