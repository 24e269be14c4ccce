// The MIDI time code panel's side of the controller: building the panel, filling it from the
// generator and applying its changes, the time code display and the output warning.

#include <chrono>

#include "common/logger.h"
#include "common/timecode.h"
#include "gui_components/layout/find_child.h"
#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/mtc_choices.h"
#include "receiver/editor/mtc_panel.h"
#include "receiver/editor/rc_layout.h"

namespace
{
int64_t wall_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

void base_rc_editor_t::build_mtc_window()
{
    if (mtc_panel != nullptr)
        return;
    const mtc_panel_fonts_t fonts = make_mtc_panel_fonts(rc::normal_font, rc::bold_font, rc::extra_font);
    extra_11_66 = fonts.extra_11_66;
    regular_12_88 = fonts.regular_12_88;
    bold_16_24 = fonts.bold_16_24;
    extra_11_1 = fonts.extra_11_1;
    mtc_panel = std::make_shared<mtc_panel_t>(controls.mtc_settings_window, controls.mtc_play_head_position, fonts);
}

void base_rc_editor_t::mtc_frame_changed(const shared::timecode_t& frame)
{
    // The time-code thread is real-time: copy the frame, and queue at most one display update;
    // frames arriving meanwhile only replace the one it will show.
    if (mtc_panel != nullptr)
        mtc_panel->last_frame_ms.store(wall_clock_ms(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mtc_mutex);
        mtc_latest = frame;
        if (mtc_update_queued)
            return;
        mtc_update_queued = true;
    }
    exec_on_main_thread(
        [this]
        {
            shared::timecode_t tc;
            {
                std::lock_guard<std::mutex> lock(mtc_mutex);
                tc = mtc_latest;
            }
            auto& c = controls;
            if (!c.mtc_recent)
            {
                c.mtc_recent = true;
                for (label_t* l : {&c.play_head_position, &c.mtc_play_head_position})
                    l->setColour(juce::Label::textColourId, juce::Colour(c_mtc_live_colour));
            }
            const juce::String text(shared::timecode_print(tc));
            c.play_head_position.setText(text, juce::dontSendNotification);
            c.mtc_play_head_position.setText(text, juce::dontSendNotification);
            std::lock_guard<std::mutex> lock(mtc_mutex);
            mtc_update_queued = false;
        });
}

void base_rc_editor_t::show_mtc_device_error(const std::string& device_name)
{
    auto* explanation = dynamic_cast<text_editor_t*>(
        shared::findChildWithName(&controls.mtc_settings_window, "mtc_explanation_lbl", false));
    if (explanation == nullptr)
        return;
    const juce::Colour red(c_mtc_warning_colour);
    explanation->setText("Can't use \"" + juce::String::fromUTF8(device_name.c_str()) +
                             "\". Likely it is in use by other software.",
                         true);
    explanation->setColour(juce::TextEditor::textColourId, red);
    explanation->applyColourToAllText(red, true);
    startTimer(mtc_message_timer_id, mtc_message_timer_period_ms);
}
