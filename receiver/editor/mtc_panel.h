#pragma once
// The MIDI time code panel ("mtc_settings_window"): generation on and off, frame rate, output
// and offset. Built once with the window; the window's controller fills it from the time-code
// generator each time it opens and applies every change at once.
//
// Controls, top to bottom, each a row of the panel: "mtc_fps_lbl", "mtc_fps" (items "24",
// "25", "30d", "30" with ids 1 to 4), "mtc_output_lbl", "mtc_output", "mtc_is_on",
// "mtc_play_head_position" (the window's own label), "mtc_explanation_lbl", the offset row
// ("mtc_offset_lbl", "mtc_frame_offset", "mtc_frame_lbl") and the panel's close button
// ("mtc_close"). The panel owns every control it makes.

#include <memory>

#include <juce_graphics/juce_graphics.h>

#include "gui_components/panels/child_window.h"
#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/switch_button.h"
#include "gui_components/widgets/text_editor.h"

/// Time code shown (green), transmission time shown (white), device warning (red).
constexpr juce::uint32 c_mtc_live_colour = 0xff27ca40;
constexpr juce::uint32 c_mtc_idle_colour = 0xffffffff;
constexpr juce::uint32 c_mtc_warning_colour = 0xffff0000;

/// The fonts of the panel, made by the window's controller from the style record's typefaces.
struct mtc_panel_fonts_t
{
    juce::Font extra_11_66;
    juce::Font regular_12_88;
    juce::Font bold_16_24;
    juce::Font extra_11_1;
};

/// The four fonts from the typeface names (main family, bold style, wide-coverage family).
mtc_panel_fonts_t make_mtc_panel_fonts(const juce::String& normal, const juce::String& bold, const juce::String& extra);

/// The panel's own controls. The panel owns them too (they are its children); this record
/// only names them for the window's handlers.
class mtc_panel_t
{
public:
    /// Builds the controls into panel and adds play_head (the window's
    /// "mtc_play_head_position") as a non-owning row. Message thread, once per window.
    mtc_panel_t(child_window_t& panel, label_t& play_head, const mtc_panel_fonts_t& fonts);

    std::shared_ptr<combobox_t> fps;
    std::shared_ptr<combobox_t> output;
    std::shared_ptr<switch_button_t> is_on;
    std::shared_ptr<text_editor_t> explanation;
    std::shared_ptr<text_editor_t> frame_offset;
};
