/*
 * Makes the window fonts and checks a typeface name against the kit's known families, reporting a
 * miss to the log and to an optional alert.
 */
#include "gui_components/layout/shared_style.h"

#include <algorithm>

#include "common/logger.h"
#include "gui_components/fonts/kit_fonts.h"

namespace gui
{
juce::Font make_font(const std::string& family, const std::string& style, float height, float points)
{
    // The point height is applied last and decides the final size, replacing the constructor's
    // height.
    return juce::Font(juce::String::fromUTF8(family.c_str()), juce::String::fromUTF8(style.c_str()), height)
        .withPointHeight(points);
}

std::string font_error_text(const std::string& family)
{
    return "The system font \"" + family + "\" is not found, GUI may be incorrect. Please install the font manually.";
}

void check_main_font(const std::string& family, const font_alert_fn& alert)
{
    const auto families = known_font_families();
    // The match is exact, including letter case.
    if (std::find(families.begin(), families.end(), family) != families.end())
        return;
    lgr_err(lgr_area_ui, "layout_t::layout_t - typeface %s is missing", family.c_str());
    if (alert)
        alert("Font error", font_error_text(family));
}
} // namespace gui
