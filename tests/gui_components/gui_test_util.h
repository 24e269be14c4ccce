#pragma once
// Helpers of the widget kit tests: the kit's fonts, rendering widgets into images that are
// kept in the build tree for a person to look at, and reading colours back.

#include "gui_components/fonts/kit_fonts.h"
#include "tests/support/rendered_image.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <string>

namespace sonvia_test
{
/// Registers the kit's fonts once per test process, from a cache folder in the build tree (the
/// look-and-feel registers them too, through the same once-only call).
inline void use_kit_fonts()
{
    static const bool s_done = []
    {
        setenv("XDG_CACHE_HOME", SONVIA_GUI_TEST_OUTPUT_DIR "/cache", 1);
        return gui::register_kit_fonts();
    }();
    (void)s_done;
}

/// Paints c (and its children) over an opaque background into an image and writes it as
/// <name>.png into the build tree's rendered-widgets folder.
inline juce::Image render(juce::Component& c, const std::string& name,
                          juce::Colour background = juce::Colour(0xff303136))
{
    juce::Image image(juce::Image::ARGB, std::max(1, c.getWidth()), std::max(1, c.getHeight()), true);
    {
        juce::Graphics g(image);
        g.fillAll(background);
        c.paintEntireComponent(g, true);
    }
    sonvia::test::keep_rendered(image, juce::File(SONVIA_GUI_TEST_OUTPUT_DIR), name);
    return image;
}

/// True when the two colours differ by at most tolerance in each channel.
inline bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance && std::abs(a.getAlpha() - b.getAlpha()) <= tolerance;
}

/// Whether any pixel of area has exactly-or-nearly the colour.
inline bool area_has(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 6)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (near(image.getPixelAt(x, y), colour, tolerance))
                return true;
    return false;
}
} // namespace sonvia_test
