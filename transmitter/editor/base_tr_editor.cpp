/*
 * Keeps the transmitter window's controls in step with the session core. Connection, mute and
 * latency events share one full refresh, which rereads the core when its job runs, so a late job
 * still shows the current state. That refresh first sets the transmit button's toggle and then
 * derives the caption from it, so the button is both display and input here. One timer serves two
 * tasks, the moving dots and the delayed session-name commit; status_bits records which of them
 * still need it. A new quality list is matched against the old choice before a selection is made.
 */
#include "transmitter/editor/base_tr_editor.h"

#include <cmath>
#include <cstdio>

#include "common/logger.h"
#include "common/wire_constants.h"
#include "gui_components/panels/message.h"
#include "gui_components/widgets/button_caption.h"

base_tr_editor_t::base_tr_editor_t(base_tr_processor_t& core_) : main_thread_jobs_t("base_tr_editor_t"), core(core_) {}

// Pending jobs are cancelled first because they capture this and use the controls. Both timers are
// stopped here too, while the members their callbacks use still exist.
base_tr_editor_t::~base_tr_editor_t()
{
    cancelPendingUpdate();
    message_t::close_all();
    if (auto* top = controls.login.getTopLevelComponent())
        child_window_t::deinit(top);
    stopTimer(midi_timer_id);
    stopTimer(status_timer_id);
}

// ---- Events -------------------------------------------------------------------------------

void base_tr_editor_t::audio_format_sent(const shared::audio_format& format)
{
    exec_on_main_thread([this, format] { update_sample_rate_label(format); });
}

void base_tr_editor_t::connection_status_changed()
{
    exec_on_main_thread([this] { refresh_connection_status(); });
}

void base_tr_editor_t::output_name_changed()
{
    exec_on_main_thread([this] { setup_channel_subset_dropdown(); });
}

void base_tr_editor_t::mute_state_changed()
{
    // Mute has no display path of its own; the full refresh covers it.
    connection_status_changed();
}

void base_tr_editor_t::latency_state_changed()
{
    connection_status_changed();
}

void base_tr_editor_t::conn_clients_changed()
{
    exec_on_main_thread([this] { update_connected_clients_number(); });
}

void base_tr_editor_t::clients_user_limit_changed()
{
    exec_on_main_thread([this] { update_connected_clients_number(); });
}

void base_tr_editor_t::state_restored()
{
    exec_on_main_thread([this] { restore_controls(); });
}

void base_tr_editor_t::approve_listeners_changed()
{
    exec_on_main_thread([this] { show_approve_listeners(); });
}

void base_tr_editor_t::disable_remote_recorder_changed()
{
    exec_on_main_thread([this] { show_disable_remote_recorder(); });
}

void base_tr_editor_t::session_password_changed()
{
    // The controls are filled before set_session_password, which takes its values from them; the
    // other way round it would apply the previous text and switch. The core is read inside the
    // job, so several queued changes all end on the latest password.
    exec_on_main_thread(
        [this]
        {
            const auto [text, on] = core.req_password();
            controls.reqpassword.setText(juce::String::fromUTF8(text.c_str()), true);
            controls.reqpassword_on.setToggleState(on, juce::dontSendNotification);
            set_session_password();
        });
}

void base_tr_editor_t::quality_options_changed(const quality_options_set_t& previous,
                                               const quality_options_set_t& current)
{
    exec_on_main_thread([this, previous, current] { replace_quality_options(previous, current); });
}

void base_tr_editor_t::auth_message_received(const nlohmann::json& message)
{
    exec_on_main_thread([this, message] { controls.authorization_list.on_message(message); });
}

void base_tr_editor_t::credentials_changed(const shared::credentials_t& creds)
{
    controls.username.setText(creds.keep_signed_in ? juce::String::fromUTF8(creds.username.c_str()) : juce::String(),
                              true);
    controls.userpassword.setText(
        juce::String::fromUTF8(shared::credentials_t::decode_password(creds.enc_password).c_str()), true);
    controls.remember_me.setToggleState(creds.keep_signed_in, juce::dontSendNotification);
}

// ---- Status display -----------------------------------------------------------------------

juce::Colour base_tr_editor_t::brighter_by(juce::Colour colour, float amount)
{
    // Each channel's distance to 255 shrinks, so nothing can overflow: 255 stays 255, and 100 with
    // amount 0.3 gives 155 / 1.3 = 119 after truncation, hence 136. The amount must be greater
    // than -1.
    const auto channel = [amount](juce::uint8 c) { return juce::uint8(255 - int((255 - c) / (1.0f + amount))); };
    return juce::Colour(channel(colour.getRed()), channel(colour.getGreen()), channel(colour.getBlue()),
                        colour.getAlpha());
}

std::string base_tr_editor_t::shortest_decimal(double value)
{
    char text[32];
    // %g drops trailing zeros, so 48.0 becomes "48" and 44.1 stays "44.1". From a million upwards
    // it switches to exponent form, "1e+06". The longest result fits the buffer easily.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

namespace
{
void set_editor_colour(text_editor_t& editor, juce::Colour colour)
{
    // The colour id governs text added later; text already in the editor keeps its old colour
    // unless it is recoloured as well.
    editor.setColour(juce::TextEditor::textColourId, colour);
    editor.applyColourToAllText(colour, true);
}
} // namespace

// Must run on the message thread, as it touches the controls directly. The order matters near the
// end: the transmit toggle is set before the caption and the copy button, which both read it.
void base_tr_editor_t::refresh_connection_status()
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::connection_status_changed");
    auto& c = controls;
    const con_info_t info = core.auth_con_info();
    const tr_uistate_t ui = core.uistate();
    const bool signed_out = !ui.signed_in;
    const auto client = core.client();
    // Needs only a live client, while ui.connected below also requires the sign-in code to be
    // "signed in". The two can therefore differ for a moment after a sign-out.
    const bool client_connected = client && client->connected.load();

    c.username.setEnabled(signed_out);
    c.userpassword.setEnabled(signed_out);

    gui::set_button_caption(c.login, signed_out ? "login" : "logout");
    c.login.setToggleState(!signed_out, juce::dontSendNotification);

    set_editor_colour(
        c.login_status,
        c.status_colours[ui.is_error ? base_tr_components_t::status_alert : base_tr_components_t::status_text]);
    c.login_status.setText(juce::String::fromUTF8(ui.status_text.c_str()), true);

    c.conn_clients.setVisible(client_connected);

    const bool approval = core.chat_auth_state().second;
    c.allow_all.setVisible(client_connected && approval);
    // The user list is requested again on each refresh while approval is on. Without a connection
    // the shown list is stale, so it is emptied.
    if (client_connected && approval)
        core.a2s_chat_list_users();
    if (!client_connected)
        c.authorization_list.clear_list();

    c.server_name.setVisible(ui.connected);
    c.server_name.setText(juce::String::fromUTF8(info.host.c_str()), juce::dontSendNotification);

    const bool sending = core.is_sending_enabled();
    // Sending can be switched on while the client is offline. The name and password fields are
    // locked only when both hold, so they stay editable until a stream really runs.
    const bool streaming = sending && client_connected;
    const juce::Colour name_colour = streaming ? brighter_by(c.status_colours[3], 0.3f) : c.status_colours[3];
    set_editor_colour(c.session_name, name_colour);
    c.session_name.setText(juce::String::fromUTF8(core.session_name().c_str()), true);
    c.session_name.setReadOnly(streaming);
    c.session_list.setEnabled(!streaming);

    const juce::Colour pwd_colour = sending ? brighter_by(c.status_colours[4], 0.4f) : c.status_colours[4];
    set_editor_colour(c.reqpassword, pwd_colour);
    c.reqpassword.setText(c.reqpassword.getText(), true);
    c.reqpassword.setReadOnly(streaming);

    update_password_controls();

    // This queues another job instead of updating the count here, so the listener label changes
    // after this refresh has returned.
    conn_clients_changed();
    setup_channel_subset_dropdown();

    c.transmit.setToggleState(sending, juce::dontSendNotification);
    c.transmit.setEnabled(ui.connected);
    gui::set_button_caption(c.transmit, text_for_transmission_state());

    c.copy_link.setEnabled(ui.connected && c.transmit.getToggleState());
    c.update.setVisible(ui.update_available);

    if (ui.connecting)
    {
        // Bit 1 asks for the moving dots, bit 2 for a pending session-name commit. The timer is
        // started only when idle, because starting a running JUCE timer resets its period and
        // would push back a commit that is counting down.
        status_bits |= 1;
        if (!isTimerRunning(status_timer_id))
            startTimer(status_timer_id, status_timer_period_ms);
    }
    else
    {
        status_bits &= ~1;
        // The timer is shared, so it keeps running while a session-name commit is still waiting.
        if (!(status_bits & 2))
            stopTimer(status_timer_id);
    }

    c.meter.start_meter(streaming, false);
    c.midi_activity.setEnabled(streaming);
}

// Checks go from the outermost condition inwards: sign-in, then connection, then the button. The
// last step reads the button's toggle and not the core, so callers must have updated the toggle
// first.
int base_tr_editor_t::transmission_state() const
{
    if (core.auth_con_info().code != shared::c_code_signed_in)
        return tx_signed_out;
    const auto client = core.client();
    if (!client || !client->connected.load())
        return tx_connecting;
    return controls.transmit.getToggleState() ? tx_streaming : tx_ready;
}

juce::String base_tr_editor_t::text_for_transmission_state() const
{
    switch (transmission_state())
    {
    case tx_ready:
        return "start stream/copy link";
    case tx_streaming:
        return "stop streaming";
    case tx_signed_out:
        return "not logged in";
    default:
        // With dots running from 0 to 3, the caption goes from "connecting" to "connecting..." and
        // starts again.
        return juce::String("connecting") + juce::String::repeatedString(".", dots);
    }
}

void base_tr_editor_t::update_connected_clients_number()
{
    const double count = core.conn_clients.load();
    const int user_limit = core.get_clients_user_limit();
    const int server_limit = core.auth_con_info().max_browser_connections_per_session;
    // A user limit below 1 means none is set, and the server's limit caps any higher one. With a
    // server limit of 50, a user limit of 10 shows 10, while 0 and 80 both show 50.
    const int shown = (user_limit < 1 || server_limit < user_limit) ? server_limit : user_limit;
    controls.conn_clients.setText(juce::String(shortest_decimal(count)) + " of " + juce::String(shown),
                                  juce::dontSendNotification);
}

void base_tr_editor_t::update_sample_rate_label(const shared::audio_format& format)
{
    std::string text = shortest_decimal(format.sample_rate / 1000.0) + " kHz\n";
    const shared::output_t out = core.output();
    const int64_t base = out.base_num;
    const int64_t n = out.num_channels;
    // The base is zero-based and shown from 1: base 2 with two channels reads "3-4 channels", with
    // one channel "3 channel". With base -1 or no channels, only the rate line remains.
    if (base != -1 && n > 0)
    {
        if (n == 1)
            text += std::to_string(base + 1) + " channel";
        else
            text += std::to_string(base + 1) + "-" + std::to_string(base + n) + " channels";
    }
    controls.stream_channes_label.setText(juce::String::fromUTF8(text.c_str()), juce::dontSendNotification);
    const auto client = core.client();
    controls.stream_channes_label.setVisible(client && client->connected.load());
}

void base_tr_editor_t::timerCallback(int timer_id)
{
    if (timer_id == midi_timer_id)
    {
        fast_timer_tick();
        return;
    }
    if (timer_id != status_timer_id)
        return;
    if (status_bits & 1)
    {
        dots = (dots + 1) % 4;
        gui::set_button_caption(controls.transmit, text_for_transmission_state());
    }
    if (status_bits & 2)
    {
        // The countdown is in seconds and each tick takes off the 500 ms period, so a start value
        // of 2.0 commits on the fourth tick. Returning early leaves the timer running for the next
        // tick.
        session_name_countdown -= 0.5;
        if (session_name_countdown > 0)
            return;
        set_session_name();
        status_bits &= ~2;
    }
    // Reached with no task left once the commit is done and no dots are wanted; otherwise the dots
    // keep the timer alive.
    if (status_bits == 0)
        stopTimer(status_timer_id);
}

// ---- Quality choices ----------------------------------------------------------------------

void base_tr_editor_t::init_quality_dropdown(const quality_options_set_t& set)
{
    // Ids start at 1 because a JUCE combo box uses 0 for "nothing selected". An entry's index in
    // the set is therefore its id minus 1.
    for (size_t i = 0; i < set.size(); ++i)
        controls.quality.addItem(juce::String::fromUTF8(set[i].gen_name().c_str()), int(i) + 1);
}

void base_tr_editor_t::replace_quality_options(const quality_options_set_t& previous,
                                               const quality_options_set_t& current)
{
    auto& box = controls.quality;
    // Must be read before the box is cleared, since clearing drops the selection.
    const int selected = box.getSelectedId();
    // The id comes from the drop-down and the old set from the session core: they need not
    // agree, so the remembered entry is taken only when the index is inside the old set.
    const bool remembered = selected >= 1 && size_t(selected) <= previous.size();
    const quality_options old = remembered ? previous[size_t(selected) - 1] : quality_options{};

    // An asynchronous notice arrives after this method has returned, so listeners then find the
    // new selection and not the empty box.
    box.clear(box.isTextEditable() ? juce::dontSendNotification : juce::sendNotificationAsync);
    init_quality_dropdown(current);

    int id = 2;
    if (remembered)
    {
        int candidate = 0;
        for (size_t i = 0; i < current.size(); ++i)
        {
            const auto& q = current[i];
            if (q.codec != old.codec)
                continue;
            // Raw entries are told apart by bit depth, all other codecs by bitrate. The first
            // match wins, and its index plus 1 becomes the id.
            if (q.codec == shared::c_codec_raw ? q.bit_depth == old.bit_depth : q.bitrate == old.bitrate)
            {
                candidate = int(i) + 1;
                break;
            }
        }
        // This choice goes to the first entry whatever the search found: even a match at id 3 is
        // replaced by 1. Any other choice without a match falls back to id 2, as does having no
        // usable earlier selection.
        if (old.codec == shared::c_codec_aac && old.bitrate == 320000)
            candidate = 1;
        id = candidate > 0 ? candidate : 2;
    }
    box.setSelectedId(id, juce::dontSendNotification);
    box.make_current_submenu_sequence_ticked();
    controls.meter.repaint();
}
