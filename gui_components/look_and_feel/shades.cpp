/*
 * Shading arithmetic on 8-bit channels through one truncating, clamping helper, plus a
 * black-or-white choice by weighted brightness; no state is kept.
 */
#include "gui_components/look_and_feel/shades.h"

#include <algorithm>
#include <cmath>

namespace gui
{
namespace
{
juce::uint8 channel(float value)
{
    return static_cast<juce::uint8>(std::clamp(static_cast<int>(value), 0, 255));
}
} // namespace

juce::Colour lighten(juce::Colour c, float f)
{
    // Scales the distance to 255: 100 with f = 0.5 gives 255 - 77.5 = 177.5, stored as 177.
    auto up = [f](juce::uint8 v) { return channel(255.0f - static_cast<float>(255 - v) * f); };
    return juce::Colour(up(c.getRed()), up(c.getGreen()), up(c.getBlue()), c.getAlpha());
}

juce::Colour darken(juce::Colour c, float f)
{
    auto down = [f](juce::uint8 v) { return channel(static_cast<float>(v) * f); };
    return juce::Colour(down(c.getRed()), down(c.getGreen()), down(c.getBlue()), c.getAlpha());
}

juce::Colour contrast_colour(juce::Colour c)
{
    const double r = c.getRed() / 255.0, g = c.getGreen() / 255.0, b = c.getBlue() / 255.0;
    // The weights add up to 1, so a grey's brightness is its channel / 255: 128 gets black, 127
    // white.
    const double brightness = std::sqrt(0.241 * r * r + 0.691 * g * g + 0.068 * b * b);
    return (brightness >= 0.5 ? juce::Colours::black : juce::Colours::white).withAlpha(static_cast<juce::uint8>(0xE6));
}
} // namespace gui
