/*
 * Builds the window's fonts and lends out one shared style record through s_style. The functions
 * at the end only forward to that holder, which also counts the windows. Building a record can
 * itself show an alert through tr_desktop_t, so a test has to install its desktop before anything
 * reads the layout.
 */
#include "transmitter/editor/tr_layout.h"

#include "gui_components/fonts/kit_fonts.h"
#include "gui_components/layout/shared_style.h"
#include "transmitter/editor/tr_desktop.h"

namespace tr
{
// The names are read when a record is built. Changing one later leaves the fonts of an existing
// record as they are.
std::string normal_font = "Avenir";
std::string bold_font = "Black";
std::string extra_font = "Arial Unicode MS";

namespace
{
gui::shared_style_t<layout_t> s_style;
} // namespace

layout_t::layout_t()
{
    // The embedded typefaces must be known before the first font is made.
    gui::register_kit_fonts();
    bold_8_96 = gui::make_font(normal_font, bold_font, 12.0f, 8.96f);
    regular_9_52 = gui::make_font(normal_font, "Regular", 13.0f, 9.52f);
    bold_9_52 = gui::make_font(normal_font, bold_font, 13.0f, 9.52f);
    extra_9_99 = gui::make_font(extra_font, "Regular", 14.0f, 9.99f);
    bold_11_2 = gui::make_font(normal_font, bold_font, 15.0f, 11.2f);
    regular_11_76 = gui::make_font(normal_font, "Regular", 16.0f, 11.76f);
    bold_11_76 = gui::make_font(normal_font, bold_font, 16.0f, 11.76f);
    extra_12_77 = gui::make_font(extra_font, "Regular", 17.0f, 12.765f);
    extra_13_88 = gui::make_font(extra_font, "Regular", 19.0f, 13.875f);
    regular_20_72 = gui::make_font(normal_font, "Regular", 28.0f, 20.72f);
    // The desktop is looked up when the alert is raised, not stored, so whichever implementation
    // is installed at that moment gets it.
    gui::check_main_font(normal_font, [](const std::string& title, const std::string& text)
                         { tr_desktop_t::get().show_alert(title, text); });
}

std::string font_error_text(const std::string& family)
{
    return gui::font_error_text(family);
}

std::shared_ptr<const layout_t> get_layout()
{
    return s_style.get();
}

std::shared_ptr<const layout_t> acquire_layout()
{
    return s_style.acquire();
}

void release_layout()
{
    s_style.release();
}

int layout_window_count()
{
    return s_style.window_count();
}

bool layout_exists()
{
    return s_style.exists();
}
} // namespace tr
