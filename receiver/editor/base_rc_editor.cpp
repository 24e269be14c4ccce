/*
 * Connects the receiver window's controls to the processor core. Core events mostly become jobs
 * queued with exec_on_main_thread, and those jobs read the current session's state and write it
 * into the controls; clicks and text entry go the other way, straight into the core. The index
 * returned by session() ties both directions together, so it has to be bound before a connection
 * is started. Timers animate the connect caption, follow MIDI activity and time reports, and put
 * back temporary texts.
 */
#include "receiver/editor/base_rc_editor.h"

#include <algorithm>
#include <cstdio>

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "gui_components/widgets/button_caption.h"
#include "receiver/editor/rc_desktop.h"
#include "receiver/recorder/record_file.h"

// The standing text of the time code panel; restore_mtc_explanation puts it back, in the colour
// below, when the message timer fires.
const char* const base_rc_editor_t::c_mtc_message =
    "*MTC will only be generated when the receiver is connected to an active streaming session";
const juce::Colour base_rc_editor_t::c_mtc_message_colour{0xff999999};

juce::File get_recordings_folder()
{
    return recordings_folder();
}

namespace
{
/// Password fields never show what was typed.
constexpr juce::juce_wchar c_password_char = 0x2022;
} // namespace

// Wires the controls in a fixed order: look, listeners, initial visibility, panel callbacks,
// values from the core, and last the MIDI timer and the time code window. One object listens to
// many controls, so the handlers further down tell them apart by address.
base_rc_editor_t::base_rc_editor_t(base_rc_processor_t& core_) : main_thread_jobs_t("base_rc_editor_t"), core(core_)
{
    auto& c = controls;

    // 1. The editors have no background of their own; tabs draw no outline.
    look.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    look.setColour(juce::TabbedButtonBar::tabOutlineColourId, juce::Colours::transparentBlack);

    // 2. The controller listens to the controls whose events it handles.
    for (juce::Button* b : {static_cast<juce::Button*>(&c.info_icon), static_cast<juce::Button*>(&c.paste_link),
                            static_cast<juce::Button*>(&c.connect), static_cast<juce::Button*>(&c.mtc_on_off),
                            static_cast<juce::Button*>(&c.update)})
        b->addListener(this);
    c.stream.addListener(this);
    c.midi_stream.addListener(this);
    c.m_sess_password.addListener(this);
    c.rec.addListener(this);
    c.recorded_files.addListener(this);
    c.synchronization.addListener(this);
    c.enable_midi_out.addListener(this);
    c.midi_latency.addListener(this);
    c.session_list.add_listener(this); // appends once
    c.delete_record.addListener(this);
    c.user_name.addListener(this);

    // 3.
    c.update.setVisible(false);
    c.sr_src.setVisible(false);
    c.latency.setVisible(false);
    c.quality.setVisible(false);

    // The session password is a secret: shown as bullets wherever it is typed or kept.
    c.m_sess_password.setPasswordCharacter(c_password_char);
    // The panel's own input field needs the bullet character too: it is a separate editor from
    // m_sess_password, and setting one leaves the other unchanged.
    c.password_window.text_area.setPasswordCharacter(c_password_char);

    // 4. The floating panels' buttons and Return keys. Each callback is owned by a control of
    // this controller and dies with it.
    c.password_window.ok_button.onClick = [this] { apply_session_password(); };
    c.password_window.text_area.onReturnKey = [this] { apply_session_password(); };
    c.input_user_name.ok_button.onClick = [this] { apply_listener_name(true); };
    // Closing the name panel takes the same path as OK; Return is the one that passes false.
    c.input_user_name.close_button.onClick = [this] { apply_listener_name(true); };
    c.input_user_name.text_area.onReturnKey = [this] { apply_listener_name(false); };
    c.wait_approve.close_button.onClick = [this] { cancel_approval(); };

    // 5-7.
    c.meter.live = core.get_meter();
    c.meter.source = c.meter.live;
    c.user_name.setText(juce::String::fromUTF8(core.get_user_name().c_str()), true);
    c.midi_latency.setTooltip("MIDI Latency in seconds");

    // 8, 9.
    startTimer(midi_timer_id, midi_timer_period_ms);
    build_mtc_window();
}

// Takes down what could still call back into this object or point at its controls, while those
// controls exist. The pending update goes first so that no queued delivery follows, then the
// message bubbles, which are launched on controls, and then the timers, whose callback uses
// members of this class.
base_rc_editor_t::~base_rc_editor_t()
{
    cancelPendingUpdate();
    message_t::close_all();
    // For a button without a parent, JUCE returns the button itself as the top-level component.
    if (auto* top = controls.connect.getTopLevelComponent())
        child_window_t::deinit(top);
    stopTimer(midi_timer_id);
    stopTimer(connecting_timer_id);
    stopTimer(mtc_message_timer_id);
    stopTimer(record_timer_id);
}

// ---- Events -------------------------------------------------------------------------------

void base_rc_editor_t::midi_state_changed()
{
    exec_on_main_thread([this] { show_midi_state(); });
}

void base_rc_editor_t::midi_error_state_changed()
{
    exec_on_main_thread([this] { show_midi_error_state(); });
}

void base_rc_editor_t::draw_wave_form(thumbnail_buffer_t buffer)
{
    // The buffer is moved into the job, which then needs nothing from the caller when it runs
    // later on the message thread.
    exec_on_main_thread([this, b = std::move(buffer)] { show_wave_form(b); });
}

void base_rc_editor_t::mtc_open_midi_device_error(const std::string& device_name)
{
    // Captured by value: the caller's string may be gone by the time the job runs.
    exec_on_main_thread([this, device_name] { show_mtc_device_error(device_name); });
}

void base_rc_editor_t::time_changed(uint32_t, const std::string& time_text)
{
    exec_on_main_thread([this, time_text] { show_time(time_text); });
}

void base_rc_editor_t::recorder_player_state_changed(bool now)
{
    // With now set, the controls are touched inside this call, so the caller must already be on
    // the message thread. Other threads have to pass false and let the queue do it.
    if (now)
        show_recorder_player_state();
    else
        exec_on_main_thread([this] { show_recorder_player_state(); });
}

void base_rc_editor_t::update_records(const juce::String& file_name, bool now)
{
    // Same contract as recorder_player_state_changed: true is for the message thread only.
    if (now)
        show_records(file_name);
    else
        exec_on_main_thread([this, file_name] { show_records(file_name); });
}

void base_rc_editor_t::state_restored(uint32_t)
{
    exec_on_main_thread([this] { restore_state(); });
}

void base_rc_editor_t::disable_remote_recorder(uint32_t)
{
    exec_on_main_thread([this] { show_disable_remote_recorder(); });
}

void base_rc_editor_t::connection_status_changed(uint32_t)
{
    // The index in the event is not used; the refresh reads the state of session() when it runs,
    // so a late job shows the session bound by then.
    exec_on_main_thread([this] { refresh_connection_status(); });
}

void base_rc_editor_t::handle_auth_message(uint32_t, const nlohmann::json& message)
{
    exec_on_main_thread([this, message] { show_auth_status(message); });
}

void base_rc_editor_t::latency_changed(uint32_t, double seconds)
{
    exec_on_main_thread(
        [this, seconds]
        {
            // A value of 0.5 gives "stream latency 0.5 sec". The buffer is local to the job, and
            // snprintf never writes past its 64 bytes.
            char text[64];
            std::snprintf(text, sizeof text, "stream latency %g sec", seconds);
            controls.latency.setText(text, juce::dontSendNotification);
        });
}

void base_rc_editor_t::midi_output_changed(uint32_t, const std::string& midi_output_id)
{
    exec_on_main_thread([this, midi_output_id] { show_midi_output(midi_output_id); });
}

void base_rc_editor_t::send_new_streams(uint32_t, const std::vector<std::shared_ptr<shared::output_t>>& outputs)
{
    // The copied vector holds shared pointers, which keep the outputs alive until the job has
    // shown them.
    exec_on_main_thread([this, outputs] { show_new_streams(outputs); });
}

void base_rc_editor_t::output_changed(uint32_t, const std::string& output_id,
                                      const std::vector<std::pair<int, std::string>>&)
{
    exec_on_main_thread([this, output_id] { show_output(output_id); });
}

void base_rc_editor_t::session_bound(uint32_t index)
{
    // Called under the core's listener lock: the generator is pointed at the session from the
    // message thread's queue, not from here.
    session_id.store(index);
    // The index is read when the job runs, not captured. If two sessions are bound in quick
    // succession, both jobs point the generator at the newer one.
    exec_on_main_thread([this] { core.set_mtcg_session_id(session()); });
}

void base_rc_editor_t::bind_session(uint32_t index)
{
    // Unlike session_bound, this sets the generator directly instead of queueing it; connect_flow
    // calls it on the message thread.
    session_id.store(index);
    // The time code follows the session the window shows.
    core.set_mtcg_session_id(index);
}

// ---- Status refresh -----------------------------------------------------------------------

void base_rc_editor_t::refresh_connection_status()
{
    auto& c = controls;
    const uint32_t s = session();
    // One snapshot serves the whole refresh, so caption, colours, panels and timer agree with each
    // other even if the core's state changes meanwhile.
    const rc_uistate_t ui = core.uistate(s);
    const juce::String name =
        ui.session_name.empty() ? juce::String("Select session") : juce::String::fromUTF8(ui.session_name.c_str());

    // 2. A session that has a name goes to the front of the saved sessions.
    if (c.session_name.getText() != name && name != "Select session")
    {
        // Reached only when the label shows another name, so repeated refreshes of an unchanged
        // session leave the saved list alone. The label is updated after this block; setting it
        // earlier would make the test above fail each time.
        const std::string link = core.session_link(s);
        auto list = core.get_session_list();
        const std::string key = name.toStdString();
        // The older entry of the same name is removed before the new one goes in front, so a name
        // occurs once and carries its latest link. With A, B, C saved, connecting to B gives B, A,
        // C.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; }), list.end());
        list.insert(list.begin(), {key, link});
        core.set_session_list(std::move(list));
        c.session_list.add_item(name, false);
    }

    // 3.
    c.session_name.setText(name, juce::dontSendNotification);

    // 4, 5. The password panel shows while the relay wants a password it has not accepted: none
    // was given yet, or the one given was refused.
    const bool ask_password = ui.password_required && (ui.wrong_password || core.session_password(s).empty());
    auto& panel = c.password_window;
    // Showing and focusing happen only on the change from hidden to visible; otherwise each status
    // refresh would pull the keyboard focus back to this field. A required password that is stored
    // and not refused keeps the panel hidden, while a refused one brings it up again.
    if (ask_password && !panel.isVisible())
    {
        panel.show();
        panel.text_area.grabKeyboardFocus();
    }
    else if (!ask_password && panel.isVisible())
        panel.hide();
    // The bubble needs text in the field, so a refusal refreshed while the field is empty shows
    // the panel without it.
    if (ui.wrong_password && panel.text_area.getText().isNotEmpty())
        message_t::launch("wrong password", &panel.ok_button, false, {0, -30}, juce::Colours::black);

    // 6.
    gui::set_button_caption(c.connect, ui.disconnected ? "Paste link to connect"
                                       : ui.connecting ? "Connecting"
                                                       : "Disconnect");
    c.connect.setToggleState(ui.connected, juce::dontSendNotification);

    // 7.
    const juce::Colour colour =
        c.status_colours[ui.is_error ? base_rc_components_t::status_alert : base_rc_components_t::status_text];
    // A JUCE text editor keeps a colour with each stretch of text. The colour is therefore set
    // before the text goes in and then applied to the whole content.
    c.login_status.setColour(juce::TextEditor::textColourId, colour);
    c.login_status.setText(juce::String::fromUTF8(ui.status.c_str()), true);
    c.login_status.applyColourToAllText(colour, true);

    // 8.
    c.update.setVisible(ui.update_available);

    // 9.
    if (ui.connecting && !ui.connected)
    {
        // Bit 0 says the connecting animation needs the timer; connecting_animation clears it. The
        // timer is started only when idle, because starting a running one would begin its period
        // again and frequent refreshes could hold back the dots.
        timer_flags |= 1u;
        if (!isTimerRunning(connecting_timer_id))
            startTimer(connecting_timer_id, connecting_timer_period_ms);
    }

    // 10.
    c.sr_src.setVisible(ui.connected);
    c.quality.setVisible(ui.connected);
    c.latency.setVisible(ui.connected);
    if (!ui.connected)
    {
        // Both panels belong to getting into a session. The test is on connected alone, so they
        // are also hidden by a refresh that finds the session still connecting.
        if (c.wait_approve.isVisible())
            c.wait_approve.hide();
        if (c.input_user_name.isVisible())
            c.input_user_name.hide();
    }

    // 11.
    audio_player_t* player = core.get_player();
    const bool playing = player && player->is_playing();
    // The meter runs for a live stream and for a playing take; losing the connection does not stop
    // it while a take plays.
    c.meter.start_meter(ui.connected || playing);

    // 12.
    if (ui.connected != last_connected)
    {
        // Everything in this block happens once per change of connection. The new value is stored
        // before the calls below, so a refresh caused by one of them would not enter the block
        // again.
        last_connected = ui.connected;
        for (label_t* l : {&c.play_head_position, &c.mtc_play_head_position})
        {
            l->setText("00:00:00", juce::dontSendNotification);
            l->setColour(juce::Label::textColourId, juce::Colour(0xffffffff));
        }
        // Goes with the white colour set above: the flag must be false whenever the labels no
        // longer show time code in green.
        c.mtc_recent = false;
        if (ui.connected)
        {
            // A playing take gives way to the live stream. Without one, the recorder and player
            // controls are updated here, at once for a session index other than 0 and through the
            // queue for index 0.
            if (playing)
                player->set_play_state(false);
            else
                recorder_player_state_changed(s != 0);
        }
        else
        {
            if (audio_recorder_t* recorder = core.get_recorder())
            {
                // The request is withdrawn before the recording is stopped, the same order
                // record_or_play uses, so no request is left standing once the connection has
                // ended.
                recorder->set_record_request(false);
                recorder->stop_recording();
            }
            recorder_player_state_changed(s != 0);
        }
        midi_state_changed();
        c.wave_form.clear_gui();
    }

    // 13, 14.
    c.num_channels.setVisible(ui.connected);
    // Queued on each refresh, not just on a change of connection, so it runs after this refresh
    // has finished.
    disable_remote_recorder(s);
}

// ---- State restore ------------------------------------------------------------------------

juce::String base_rc_editor_t::short_link(const juce::String& link)
{
    // 37 is the length of a shortened link: 17 characters, three dots, 17 characters. A link of 37
    // is returned whole; one of 50 keeps characters 0 to 16 and 33 to 49 and loses the 16 between.
    if (link.length() <= 37)
        return link;
    return link.substring(0, 17) + "..." + link.substring(link.length() - 17);
}

void base_rc_editor_t::restore_state()
{
    auto& c = controls;
    const uint32_t s = session();

    c.m_sess_password.setText(juce::String::fromUTF8(core.session_password(s).c_str()), true);
    c.session_link.setText(short_link(juce::String::fromUTF8(core.session_link(s).c_str())),
                           juce::dontSendNotification);

    audio_player_t* player = core.get_player();
    const bool playing = player && player->is_playing();
    // While a take plays it is the one chosen in the recordings list.
    update_records(playing ? get_current_sound_name() : juce::String(), true);
    // Runs after the recordings list has been filled and the playing take chosen, both done
    // directly by the call above with true.
    recorder_player_state_changed(true);

    c.synchronization.setToggleState(core.is_sync_used(), juce::dontSendNotification);
    show_midi_state();
    c.mtc_on_off.setToggleState(mtc_generator_on(), juce::dontSendNotification);
    // An open settings window is set up again for the restored state. A closed one needs nothing
    // here, since buttonClicked sets it up before showing it.
    if (c.mtc_settings_window.isShowing())
        setup_mtc_window_handlers();
}

juce::String base_rc_editor_t::get_current_sound_name() const
{
    // Item ids start at 1 and JUCE reports 0 for no selection, so any text the box shows without a
    // chosen item is not mistaken for a recording.
    return controls.recorded_files.getSelectedId() >= 1 ? controls.recorded_files.getText() : juce::String();
}

// ---- Timers -------------------------------------------------------------------------------

void base_rc_editor_t::timerCallback(int timer_id)
{
    switch (timer_id)
    {
    case connecting_timer_id:
        connecting_animation();
        break;
    case midi_timer_id:
        midi_light();
        break;
    case mtc_message_timer_id:
        restore_mtc_explanation();
        // JUCE timers repeat until stopped, so this is what makes the message timer fire once.
        stopTimer(mtc_message_timer_id);
        break;
    case record_timer_id:
        // Ticks do nothing while a record request stands. When the recorder is gone or its request
        // has been withdrawn, the controls are brought up to date.
        if (const audio_recorder_t* recorder = core.get_recorder(); recorder == nullptr || !recorder->record_request())
            show_recorder_player_state();
        break;
    default:
        break;
    }
}

void base_rc_editor_t::connecting_animation()
{
    if (timer_flags & 1u)
    {
        // Counts 0, 1, 2, 3 and back to 0, so the caption grows from "Connecting" to
        // "Connecting..." and starts over.
        dots = (dots + 1) % 4;
        const rc_uistate_t ui = core.uistate(session());
        if (!ui.connecting || ui.connected)
        {
            // The attempt is over, so the bit is cleared and a queued refresh sets the final
            // caption. Should the session be connecting again by then, that refresh sets the bit
            // and restarts the timer.
            timer_flags &= ~1u;
            connection_status_changed(session());
        }
        else
            gui::set_button_caption(controls.connect,
                                    juce::String("Connecting") + juce::String::repeatedString(".", dots));
    }
    // Stops only when no bit is left, so another user of timer_flags would keep the timer running.
    if (timer_flags == 0)
        stopTimer(connecting_timer_id);
}

bool base_rc_editor_t::show_time_report()
{
    time_report_t report;
    // Filters twice: first for a report not seen yet, then for a text that differs from the one
    // shown. A new report that reads the same returns false, and midi_light counts that as time
    // standing still.
    if (!core.take_time_report(time_report_seen, report))
        return false;
    std::string text = core.time_report_text(report);
    if (text == time_report_shown)
        return false;
    time_report_shown = std::move(text);
    show_time(time_report_shown);
    return true;
}

bool base_rc_editor_t::time_report_pending() const
{
    // A copy goes into take_time_report, so asking leaves time_report_seen unchanged and the next
    // show_time_report still finds the report.
    uint64_t seen = time_report_seen;
    time_report_t report;
    return core.take_time_report(seen, report) && core.time_report_text(report) != time_report_shown;
}

bool base_rc_editor_t::midi_lit() const
{
    const auto last = last_midi_ms();
    // False when no message has come yet. The difference is cut to 32 bits, so it stays right when
    // a 32-bit millisecond clock wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms. At exactly
    // midi_light_ms the light is already off.
    return last && uint32_t(rc_desktop_t::get().now_ms() - *last) < midi_light_ms;
}

void base_rc_editor_t::midi_light()
{
    const bool lit = midi_lit();
    controls.midi_activity.setToggleState(lit, juce::dontSendNotification);
    // Called before the test and not inside it: with the light on, a short-circuit would skip the
    // call and the time display would stop.
    const bool time_moved = show_time_report();
    // Off, with the time standing still, the timer has nothing to follow until the next
    // message or the next time the audio thread leaves.
    if (!lit && !time_moved)
    {
        // The toggle state was written above, so the light is already off when the timer that
        // would have cleared it stops.
        stopTimer(midi_timer_id);
        midi_light_resting();
    }
}

void base_rc_editor_t::restore_mtc_explanation()
{
    // The explanation is found by component name among the window's children. The first text
    // editor with that name is restored; if the window has none, nothing happens.
    for (auto* child : controls.mtc_settings_window.getChildren())
    {
        auto* editor = dynamic_cast<juce::TextEditor*>(child);
        if (!editor || child->getName() != "mtc_explanation_lbl")
            continue;
        editor->setText(c_mtc_message, true);
        editor->applyColourToAllText(c_mtc_message_colour, true);
        return;
    }
}

// ---- Buttons ------------------------------------------------------------------------------

void base_rc_editor_t::buttonClicked(juce::Button* button)
{
    auto& c = controls;
    if (button == &c.info_icon)
        c.info_window.show();
    else if (button == &c.connect)
        connect_flow();
    else if (button == &c.mtc_on_off)
    {
        setup_mtc_window_handlers();
        c.mtc_settings_window.show();
    }
    else if (button == &c.update)
        rc_desktop_t::get().open_url(core.uistate(session()).update_link);
    else if (button == &c.rec)
        record_or_play();
    else if (button == &c.synchronization)
    {
        // The toggle state read here is taken as the one before the click, so the new setting is
        // its opposite. The handler itself writes it back to the button after telling the core.
        const bool on = !c.synchronization.getToggleState();
        core.set_use_sync(on);
        c.synchronization.setToggleState(on, juce::dontSendNotification);
    }
    else if (button == &c.delete_record)
        delete_recording();
    // paste_link: listened to, but no block of the window holds it.
}

bool base_rc_editor_t::is_session_link(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char ch : text)
    {
        if (ch == '/')
            parts.emplace_back();
        else
            parts.back() += ch;
    }
    return parts.size() == 5 && (parts[0] == "http:" || parts[0] == "https:");
}

void base_rc_editor_t::connect_flow()
{
    auto& c = controls;
    const rc_uistate_t ui = core.uistate(session());
    if (ui.connecting || ui.connected)
    {
        // The connect button also ends a session: during an attempt or a connection a click only
        // stops it, and the clipboard is not read.
        core.stop_connection(session());
        return;
    }

    const std::string text = rc_desktop_t::get().clipboard_text();
    if (!is_session_link(text))
    {
        message_t::launch("no sonvia link in clipboard", &c.connect, false, {0, 0}, juce::Colours::black);
        return;
    }

    const juce::String link = juce::String::fromUTF8(text.c_str());
    if (c.session_link.getText() != link)
    {
        // restore_state may have put a shortened link into the label. Such a text differs from the
        // full link, so the label gets the full one here, before accept_session_link reads it back
        // from there.
        core.stop_connection(session());
        c.session_link.setText(link, juce::dontSendNotification);
    }

    if (core.get_user_name() == "Unknown")
    {
        // The delayed call cannot be cancelled. The pointer turns null when the connect button is
        // destroyed with this controller, and the callback then leaves without touching this.
        juce::Component::SafePointer<juce::Component> safe(&c.connect);
        juce::Timer::callAfterDelay(name_prompt_delay_ms,
                                    [this, safe]
                                    {
                                        if (safe)
                                            name_prompt();
                                    });
    }

    // The core binds every window of the processor to the new session (session_bound).
    const uint32_t index = core.accept_session_link(c.session_link.getText().trim().toStdString(), "");
    // Binds at once instead of waiting for the job queued by session_bound; otherwise the
    // start_connection call below could still use the previous session's index.
    bind_session(index);
    core.start_connection(session());
}

void base_rc_editor_t::name_prompt()
{
    const auto info = core.get_sess_info(session());
    // Checked when the delay has passed, since the session or the name may have changed. The
    // prompt appears only if the session is waiting for authorization and the listener still has
    // the placeholder name.
    if (!info || !info->for_authorization.load() || core.get_user_name() != "Unknown")
        return;
    auto& panel = controls.input_user_name;
    panel.text_area.setText(juce::String::fromUTF8(core.get_user_name().c_str()), true);
    panel.show();
}

// ---- Listener-name editor -----------------------------------------------------------------

void base_rc_editor_t::textEditorReturnKeyPressed(juce::TextEditor& editor)
{
    // m_sess_password reports to this listener as well; the address test keeps its text from being
    // taken as the listener's name.
    if (&editor == &controls.user_name)
        name_editor_return(editor);
}

void base_rc_editor_t::textEditorFocusLost(juce::TextEditor& editor)
{
    if (&editor == &controls.user_name)
        name_editor_focus_lost(editor);
}

void base_rc_editor_t::name_editor_return(juce::TextEditor&)
{
    auto& e = controls.user_name;
    const juce::String name = e.getText().trim();
    e.setText(name, false);
    // "Unknown" counts as no name, as in connect_flow, so it is refused like an empty text and the
    // focus stays in the field for another try.
    if (name.isEmpty() || name == "Unknown")
    {
        message_t::launch("enter your name", &e, false, {0, -50}, juce::Colours::black);
        e.grabKeyboardFocus();
        return;
    }
    // Giving up the focus also leads to name_editor_focus_lost, which reads the text trimmed
    // above, so both paths store the same name.
    e.giveAwayKeyboardFocus();
    core.set_user_name(name.toStdString(), true);
    controls.input_user_name.text_area.setText(name, true);
}

// Leaving the field stores any text that is not blank, without the "Unknown" test made on Return.
// A blank field shows no message and gets the core's current name back.
void base_rc_editor_t::name_editor_focus_lost(juce::TextEditor&)
{
    auto& e = controls.user_name;
    const juce::String name = e.getText().trim();
    e.setText(name, false);
    if (name.isNotEmpty())
    {
        core.set_user_name(name.toStdString(), true);
        controls.input_user_name.text_area.setText(name, true);
    }
    else
        e.setText(juce::String::fromUTF8(core.get_user_name().c_str()), false);
}

// ---- Recording, playing and deleting ------------------------------------------------------

void base_rc_editor_t::record_or_play()
{
    auto& c = controls;
    // The state before the click: set means the click stops, clear means it starts. The same
    // button records while the session is connected and plays the selected take otherwise.
    const bool on = c.rec.getToggleState();
    if (core.uistate(session()).connected)
    {
        audio_recorder_t* recorder = core.get_recorder();
        if (!on)
            c.wave_form.clear_gui();
        if (recorder)
        {
            // Starting only places a request with the recorder. Stopping withdraws the request
            // first and then ends the recording.
            recorder->set_record_request(!on);
            if (on)
                recorder->stop_recording();
        }
        recorder_player_state_changed(session() != 0);
        return;
    }
    if (c.recorded_files.getSelectedId() < 1)
    {
        message_t::launch("select file to play", &c.rec, false, {0, -58}, juce::Colours::black);
        return;
    }
    audio_player_t* player = core.get_player();
    if (!player)
        return;
    if (on)
    {
        player->set_play_state(false);
        c.meter.start_meter(false);
        // Redraws the meter once more after it has been stopped.
        c.meter.repaint();
    }
    else
    {
        // The old waveform is cleared before playback begins, so nothing drawn for the new take is
        // wiped.
        c.wave_form.clear_gui();
        player->set_play_state(true);
    }
}

void base_rc_editor_t::delete_recording()
{
    auto& c = controls;
    const juce::String name = get_current_sound_name();
    if (name.isEmpty())
    {
        message_t::launch("no file to delete", &c.recorded_files, false, {0, 0}, juce::Colours::black);
        return;
    }
    // The name is fixed here and copied into the answer's callback, so a different selection made
    // while the question is open does not change which file is deleted.
    const std::string text = "Delete \"" + name.toStdString() + "\"?";
    // The answer is dropped when the window has gone in the meantime (the desktop checks the
    // owner, a control of this controller).
    rc_desktop_t::get().ask_yes_no("Delete file ?", text, &c.recorded_files,
                                   [this, name](bool yes)
                                   {
                                       if (!yes)
                                           return;
                                       // Only a plain name directly in the recordings folder.
                                       const juce::File file = recording_in_folder(get_recordings_folder(), name);
                                       // An empty file means the name was not accepted. It is
                                       // tested first, so deleteFile is not called on it, and both
                                       // failures end in the same log line.
                                       if (file == juce::File() || !file.deleteFile())
                                           lgr_err(lgr_area_ui, "base_rc_editor_t - could not delete the recording %s",
                                                   name.toRawUTF8());
                                       // Runs after a failed deletion too, so the list is rebuilt
                                       // whatever the outcome. No name is passed because the take
                                       // that was selected is the one being removed.
                                       update_records({}, true);
                                       controls.wave_form.clear_gui();
                                   });
}
