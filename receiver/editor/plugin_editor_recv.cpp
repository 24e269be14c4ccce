/*
 * Builds the receiver window into one column of controls, binds it to the processor's current
 * session and keeps its state lines up to date. The constructor lays out the controls, replays the
 * session state through the same handlers that later events use, installs the wake handlers and
 * registers as a listener last; the destructor starts by undoing that registration. Event handlers
 * move to the message thread and read the state again there instead of trusting the values passed
 * in. Work that needs the host's window waits for the first paint, and the places of open panels
 * pass from one window to the next in processor.window_rows.
 */
#include "receiver/editor/plugin_editor_recv.h"

#include <cmath>
#include <cstdio>

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "receiver/editor/rc_desktop.h"
#include "receiver/recorder/record_file.h"

namespace
{
// Takes the child as a bare pointer because the controls placed this way are members that live
// elsewhere. Kind and gap are set before the child is added, so the parent finds them ready.
template <typename T>
void place(component_t& parent, T& child, int kind, int gap)
{
    child.layout_kind = kind;
    child.gap = gap;
    parent.add_child_block(&child);
}

/// A number in its shortest decimal form (44.1, 48, 0.5).
std::string shortest(double value)
{
    // %g keeps six significant digits and drops trailing zeros: 48.0 gives "48", 44.1 gives "44.1"
    // and 0.1234567 gives "0.123457". The longest result, with sign and exponent, is well under 32
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// In pixels. The panel is 272 wide in a column of 303, which leaves 31 for both sides together.
constexpr int c_stream_panel_width = 272;
constexpr int c_stream_panel_height = 252;
constexpr int c_recordings_row_height = 90;
constexpr int c_panel_restore_delay_ms = 100;

/// The receiver remembers its panels' places from the window's top-left corner.
child_window_t::origin_fn window_origin(juce::Component* top)
{
    // The position is read at each call, so a window that has been moved gives its present corner.
    // The lambda holds a bare pointer: top must still exist when it is called.
    return [top](const child_window_t&) { return top->getScreenPosition(); };
}
} // namespace

// The processor must outlive the window, since the destructor still writes to it. Member order
// matters too: processor is declared ahead of meter_reader, whose initialiser reads it, and the
// inherited controls exist before panels receives them.
plugin_editor_recv_t::plugin_editor_recv_t(plugin_processor_recv_t& p)
    : juce::AudioProcessorEditor(p), block_t(this), base_rc_editor_t(p), processor(p),
      panels(controls, p, p.get_last_mtc_frame_ms())
{
    auto& c = controls;

    // 5, 6, 7: the look-and-feel, the content, the info icon over it.
    setLookAndFeel(&look);
    lay_out();

    // 8, 9.
    c.update.setVisible(false);
    // A negative port number means there is no port; the label and the menu item then both read
    // "None".
    const juce::String port = processor.get_midi_port_num() >= 0 ? processor.get_midi_port_info().name : "None";
    c.midi_port_name.setText(port, juce::dontSendNotification);
    c.enable_midi_out.addItem(port, 3);
    c.enable_midi_out.setVisible(true);
    c.midi_latency.setVisible(true);
    c.midi_latency.setLookAndFeel(&look);
    c.blocked_recorder.setVisible(false);

    // 10, 11. The waveform view: meter, hint font and the name of the take a drag hands out;
    // the player makes its pictures as wide as the view.
    c.wave_form.meter_source = processor.get_meter();
    c.wave_form.hint_font = style.record->bold_11_76;
    c.wave_form.name_provider = [this] { return get_current_sound_name(); };
    c.wave_form.setOpaque(true);
    c.wave_form.clear_gui();
    if (audio_player_t* player = processor.get_player())
        player->set_view_columns(c.wave_form.column_count);

    // 12. Bind to the processor's current session and replay its state through the queue.
    bind_session(processor.current_session());
    // Read after bind_session, because session() names the session the window is bound to. The
    // calls below stand in for events that fired before this window existed. Without a client they
    // use an empty output list and a latency of 0.5.
    const uint32_t s = session();
    base_rc_editor_t::state_restored(s);
    connection_status_changed(s);
    const auto client = processor.get_ws(s);
    send_new_streams(s, client ? client->outputs() : std::vector<std::shared_ptr<shared::output_t>>{});
    midi_state_changed();
    output_changed(s, processor.output_id(s), {});
    latency_changed(s, client ? client->latency.load() : 0.5);

    // 13, 14.
    setResizable(false, false);
    // A JUCE editor has to have its size by the end of its constructor, as the host takes its own
    // window's size from it.
    setSize(style.record->window_width, style.record->window_height);
    redraw.add(&c.meter);
    redraw.add(&c.wave_form);
    // The MIDI light's timer, the meter and the waveform stop while what they show stands
    // still; the processor wakes them when it changes.
    // The sender time shown follows on the same timer.
    const auto start_midi_timer = [this]
    {
        // Starting a JUCE timer that is already running resets its countdown, so frequent wakes
        // could keep putting off the next tick.
        if (!isTimerRunning(midi_timer_id))
            startTimer(midi_timer_id, midi_timer_period_ms);
    };
    processor.midi_wake.set_handler(start_midi_timer);
    core.time_wake.set_handler(start_midi_timer);
    processor.meter_wake.set_handler(
        [this]
        {
            controls.meter.wake();
            controls.wave_form.wake();
        });
    // The meter and the waveform share one wake. Whichever comes to rest arms it, and the handler
    // above then wakes both.
    c.meter.on_still = [this] { processor.meter_wake.arm(); };
    c.wave_form.on_still = [this] { processor.meter_wake.arm(); };

    // 15. The sync switch shows the processor's setting; the user may change it here.
    c.synchronization.setToggleState(processor.is_sync_used(), juce::dontSendNotification);

    // 16. The saved sessions, most recent first.
    for (const auto& [name, link] : processor.get_session_list())
        if (!name.empty())
            c.session_list.add_item(juce::String::fromUTF8(name.c_str()), false);

    // 17. The recordings menu's entries (made by the styling) get their actions.
    for (auto& item : c.record_menu.items)
    {
        // Entries are matched by their text, so these strings must equal those the styling gives.
        // An entry with another text gets no action here.
        if (item.text == "Show recording folder")
            item.action = [this] { show_recording_folder(); };
        else if (item.text == "Copy")
            item.action = [this] { copy_recording(); };
    }

    // 18. Last: from here on the session core's events reach the window.
    processor.add_listener(this);
}

plugin_editor_recv_t::~plugin_editor_recv_t()
{
    // The listener goes first, so no session event reaches a window that is being taken apart. The
    // handlers cleared next capture this and would otherwise outlive it in the processor and the
    // core.
    processor.remove_listener(this);
    processor.midi_wake.set_handler({});
    core.time_wake.set_handler({});
    processor.meter_wake.set_handler({});
    controls.meter.on_still = nullptr;
    controls.wave_form.on_still = nullptr;

    // Panels that are open now reopen with the next window, at the same offsets from it (the
    // restore places from the window too).
    auto* top = getTopLevelComponent();
    // Kept in the processor because it outlives this window; restore_panels of the next window
    // reads it. Taken before the panels' deinit below.
    processor.window_rows = child_window_t::open_panels(top, window_origin(top));

    child_window_t::deinit(top);
    // JUCE expects a look-and-feel to be detached from its components before it is destroyed.
    controls.midi_latency.setLookAndFeel(nullptr);
    setLookAndFeel(nullptr);
    // Registered in the first paint. A window closed before that has nothing to remove, and the
    // call then does nothing.
    juce::Desktop::getInstance().removeFocusChangeListener(this);
}

// The order of the calls is the order of the rows from top to bottom. Moving a control in the
// window means moving its call here.
void plugin_editor_recv_t::lay_out()
{
    const auto& l = *style.record;
    auto& c = controls;

    auto main = add_column(l.window_width, 0);
    main->fill = true;
    main->justification = juce::Justification::left;

    place(*main, c.kestrova_logo, layout_row, 6);
    place(*main, c.session_name, layout_row, 6);
    place(*main, c.connect, layout_row, 10);
    place(*main, c.login_status, layout_row, 0);
    // With a row height of 20 this row is int(0.7 * 20) = 14 pixels high. The update control is an
    // overlay, so it shares the row with the quality label.
    auto quality_row = main->add_row(int(0.7 * l.row_height), 0);
    place(*quality_row, panels.quality_latency_label, layout_row, 0);
    place(*quality_row, c.update, layout_overlay, 0);

    place(*main, c.play_head_position, layout_row, 4);

    // The level meter, with the time-code switch at its right.
    auto meter_row = main->add_row(c.meter.getHeight(), 5);
    place(*meter_row, c.meter, layout_overlay, 0);
    c.mtc_on_off.add_state_image(switch_button_t::image_on, "mtc_on_svg");
    c.mtc_on_off.add_state_image(switch_button_t::image_off, "mtc_off_svg");
    c.mtc_on_off.setSize(90, 20);
    c.mtc_on_off.justification = juce::Justification::right | juce::Justification::verticallyCentred;
    c.mtc_on_off.margin_right = 8;
    place(*meter_row, c.mtc_on_off, layout_overlay, 0);

    auto stream_panel = std::make_shared<component_t>("stream_panel");
    stream_panel->setSize(c_stream_panel_width, c_stream_panel_height);
    stream_panel->bg_colour = juce::Colour(0xff1e1e1e);
    stream_panel->radius = 10.0f;
    stream_panel->corner_mask = 0xf;
    stream_panel->layout_kind = layout_row;
    stream_panel->gap = 8;
    place(*stream_panel, panels.stream_parameters, layout_row, 2);
    place(*stream_panel, c.stream_label, layout_row, 2);
    place(*stream_panel, c.stream, layout_row, 1);
    place(*stream_panel, c.midi_stream_label, layout_row, 3);
    place(*stream_panel, c.midi_stream, layout_row, 1);
    auto latency_row = stream_panel->add_row(l.row_height, 3);
    place(*latency_row, c.midi_latency_label, layout_column, 14);
    place(*latency_row, c.midi_latency, layout_column, 1);
    place(*stream_panel, c.midi_out_label, layout_row, 3);
    place(*stream_panel, c.enable_midi_out, layout_row, 1);
    place(*stream_panel, panels.user_name_holder, layout_row, 5);
    // Unlike the member controls, this panel is created here, so it is handed over as a shared_ptr
    // that keeps it alive after the local one ends.
    main->add_child_block(std::static_pointer_cast<block_t>(stream_panel));

    place(*main, c.synchronization, layout_row, 6);
    place(*main, c.blocked_recorder, layout_row, 2);

    auto recordings = main->add_row(c_recordings_row_height, 1);
    recordings->bg_colour = l.recorder_colour;
    place(*recordings, c.recorded_files, layout_row, 1);
    place(*recordings, c.wave_form, layout_row, 0);
    place(*recordings, c.rec, layout_row, 0);
    place(*recordings, c.delete_record, layout_overlay, 0);

    // Added to the window itself and not to main, so it takes no row of the column.
    c.info_icon.layout_kind = layout_overlay;
    add_child_block(&c.info_icon);
}

// A processor without a generator counts as off.
bool plugin_editor_recv_t::mtc_generator_on() const
{
    const mtc_generator_t* generator = processor.get_mtc_generator();
    return generator != nullptr && generator->settings().is_on;
}

std::optional<uint32_t> plugin_editor_recv_t::last_midi_ms() const
{
    // The counter's value 0 is its start: no message yet.
    const uint32_t last = processor.get_last_midi_ms();
    return last != 0 ? std::optional<uint32_t>(last) : std::nullopt;
}

void plugin_editor_recv_t::midi_light_resting()
{
    // Arming has to come before the second look. In the reverse order, a message arriving between
    // the two would find the wake unarmed and the timer stopped.
    processor.midi_wake.arm();
    core.time_wake.arm();
    // A message or time between the last look and the arming wakes nobody: look once more.
    if (midi_lit() || time_report_pending())
        startTimer(midi_timer_id, midi_timer_period_ms);
}

// ---- Painting, panels and focus -----------------------------------------------------------

void plugin_editor_recv_t::paint(juce::Graphics& g)
{
    g.fillAll(style.record->background_colour);
    if (first_paint_done)
        return;
    // The panels are set up here because the editor has no parent window while it is being
    // constructed. The flag is set first, so a repaint caused by the set-up does not run it again.
    first_paint_done = true;
    auto& c = controls;
    for (child_window_t* panel :
         {&c.info_window, &c.password_window, &c.mtc_settings_window, &c.input_user_name, &c.wait_approve})
        panel->init(this);
    // The window may be closed within the delay; the safe pointer is then null and the callback
    // does nothing.
    juce::Component::SafePointer<plugin_editor_recv_t> safe(this);
    juce::Timer::callAfterDelay(c_panel_restore_delay_ms,
                                [safe]
                                {
                                    if (safe)
                                        safe->restore_panels();
                                });
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

// The rows hold offsets from the window's corner. With the window now at (500, 200), an offset of
// (20, 30) puts the panel at (520, 230).
void plugin_editor_recv_t::restore_panels()
{
    auto* top = controls.kestrova_logo.getTopLevelComponent();
    child_window_t::reopen_panels(top, processor.window_rows, window_origin(top));
}

void plugin_editor_recv_t::globalFocusChanged(juce::Component* focused)
{
    // JUCE reports focus changes of the whole process, so the component may belong to another
    // window, or be null when nothing has focus; both count as outside. has_focus still holds the
    // previous state here, so menus are dismissed just on the step from inside to outside, and not
    // under AAX.
    const bool inside = focused != nullptr && (focused == this || isParentOf(focused));
    if (processor.wrapperType != juce::AudioProcessor::wrapperType_AAX && has_focus && !inside)
        juce::PopupMenu::dismissAllActiveMenus();
    has_focus = inside;
    repaint();
}

// ---- Stream texts -------------------------------------------------------------------------

void plugin_editor_recv_t::connection_status_changed(uint32_t index)
{
    // The controller's work goes first, then the window's step is queued. That step reads the
    // window's own session, not index.
    base_rc_editor_t::connection_status_changed(index);
    exec_on_main_thread([this] { show_stream_state(); });
}

// Both arguments are ignored: an event from another session just rewrites the line with this
// window's own latency.
void plugin_editor_recv_t::latency_changed(uint32_t, double)
{
    exec_on_main_thread([this] { handle_quality_latency_change(); });
}

// The texts are rebuilt even when the link is down, with a default format if none is known, so the
// labels are current when they become visible.
void plugin_editor_recv_t::show_stream_state()
{
    const bool connected = processor.uistate(session()).connected;
    panels.quality_latency_label.setVisible(connected);
    panels.stream_parameters.setVisible(connected);
    controls.midi_activity.setVisible(connected);
    handle_quality_latency_change();
    const auto format = processor.audio_format(session()).value_or(shared::audio_format{});
    panels.stream_parameters.setText(stream_text(format, processor.getSampleRate()), juce::dontSendNotification);
}

double plugin_editor_recv_t::stream_latency() const
{
    const auto client = processor.get_ws(session());
    return client ? client->latency.load() : 0.5;
}

void plugin_editor_recv_t::handle_quality_latency_change()
{
    const auto format = processor.audio_format(session()).value_or(shared::audio_format{});
    panels.quality_latency_label.setText(quality_latency_text(format, stream_latency()), juce::dontSendNotification);
}

// Codec 0 with depth 24 and latency 0.5 gives "PCM 24   0.5 sec"; codec 3 at 128000 bit/s gives
// "OPUS 128   0.5 sec". An unknown codec leaves the spaces and the latency.
juce::String plugin_editor_recv_t::quality_latency_text(const shared::audio_format& f, double latency)
{
    static const char* const c_codec_names[] = {"PCM", "MP3", "AAC", "OPUS"};
    // A codec the table does not know shows no name, and no number read from it.
    std::string text;
    if (f.codec >= 0 && f.codec <= 3)
    {
        text = c_codec_names[f.codec];
        text += " ";
        // Converting a non-finite or too large double to an integer is undefined in C++, hence the
        // limits. A bit rate outside them leaves the codec name without a number; one inside is
        // cut, so 127999 shows 127.
        if (f.codec == 0)
            text += std::to_string(f.bit_depth);
        else if (std::isfinite(f.bitrate) && f.bitrate >= 0 && f.bitrate < 1e12)
            text += std::to_string(int64_t(f.bitrate / 1000));
    }
    text += "   " + shortest(latency) + " sec";
    return juce::String::fromUTF8(text.c_str());
}

juce::String plugin_editor_recv_t::stream_text(const shared::audio_format& f, double host_rate)
{
    std::string text =
        std::to_string(f.num_channels) + " ch" + std::string(15, ' ') + shortest(f.sample_rate / 1000) + "kHz";
    // The stream rate is cut to whole hertz before it is compared. A 44100 stream in a 48000 host
    // gets "SRC"; 44100.5 in a 44100 host does not.
    if (std::isfinite(f.sample_rate) && host_rate != double(int64_t(f.sample_rate)))
        text += std::string(14, ' ') + "SRC";
    return juce::String::fromUTF8(text.c_str());
}

// ---- Recordings menu ----------------------------------------------------------------------

void plugin_editor_recv_t::show_recording_folder()
{
    // The result is dropped: if the folder is refused, the window shows nothing.
    rc_desktop_t::get().open_folder(get_recordings_folder().getFullPathName().toStdString());
}

void plugin_editor_recv_t::copy_recording()
{
    const juce::String name = controls.recorded_files.getText();
    if (name.isEmpty())
    {
        message_t::launch("no file to copy", &controls.recorded_files, false, {0, 0}, juce::Colours::black);
        return;
    }
    // An empty File means the name gave no recording in the folder; the clipboard then keeps its
    // content.
    const juce::File file = recording_in_folder(get_recordings_folder(), name);
    if (file == juce::File())
        return;
    // The clipboard gets a file URL, not a plain path; false leaves out URL parameters.
    rc_desktop_t::get().copy_to_clipboard(juce::URL(file).toString(false).toStdString());
}
