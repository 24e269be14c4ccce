/*
 * Makes the fonts of the style record and gives access to the one record the receiver's windows
 * share. The functions below forward to s_style, which holds the record and counts windows; an
 * acquire must be paired with one release, as the editor's layout_ref_t does.
 */
#include "receiver/editor/rc_layout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/fonts/kit_fonts.h"
#include "gui_components/layout/shared_style.h"
#include "gui_components/platform/alert_box.h"

namespace rc
{
// Read when a record is made, so a changed name shows from the next record on.
std::string normal_font = "Avenir";
std::string bold_font = "Black";
std::string extra_font = "Arial Unicode MS";

namespace
{
gui::shared_style_t<layout_t> s_style;

font_alert_fn& current_alert()
{
    static font_alert_fn s_alert;
    return s_alert;
}

void show_font_alert(const std::string& title, const std::string& text)
{
    // Looked up when the alert is raised, so a replacement must be installed before the record is
    // made.
    if (const auto& alert = current_alert())
    {
        alert(title, text);
        return;
    }
    gui::show_alert_later(title, text);
}
} // namespace

layout_t::layout_t()
{
    // The embedded typefaces must be known before the first font is made.
    gui::register_kit_fonts();
    // Field names carry the last argument rounded to two decimals: 11.655 gives extra_11_66 and
    // 16.095 gives extra_16_1.
    bold_7_84 = gui::make_font(normal_font, bold_font, 10.5f, 7.84f);
    bold_9_52 = gui::make_font(normal_font, bold_font, 13.0f, 9.52f);
    bold_10_08 = gui::make_font(normal_font, bold_font, 14.0f, 10.08f);
    extra_11_1 = gui::make_font(extra_font, "Regular", 15.0f, 11.1f);
    extra_11_66 = gui::make_font(extra_font, "Regular", 16.0f, 11.655f);
    bold_11_76 = gui::make_font(normal_font, bold_font, 16.0f, 11.76f);
    regular_12_88 = gui::make_font(normal_font, "Regular", 17.5f, 12.88f);
    extra_16_1 = gui::make_font(extra_font, "Regular", 22.0f, 16.095f);
    bold_16_24 = gui::make_font(normal_font, bold_font, 22.0f, 16.24f);
    bold_24_64 = gui::make_font(normal_font, bold_font, 33.0f, 24.64f);
    regular_29_68 = gui::make_font(normal_font, "Regular", 40.0f, 29.68f);
    gui::check_main_font(normal_font, show_font_alert);
}

std::string font_error_text(const std::string& family)
{
    return gui::font_error_text(family);
}

font_alert_fn set_font_alert(font_alert_fn alert)
{
    auto previous = std::move(current_alert());
    current_alert() = std::move(alert);
    return previous;
}

// Does not count a window, so it needs no release.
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
} // namespace rc
