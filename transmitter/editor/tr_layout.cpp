#include "transmitter/editor/tr_layout.h"

#include <algorithm>
#include <mutex>

#include "common/logger.h"
#include "gui_components/fonts/kit_fonts.h"
#include "transmitter/editor/tr_desktop.h"

namespace tr
{
std::string normal_font = "Avenir";
std::string bold_font = "Black";
std::string extra_font = "Arial Unicode MS";

namespace
{
// The record and the window count change together. Windows live on the message thread, but a
// lock costs nothing here and keeps a stray reader on another thread from seeing a half reset.
std::mutex s_layout_mx;
std::shared_ptr<const layout_t> g_layout; // s_layout_mx
int g_layout_num = 0;                     // s_layout_mx

juce::Font make_font(const std::string& family, const std::string& style, float height, float points)
{
    return juce::Font(juce::String::fromUTF8(family.c_str()), juce::String::fromUTF8(style.c_str()), height)
        .withPointHeight(points);
}

void check_main_font()
{
    const auto families = gui::known_font_families();
    if (std::find(families.begin(), families.end(), normal_font) != families.end())
        return;
    lgr_err(lgr_area_ui, "layout_t::layout_t - typeface %s is missing", normal_font.c_str());
    tr_desktop_t::get().show_alert("Font error", font_error_text(normal_font));
}

std::shared_ptr<const layout_t> get_locked()
{
    if (!g_layout)
        g_layout = std::make_shared<const layout_t>();
    return g_layout;
}
} // namespace

layout_t::layout_t()
{
    // The embedded typefaces must be known before the first font is made.
    gui::register_kit_fonts();
    bold_8_96 = make_font(normal_font, bold_font, 12.0f, 8.96f);
    regular_9_52 = make_font(normal_font, "Regular", 13.0f, 9.52f);
    bold_9_52 = make_font(normal_font, bold_font, 13.0f, 9.52f);
    extra_9_99 = make_font(extra_font, "Regular", 14.0f, 9.99f);
    bold_11_2 = make_font(normal_font, bold_font, 15.0f, 11.2f);
    regular_11_76 = make_font(normal_font, "Regular", 16.0f, 11.76f);
    bold_11_76 = make_font(normal_font, bold_font, 16.0f, 11.76f);
    extra_12_77 = make_font(extra_font, "Regular", 17.0f, 12.765f);
    extra_13_88 = make_font(extra_font, "Regular", 19.0f, 13.875f);
    regular_20_72 = make_font(normal_font, "Regular", 28.0f, 20.72f);
    check_main_font();
}

std::string font_error_text(const std::string& family)
{
    return "The system font \"" + family + "\" is not found, GUI may be incorrect. Please install the font manually.";
}

std::shared_ptr<const layout_t> get_layout()
{
    std::lock_guard<std::mutex> lock(s_layout_mx);
    return get_locked();
}

std::shared_ptr<const layout_t> acquire_layout()
{
    std::lock_guard<std::mutex> lock(s_layout_mx);
    ++g_layout_num;
    return get_locked();
}

void release_layout()
{
    std::shared_ptr<const layout_t> released; // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(s_layout_mx);
        if (g_layout_num > 0 && --g_layout_num == 0)
            released = std::move(g_layout);
    }
}

int layout_window_count()
{
    std::lock_guard<std::mutex> lock(s_layout_mx);
    return g_layout_num;
}

bool layout_exists()
{
    std::lock_guard<std::mutex> lock(s_layout_mx);
    return bool(g_layout);
}
} // namespace tr
