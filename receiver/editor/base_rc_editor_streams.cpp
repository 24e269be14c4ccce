// The stream and MIDI choices of the controller: the drop-downs' change handler, the stream
// lists a session offers, the stream description lines and the MIDI controls.

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/rc_stream_choices.h"

namespace
{
/// MIDI output kinds as the "enable_midi_out" drop-down names them.
const juce::String c_midi_daw_out = "Plugin Output";
// Shown when neither output kind is on. choose_midi_output has no test for it: a text that is
// neither the plugin output nor the port name switches both kinds off.
const juce::String c_no_midi_out = "None";

/// shared::midi_out_type_t
constexpr int c_midi_out_virtual = 0;
constexpr int c_midi_out_daw = 1;
} // namespace

// Tells the drop-downs apart by address. Lists are refilled with asynchronous notifications, so a
// handler runs after the refill has returned and reads the selection as it is then.
void base_rc_editor_t::comboBoxChanged(juce::ComboBox* box)
{
    auto& c = controls;
    if (box == &c.stream)
    {
        // Id 0 means nothing is selected, as after show_new_streams has cleared the list and found
        // no streams to offer; that is not a choice.
        if (c.stream.getSelectedId() > 0)
            choose_stream();
    }
    else if (box == &c.midi_stream)
        choose_midi_stream();
    else if (box == &c.recorded_files)
        choose_recording();
    else if (box == &c.enable_midi_out)
        choose_midi_output();
    else if (box == &c.midi_latency)
        choose_midi_latency();
}

void base_rc_editor_t::choose_stream()
{
    const std::shared_ptr<ws_client_recv_t> ws = core.get_ws(session());
    if (!ws)
        return;
    const std::string name = controls.stream.getText().toStdString();
    const auto outputs = ws->outputs();
    // The item id is the output's position when the list was shown; the name decides, since
    // the offered list may have changed since.
    const size_t pos = static_cast<size_t>(controls.stream.getSelectedId() - 1);
    std::shared_ptr<shared::output_t> chosen;
    // Id 3 gives position 2; if outputs[2] still has the shown name it is taken at once. Trying
    // the position first matters when two outputs share a name, since the scan below settles on
    // the first of them.
    if (pos < outputs.size() && outputs[pos] && outputs[pos]->name == name)
        chosen = outputs[pos];
    for (size_t i = 0; !chosen && i < outputs.size(); ++i)
        if (outputs[i] && outputs[i]->name == name)
            chosen = outputs[i];
    if (!chosen)
        return;
    // Tells the relay (when open), ignores clocks until it confirms, restarts the arrival stamps
    // and moves the sync channel from the output it leaves to the chosen one.
    ws->select_output(chosen->id);
}

void base_rc_editor_t::choose_midi_stream()
{
    const int id = controls.midi_stream.getSelectedId();
    if (id < 1)
    {
        // Id 0, a list without a selection, must leave the MIDI setting as it is; only -2 switches
        // MIDI off.
        if (id == -2)
            core.set_midi_out_global_enable(false);
        return;
    }
    // Comes before the client lookup, so choosing an output enables MIDI even when the session has
    // no client.
    core.set_midi_out_global_enable(true);
    const std::shared_ptr<ws_client_recv_t> ws = core.get_ws(session());
    if (!ws)
        return;
    const auto outputs = ws->outputs();
    const size_t pos = static_cast<size_t>(id - 1);
    if (pos < outputs.size() && outputs[pos])
        ws->change_midi_output(outputs[pos]->id);
}

// Keeps at most one output kind on, as each branch sets both flags. show_midi_state does the
// reverse and turns the flags back into an entry.
void base_rc_editor_t::choose_midi_output()
{
    const juce::String text = controls.enable_midi_out.getText();
    if (text == c_midi_daw_out)
    {
        core.set_midi_out_type_enable(c_midi_out_daw, true);
        core.set_midi_out_type_enable(c_midi_out_virtual, false);
    }
    else
    {
        core.set_midi_out_type_enable(c_midi_out_daw, false);
        // The virtual output's entry carries the port name, so it is recognised by comparing with
        // that label.
        core.set_midi_out_type_enable(c_midi_out_virtual, text == controls.midi_port_name.getText());
    }
}

void base_rc_editor_t::choose_midi_latency()
{
    core.set_midi_latency(midi_latency_from_text(controls.midi_latency.getText()));
}

// Rebuilds both lists from the offered outputs, then selects what the session uses. A selection
// made with a notification comes back through comboBoxChanged and is carried out as if the user
// had made it.
void base_rc_editor_t::show_new_streams(const std::vector<std::shared_ptr<shared::output_t>>& outputs)
{
    auto& c = controls;
    const uint32_t s = session();
    const rc_stream_items_t items = make_stream_items(outputs, core.output_id(s), core.midi_output_id(s));

    c.stream.clear(juce::sendNotificationAsync);
    c.midi_stream.clear(juce::sendNotificationAsync);
    for (const auto& [id, text] : items.stream)
        c.stream.addItem(juce::String::fromUTF8(text.c_str()), id);
    for (const auto& [id, text] : items.midi_stream)
        c.midi_stream.addItem(juce::String::fromUTF8(text.c_str()), id);
    if (items.stream.empty())
        return;

    // Ids are positions plus one, because id 0 stands for no selection in a juce::ComboBox:
    // position 0 becomes id 1.
    int stream_id = items.stream_pos + 1;
    if (items.stream_pos < 0)
    {
        // The output the session asked for is not offered (any more). The session and its
        // connection stay; the first offered stream is chosen instead, which switches the
        // client over to it.
        lgr_dbg(lgr_area_ui, "base_rc_editor_t::show_new_streams - output %s not offered, choosing the first",
                core.output_id(s).c_str());
        stream_id = items.stream.front().first;
    }
    c.stream.setSelectedId(stream_id, juce::sendNotificationAsync);

    // Without a match the first entry is selected with a notification, so that choose_midi_stream
    // puts it into effect; a match is what the session already uses.
    if (items.midi_pos < 0)
        c.midi_stream.setSelectedId(c.midi_stream.getItemId(0), juce::sendNotificationAsync);
    else
    {
        c.midi_stream.setSelectedId(items.midi_pos + 1, juce::dontSendNotification);
        c.midi_stream.make_current_submenu_sequence_ticked();
    }
}

void base_rc_editor_t::show_output(const std::string&)
{
    auto& c = controls;
    const shared::audio_format format = core.audio_format(session()).value_or(shared::audio_format{});
    c.quality.setText(stream_quality_text(format), juce::dontSendNotification);
    c.sr_src.setText(stream_rate_text(format.sample_rate), juce::dontSendNotification);
    c.m_sr_dst.setText(host_rate_text(core.getSampleRate()), juce::dontSendNotification);
}

void base_rc_editor_t::show_midi_output(const std::string& midi_output_id)
{
    const std::shared_ptr<ws_client_recv_t> ws = core.get_ws(session());
    if (!ws)
        return;
    const auto outputs = ws->outputs();
    // Position i has id i + 1, the reverse of choose_midi_stream. No notification is sent, since
    // it would ask the client for the same output again. While MIDI is off the selection is left
    // alone.
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i] && outputs[i]->id == midi_output_id && core.is_midi_out_enabled())
        {
            controls.midi_stream.setSelectedId(static_cast<int>(i) + 1, juce::dontSendNotification);
            controls.midi_stream.make_current_submenu_sequence_ticked();
        }
}

void base_rc_editor_t::show_midi_state()
{
    auto& c = controls;
    const bool connected = core.uistate(session()).connected;
    const bool midi_on = core.is_midi_out_enabled();
    if (!midi_on)
    {
        // Selecting the entry that is already selected sends nothing in juce::ComboBox, so
        // repeated refreshes with MIDI off do not keep calling the handler.
        c.midi_stream.setSelectedId(c_midi_stream_none_id, juce::sendNotificationAsync);
        c.midi_stream.make_current_submenu_sequence_ticked();
    }
    const bool visible = connected && midi_on;
    for (juce::Component* comp :
         {static_cast<juce::Component*>(&c.midi_port_name), static_cast<juce::Component*>(&c.enable_midi_out),
          static_cast<juce::Component*>(&c.midi_out_label), static_cast<juce::Component*>(&c.midi_latency_label),
          static_cast<juce::Component*>(&c.midi_latency)})
        comp->setVisible(visible);
    c.midi_activity.setEnabled(visible);

    // The plugin output is tested first, so it wins should both flags be set.
    const juce::String kind = core.is_midi_out_daw_enabled()       ? c_midi_daw_out
                              : core.is_midi_out_virtual_enabled() ? c.midi_port_name.getText()
                                                                   : c_no_midi_out;
    c.enable_midi_out.set_selected_item_by_name(kind.toStdString(), juce::dontSendNotification);
    // Sent with a notification, unlike the line above: a changed entry passes through
    // choose_midi_latency, which gives the core the value read back from the entry's text.
    c.midi_latency.set_selected_item_by_name(midi_latency_item_text(core.get_midi_latency()),
                                             juce::sendNotificationAsync);
}

void base_rc_editor_t::show_midi_error_state()
{
    if (core.is_midi_late())
        message_t::launch("MIDI integrity error. Please increase latency.", &controls.connect, false, {0, 20},
                          juce::Colours::black);
}
