#include "receiver/editor/rc_layout.h"

#include <algorithm>
#include <mutex>

#include <juce_gui_basics/juce_gui_basics.h>

#include "common/logger.h"
#include "gui_components/fonts/kit_fonts.h"

namespace rc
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

font_alert_fn& current_alert()
{
    static font_alert_fn s_alert;
    return s_alert;
}

void show_font_alert(const std::string& title, const std::string& text)
{
    if (const auto& alert = current_alert())
    {
        alert(title, text);
        return;
    }
    juce::NativeMessageBox::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                                juce::String::fromUTF8(title.c_str()),
                                                juce::String::fromUTF8(text.c_str()));
}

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
    show_font_alert("Font error", font_error_text(normal_font));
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
    bold_7_84 = make_font(normal_font, bold_font, 10.5f, 7.84f);
    bold_9_52 = make_font(normal_font, bold_font, 13.0f, 9.52f);
    bold_10_08 = make_font(normal_font, bold_font, 14.0f, 10.08f);
    extra_11_1 = make_font(extra_font, "Regular", 15.0f, 11.1f);
    extra_11_66 = make_font(extra_font, "Regular", 16.0f, 11.655f);
    bold_11_76 = make_font(normal_font, bold_font, 16.0f, 11.76f);
    regular_12_88 = make_font(normal_font, "Regular", 17.5f, 12.88f);
    extra_16_1 = make_font(extra_font, "Regular", 22.0f, 16.095f);
    bold_16_24 = make_font(normal_font, bold_font, 22.0f, 16.24f);
    bold_24_64 = make_font(normal_font, bold_font, 33.0f, 24.64f);
    regular_29_68 = make_font(normal_font, "Regular", 40.0f, 29.68f);
    check_main_font();
}

std::string font_error_text(const std::string& family)
{
    return "The system font \"" + family + "\" is not found, GUI may be incorrect. Please install the font manually.";
}

font_alert_fn set_font_alert(font_alert_fn alert)
{
    auto previous = std::move(current_alert());
    current_alert() = std::move(alert);
    return previous;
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
} // namespace rc
