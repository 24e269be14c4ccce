// The MIDI time code panel's side of the controller: building the panel, filling it from the
// generator and applying its changes, the time code display and the output warning.

#include "common/config.h"
#include "common/logger.h"
#include "common/timecode.h"
#include "gui_components/layout/find_child.h"
#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/mtc_choices.h"
#include "receiver/editor/mtc_panel.h"
#include "receiver/editor/rc_layout.h"
#include "receiver/plugin/plugin_processor_recv.h"

namespace
{
/// Debug lines of the time-code panel: the window's area and MIDI.
constexpr uint32_t c_area_mtc = lgr_area_ui | lgr_area_midi;

/// Hands the generator its settings with one field changed by change.
template <typename F>
void change_mtc_settings(base_rc_processor_t& core, F&& change)
{
    // Without a generator the change is never called, so nothing done inside it, such as opening a
    // device, happens either.
    mtc_generator_t* generator = core.get_mtc_generator();
    if (generator == nullptr)
        return;
    // Works on a copy of the current settings: fields that change leaves alone go back as they
    // were. The generator gets the result only after change has returned, so a device opened
    // inside change is opened before the new settings arrive.
    mtc_settings_t s = generator->settings();
    change(s);
    generator->update_settings(s);
}

/// The output drop-down's choice: the map entry's output, opened when it is an external one;
/// when another device had to be opened instead, the settings and the drop-down say which.
void choose_mtc_output(base_rc_editor_t& w, combobox_t& box)
{
    const int id = box.getSelectedId();
    change_mtc_settings(
        w.core,
        [&](mtc_settings_t& s)
        {
            // Item ids mean something only through the map that fill_mtc_window_devices built
            // along with the list. For an unknown id, the return leaves just this lambda, and the
            // settings are handed back unaltered.
            const auto it = w.m_mtc_midi_device_map.find(id);
            if (it == w.m_mtc_midi_device_map.end())
            {
                lgr_err(lgr_area_ui,
                        "base_rc_editor_t::setup_mtc_window_handlers non existing id: %d in m_mtc_midi_device_map", id);
                return;
            }
            s.output = it->second.first;
            s.output_device_name = it->second.second.name.toStdString();
            s.output_device_id = it->second.second.identifier.toStdString();
            lgr_dbg(c_area_mtc, "mtc_output->onChange: %s, %s, %s", mtc_string_from_output(s.output),
                    s.output_device_name.c_str(), s.output_device_id.c_str());
            if (s.output != mtc_out_ext_device)
            {
                // An output of another kind needs no external device, so the one in use is let go.
                // The return still lets the new kind, name and identifier reach the generator.
                w.core.delete_mtc_out_ext_device();
                return;
            }
            // The call answers with the device it really opened. Name and identifier must both
            // match the choice; otherwise the settings take over the opened device's pair, while
            // the kind stays external.
            const juce::MidiDeviceInfo opened = w.core.create_mtc_out_ext_device(s);
            if (opened.name.toStdString() == s.output_device_name &&
                opened.identifier.toStdString() == s.output_device_id)
                return;
            s.output_device_name = opened.name.toStdString();
            s.output_device_id = opened.identifier.toStdString();
            for (const auto& [item, entry] : w.m_mtc_midi_device_map)
                if (entry.first == mtc_out_ext_device && entry.second.name == opened.name &&
                    entry.second.identifier == opened.identifier)
                {
                    // Moves the drop-down to the entry of the opened device. Sending a
                    // notification here would run onChange again, and with it this whole function.
                    box.setSelectedId(item, juce::dontSendNotification);
                    box.make_current_submenu_sequence_ticked();
                    break;
                }
            lgr_dbg(c_area_mtc, "mtc_output->onChange(2) rolling back device (failed to select)");
        });
}
} // namespace

void base_rc_editor_t::build_mtc_window()
{
    // The pointer doubles as the "already built" mark: a second call keeps the existing fonts and
    // controls, which the handlers hold by raw pointer.
    if (mtc_panel != nullptr)
        return;
    const mtc_panel_fonts_t fonts = make_mtc_panel_fonts(rc::normal_font, rc::bold_font, rc::extra_font);
    extra_11_66 = fonts.extra_11_66;
    regular_12_88 = fonts.regular_12_88;
    bold_16_24 = fonts.bold_16_24;
    extra_11_1 = fonts.extra_11_1;
    // setup_mtc_window_handlers looks these controls up by name, so it has to run after this.
    mtc_panel = std::make_shared<mtc_panel_t>(controls.mtc_settings_window, controls.mtc_play_head_position, fonts);
}

void base_rc_editor_t::mtc_frame_changed(const shared::timecode_t& frame)
{
    // The time-code thread is real-time: copy the frame, and queue at most one display update;
    // frames arriving meanwhile only replace the one it will show.
    {
        std::lock_guard<std::mutex> lock(mtc_mutex);
        mtc_latest = frame;
        // If frames A, B and C arrive before the job runs, A queues it, B and C only overwrite
        // mtc_latest, and the job shows C. The lock ends with the block, so it isn't held while
        // the job is queued.
        if (mtc_update_queued)
            return;
        mtc_update_queued = true;
    }
    exec_on_main_thread(
        [this]
        {
            // Taken and released in one step: a frame that comes after it queues the next update,
            // so the last frame of a run is always the one left on show.
            shared::timecode_t tc;
            {
                std::lock_guard<std::mutex> lock(mtc_mutex);
                tc = mtc_latest;
                mtc_update_queued = false;
            }
            auto& c = controls;
            // The live colour is set only when mtc_recent turns from false to true, not again for
            // each frame of a run.
            if (!c.mtc_recent)
            {
                c.mtc_recent = true;
                for (label_t* l : {&c.play_head_position, &c.mtc_play_head_position})
                    l->setColour(juce::Label::textColourId, juce::Colour(c_mtc_live_colour));
            }
            const juce::String text(shared::timecode_print(tc));
            c.play_head_position.setText(text, juce::dontSendNotification);
            c.mtc_play_head_position.setText(text, juce::dontSendNotification);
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
    // In a JUCE text editor setColour by itself governs text inserted later; this call recolours
    // the warning already placed in it.
    explanation->applyColourToAllText(red, true);
    // Starting a running timer restarts its count: with errors at 0 s and 2 s, the warning stays
    // until about 5.5 s.
    startTimer(mtc_message_timer_id, mtc_message_timer_period_ms);
}

void base_rc_editor_t::setup_mtc_window_handlers()
{
    mtc_generator_t* generator = core.get_mtc_generator();
    if (generator == nullptr)
        return;
    const mtc_settings_t s = generator->settings();
    juce::Component* panel = &controls.mtc_settings_window;
    auto* fps = dynamic_cast<combobox_t*>(shared::findChildWithName(panel, "mtc_fps", false));
    auto* output = dynamic_cast<combobox_t*>(shared::findChildWithName(panel, "mtc_output", false));
    auto* is_on = dynamic_cast<switch_button_t*>(shared::findChildWithName(panel, "mtc_is_on", false));
    auto* offset = dynamic_cast<text_editor_t*>(shared::findChildWithName(panel, "mtc_frame_offset", true));
    // All four controls are checked before the first is bound, so a panel that lacks one is left
    // wholly unbound rather than half working.
    if (fps == nullptr || output == nullptr || is_on == nullptr || offset == nullptr)
    {
        lgr_err(lgr_area_ui, "base_rc_editor_t::setup_mtc_window_handlers - the panel lacks a control");
        return;
    }

    // Each control's action lives in the control itself, so it goes with the window.
    fps->onChange = [this, fps]
    {
        mtc_fps_t rate;
        if (mtc_fps_from_item_id(fps->getSelectedId(), rate))
            change_mtc_settings(core, [rate](mtc_settings_t& st) { st.fps = rate; });
    };
    // JUCE keeps item id 0 for "nothing selected", so ids are the enum value plus one: value 0 is
    // item 1, value 2 is item 3. onChange is already bound, so the selection is made silently to
    // avoid writing the settings straight back.
    fps->setSelectedId(static_cast<int>(s.fps) + 1, juce::dontSendNotification);
    fps->make_current_submenu_sequence_ticked();

    // Fills the map as well as the list, so it comes before the handler that looks choices up in
    // that map.
    fill_mtc_window_devices(output, s.output,
                            juce::MidiDeviceInfo(juce::String::fromUTF8(s.output_device_name.c_str()),
                                                 juce::String::fromUTF8(s.output_device_id.c_str())));
    output->onChange = [this, output] { choose_mtc_output(*this, *output); };

    is_on->onClick = [this, is_on]
    {
        // The new state is the opposite of the one shown. The generator is told first, then this
        // switch and mtc_on_off are set alike without notification.
        const bool on = !is_on->getToggleState();
        change_mtc_settings(core, [on](mtc_settings_t& st) { st.is_on = on; });
        is_on->setToggleState(on, juce::dontSendNotification);
        controls.mtc_on_off.setToggleState(on, juce::dontSendNotification);
    };
    is_on->setToggleState(s.is_on, juce::dontSendNotification);

    offset->onTextChange = [this, offset]
    {
        // Runs on every edit, not just on Return, so each intermediate text is parsed and applied
        // at once.
        const int32_t frames = frame_offset_from_text(offset->getText().toStdString());
        change_mtc_settings(core, [frames](mtc_settings_t& st) { st.offset_frames = frames; });
    };
    // The false keeps this initial fill from calling onTextChange.
    offset->setText(juce::String(s.offset_frames), false);
}

void base_rc_editor_t::fill_mtc_window_devices(juce::ComboBox* box, mtc_output_t kind,
                                               const juce::MidiDeviceInfo& device)
{
    if (box == nullptr)
        return;
    // List and map are emptied together, since an old id could otherwise lead to a device of the
    // previous list. Clearing silently keeps a bound onChange from running with id 0, which the
    // map lacks.
    box->clear(juce::dontSendNotification);
    m_mtc_midi_device_map.clear();
    const bool daw_out = g_config->mtc_daw_out;
    lgr_dbg(c_area_mtc,
            "plugin_editor_recv_t::fill_mtc_window_devices, g_config.mtc_daw_out: %d, selected_output_kind: %s, "
            "juce::MidiDeviceInfo selected: %s, %s",
            daw_out ? 1 : 0, mtc_string_from_output(kind), device.name.toRawUTF8(), device.identifier.toRawUTF8());

    // Stays empty when the processor is of another type; the list is then made with an empty port.
    juce::MidiDeviceInfo own_port;
    if (const auto* processor = dynamic_cast<const plugin_processor_recv_t*>(&core))
        own_port = processor->get_midi_port_info();
    juce::Array<juce::MidiDeviceInfo> outputs;
    // With no device source the outputs array stays empty, and the list is still built from the
    // remaining arguments.
    if (const auto devices = core.get_midi_devices())
        for (const auto& d : devices->list_outputs())
            outputs.add(d);
    if (lgr_enabled(c_area_mtc, lgr_lod_dbg))
    {
        lgr_dbg(c_area_mtc, "MIDI devices (%d):", outputs.size());
        for (int i = 0; i < outputs.size(); ++i)
            lgr_dbg(c_area_mtc, "%d: %s %s", i, outputs[i].name.toRawUTF8(), outputs[i].identifier.toRawUTF8());
    }

    const mtc_device_list_t list = make_mtc_device_list(daw_out, own_port, outputs, kind, device);
    for (const auto& item : list.items)
    {
        // A device without a name is still offered, under its identifier.
        const juce::String text = juce::String::fromUTF8(item.text.c_str());
        // The at() throws if an unnamed item has no map entry, so make_mtc_device_list must supply
        // one under the same id.
        box->addItem(text.isNotEmpty() ? text : list.map.at(item.id).device.identifier, item.id);
        if (item.separator_after)
            box->addSeparator();
    }
    for (const auto& [id, entry] : list.map)
        m_mtc_midi_device_map[id] = {entry.kind, entry.device};
    // An id of 0 leaves the freshly cleared box with nothing selected.
    if (list.selected_id != 0)
        box->setSelectedId(list.selected_id, juce::dontSendNotification);
}
