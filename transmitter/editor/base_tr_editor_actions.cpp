// The controller's answers to the user: clicks, drop-down choices, typing and the session-name
// menu, the sign-in with the typed credentials, the commits of the session name and password,
// and the jobs that bring the session controls in line with the session core (host state
// restore, the relay's listener settings). Everything here runs on the message thread.

#include "transmitter/editor/base_tr_editor.h"

#include <random>

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "gui_components/widgets/button_caption.h"
#include "transmitter/editor/tr_desktop.h"

namespace
{
// A button without a caption label is left alone, so callers need not check whether add_label was
// ever called on it.
void set_switch_caption(switch_button_t& button, const juce::String& caption)
{
    if (button.caption)
        button.caption->setText(caption, juce::dontSendNotification);
}

// Shared by the click handler and by the two jobs that show the core's state, so the wording can't
// differ between them.
juce::String approval_caption(bool on)
{
    return on ? "Listeners approval enabled" : "Listeners approval disabled";
}
} // namespace

// ---- User actions -------------------------------------------------------------------------

namespace
{
bool connected(const base_tr_processor_t& core)
{
    // The client is fetched once and kept for the whole expression, so the null test and the flag
    // read concern the same object. No client counts as not connected.
    const auto client = core.client();
    return client && client->connected.load();
}

/// Flips a switch-like button quietly and returns its new state.
bool flip(juce::Button& button)
{
    // The handlers act on the returned value, so a click and the action it causes agree on the new
    // state. No listener hears of the change.
    const bool on = !button.getToggleState();
    button.setToggleState(on, juce::dontSendNotification);
    return on;
}

bool is_web_address(const std::string& url)
{
    const auto u = juce::String::fromUTF8(url.c_str()).trim();
    return u.startsWithIgnoreCase("https://") || u.startsWithIgnoreCase("http://");
}
} // namespace

juce::String tr::server_display_name(const std::string& host)
{
    // Without the suffix, find gives npos and substr then returns the whole host. An empty host
    // gives an empty name.
    const auto pos = host.find(c_server_domain_suffix);
    return juce::String::fromUTF8(host.substr(0, pos).c_str());
}

// Returns a name different from current. Earlier names in the session list are not considered, so
// one of those can come back.
std::string base_tr_editor_t::random_session_name(const std::string& current)
{
    // Seeded from the random device, so two windows opened in the same second differ.
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> number(0, 9999);
    // At most one of the 10000 possible names is excluded, so a repeat draw is rare. With "Session
    // #42" as current, a drawn 42 is dropped and the next number tried. Numbers are not padded: 7
    // gives "Session #7".
    for (;;)
    {
        std::string name = "Session #" + std::to_string(number(generator));
        if (name != current)
            return name;
    }
}

// Rebuilds the drop-down from the list the core holds at this moment. The update is requested with
// a callback that does nothing, so its answer does not refill the box by itself.
void base_tr_editor_t::fill_servers()
{
    core.update_server_list([](const server_list_t&, const std::string&) {});
    std::vector<std::shared_ptr<server_info_t>> list;
    std::string chosen;
    {
        // The lock covers only the copying. The box is filled afterwards from the copies, whose
        // shared pointers keep the entries alive even if the core replaces its list meanwhile.
        std::lock_guard<std::mutex> lock(core.server_mx);
        list = core.server_list;
        chosen = core.agent_host_hint;
    }
    auto& box = controls.servers;
    // An asynchronous notice reaches comboBoxChanged only after this method has returned, when the
    // box already has its final selection and not the empty one in between.
    box.clear(juce::sendNotificationAsync);
    // Id 1 is reserved for the automatic choice, which comboBoxChanged turns into an empty server
    // name. Servers start at 2 because a combo box treats id 0 as no selection.
    box.addItem("automatic selection", 1);
    int selected = 1;
    for (size_t i = 0; i < list.size(); ++i)
    {
        // A null entry counts as an empty host but still uses up its id, so id and list position
        // stay in step: list[3] has id 5.
        const std::string host = list[i] ? list[i]->external_ip : std::string();
        box.addItem(tr::server_display_name(host), int(i) + 2);
        // The test for an empty hint is needed because null entries also have an empty host and
        // would otherwise match it.
        if (!chosen.empty() && host == chosen)
            selected = int(i) + 2;
    }
    box.setSelectedId(selected, juce::dontSendNotification);
}

// Buttons are told apart by address, so their names matter only for the log line. Switches change
// state here through flip, and the new value is then passed on to the core or to other controls.
void base_tr_editor_t::buttonClicked(juce::Button* button)
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::buttonClicked - button name: %s", button->getName().toRawUTF8());
    auto& c = controls;

    if (button == &c.info_icon)
    {
        fill_servers();
        c.info_window.show();
    }
    else if (button == &c.login)
    {
        // The same button signs out while a connection exists, and nothing else in this branch
        // runs then.
        if (connected(core))
        {
            core.logout();
            return;
        }
        if (core.randomize_session_link.load())
        {
            // The text is set without a change message, so the countdown in textEditorTextChanged
            // is not started. The name is committed directly below, before login, so the sign-in
            // already uses it.
            c.session_name.setText(juce::String::fromUTF8(random_session_name(core.session_name()).c_str()), false);
            set_session_name();
        }
        login();
        // The account signing in names the session: its user name is stored only when the
        // coordinator answers, and the link of the previous account leads nowhere.
        tr_desktop_t::get().copy_to_clipboard(core.session_link_for(controls.username.getText().trim().toStdString()));
    }
    else if (button == &c.remember_me)
    {
        core.set_keep_signed_in(flip(c.remember_me));
    }
    else if (button == &c.approve_listeners)
    {
        // The caption is changed along with the switch, and the list of users is requested only
        // when approval is turned on.
        const bool on = flip(c.approve_listeners);
        if (c.approve_listeners.caption)
            c.approve_listeners.caption->setText(approval_caption(on), juce::dontSendNotification);
        core.send_approve_listeners(on, true);
        if (on)
            core.a2s_chat_list_users();
    }
    else if (button == &c.disable_remote_recorder)
    {
        core.send_disable_remote_recorder(flip(c.disable_remote_recorder), true);
    }
    else if (button == &c.randomize_session_link)
    {
        // While connected the switch is not flipped, so it keeps showing the setting that is in
        // force.
        if (connected(core))
        {
            message_t::launch("please logout to change setting", &c.randomize_session_link, false, {15, 0},
                              juce::Colours::black);
            return;
        }
        core.set_randomize_session_link(flip(c.randomize_session_link));
    }
    else if (button == &c.open_password_window)
    {
        // The stored password is loaded only while the window is closed, so another click doesn't
        // overwrite typing. The change message is wanted here: it lets textEditorTextChanged
        // remember the placeholder, which it needs to recognise the first edit.
        if (!c.password_window.isVisible())
            c.reqpassword.setText(juce::String::fromUTF8(core.req_password().first.c_str()), true);
    }
    else if (button == &c.reqpassword_on)
    {
        // Only the look of the controls follows here. The password and its switch go to the core
        // through set_session_password.
        flip(c.reqpassword_on);
        update_password_controls();
    }
    else if (button == &c.transmit)
    {
        // Sending is switched before the status refresh so that the refresh sees the new state. On
        // start, the name joins both the core's list and the menu, and the link is copied by a
        // direct call, which finishes before this handler returns.
        const bool on = flip(c.transmit);
        core.enable_sending(on);
        connection_status_changed();
        if (on)
        {
            const std::string name = core.session_name();
            core.add_to_session_list(name);
            c.session_list.add_item(juce::String::fromUTF8(name.c_str()), false, {}, nullptr);
            buttonClicked(&c.copy_link);
        }
    }
    else if (button == &c.copy_link)
    {
        tr_desktop_t::get().copy_to_clipboard(core.sessionLink());
        message_t::launch("streaming link copied to clipboard", &c.transmit, false, {45, -55}, juce::Colours::black);
    }
    else if (button == &c.update)
    {
        // The address comes from the coordinator: only a web page is ever opened, and only
        // through the browser opener.
        const std::string link = core.auth_con_info().update_link;
        if (link.empty())
            return;
        if (!is_web_address(link))
        {
            lgr_err(lgr_area_ui, "base_tr_editor_t::buttonClicked - update link refused: not an http(s) address");
            return;
        }
        // Trimmed in the same way as in is_web_address, so the text that is opened is the text
        // that was tested.
        tr_desktop_t::get().open_url(juce::String::fromUTF8(link.c_str()).trim().toStdString());
    }
    else if (button == &c.thru_mute)
    {
        // The core's flag, the switch and the blinking all take the same value. restore_controls
        // triggers a click to come through here as well.
        const bool on = flip(c.thru_mute);
        core.thru_mute = on;
        c.thru_mute.start_blinking(on);
    }
    else if (button == &c.transmit_midi_input)
    {
        flip(c.transmit_midi_input);
    }
    else if (button == &c.allow_all)
    {
        c.authorization_list.allow_all();
    }
}

void base_tr_editor_t::login()
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::login");
    login_with(controls.username.getText().trim().toStdString(), controls.userpassword.getText().trim().toStdString());
}

// Signs in and then applies the selected latency again. The ids of the latency box are
// milliseconds, so id 250 becomes 0.25 seconds, and no selection leaves the core's latency as it
// is.
void base_tr_editor_t::login_with(const std::string& user, const std::string& password)
{
    // The flag comes from the core, where the remember-me switch stores it, and not from the
    // button.
    const bool keep = core.credentials().keep_signed_in;
    core.login(user, password, keep, false, false, {});
    const int latency_id = controls.latency.getSelectedId();
    if (latency_id > 0)
        core.set_latency(latency_id / 1000.0);
}

void base_tr_editor_t::comboBoxChanged(juce::ComboBox* box)
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::comboBoxChanged - name: %s, value: %s",
            box->getName().toRawUTF8(), box->getText().toRawUTF8());
    auto& c = controls;

    if (box == &c.quality)
    {
        // Ids are positions plus one, as restore_controls sets them: id 3 picks (*set)[2].
        const int id = c.quality.getSelectedId();
        const auto set = core.quality_set;
        // A stale id (the offers changed under the drop-down) chooses nothing.
        if (id > 0 && set && size_t(id - 1) < set->size())
            core.change_quality((*set)[size_t(id - 1)]);
    }
    else if (box == &c.latency)
    {
        // No selection (id 0) is not a latency of zero.
        const int id = c.latency.getSelectedId();
        // Dividing by 1000.0 keeps the fraction, since integer division would turn 80 ms into 0.
        if (id > 0)
            core.set_latency(id / 1000.0);
    }
    else if (box == &c.servers)
    {
        // Holds the last choice applied, so a notice without a real change doesn't drop the
        // connection. It starts empty, which equals the automatic choice.
        static std::string prev_ip;
        const std::string text = c.servers.getSelectedId() == 1 ? std::string() : c.servers.getText().toStdString();
        if (text == prev_ip)
            return;
        prev_ip = text;
        // The server is set before the reconnect below so that the new sign-in can use it. Without
        // a connection it is only stored.
        core.set_server(text);
        if (!connected(core))
            return;
        // Signing out may clear the password field: sign in again with what was typed before,
        // and not at all when nothing was.
        const std::string user = c.username.getText().trim().toStdString();
        const std::string password = c.userpassword.getText().trim().toStdString();
        core.logout();
        if (!user.empty() && !password.empty())
            login_with(user, password);
    }
}

void base_tr_editor_t::textEditorReturnKeyPressed(juce::TextEditor& editor)
{
    auto& c = controls;
    if (&editor == &c.username)
    {
        editor.giveAwayKeyboardFocus();
        if (!editor.isEmpty())
            c.userpassword.grabKeyboardFocus();
    }
    else if (&editor == &c.userpassword)
    {
        editor.giveAwayKeyboardFocus();
        if (!editor.isEmpty())
            login();
    }
    else if (&editor == &c.session_name)
    {
        // The name is committed at once, without waiting for the focus-loss notice that giving
        // away the focus causes.
        editor.giveAwayKeyboardFocus();
        set_session_name();
        // Bit 2 marks a name that was typed but not committed. The mask clears this bit alone and
        // leaves the other status bits untouched.
        status_bits &= ~2;
    }
    else if (&editor == &c.reqpassword)
    {
        editor.giveAwayKeyboardFocus();
        c.password_window.ok_button.grabKeyboardFocus();
    }
}

void base_tr_editor_t::textEditorTextChanged(juce::TextEditor& editor)
{
    auto& c = controls;
    if (&editor == &c.session_name)
    {
        // Each change sets the countdown back to 3.0, so it runs from the last keystroke. A timer
        // already running is not started again, which would restart its interval.
        status_bits |= 2;
        session_name_countdown = 3.0;
        if (!isTimerRunning(status_timer_id))
            startTimer(status_timer_id, status_timer_period_ms);
    }
    else if (&editor == &c.reqpassword)
    {
        // Editing the placeholder of a password set elsewhere starts a new password.
        static juce::String prev_password;
        // With a mask such as ****, typing "a" after it gives "****a": the old text was the mask
        // and stars remain, so the field is emptied. Replacing the whole mask with "abc" leaves no
        // star, so that text stays.
        const juce::String text = editor.getText();
        const juce::String mask = juce::String::fromUTF8(core.password_mask.c_str());
        if (prev_password == mask && text != mask && text.containsChar('*'))
            editor.setText({}, false);
        // The text read before the clearing is remembered. It differs from the mask, so the edits
        // that follow are not cleared again.
        prev_password = text;
    }
    c.meter.start_meter(core.is_sending_enabled() && connected(core));
}

// Leaving the session name field commits it just as Return does. Other fields are ignored, so
// leaving the password field commits nothing here.
void base_tr_editor_t::textEditorFocusLost(juce::TextEditor& editor)
{
    if (&editor != &controls.session_name)
        return;
    set_session_name();
    status_bits &= ~2;
}

// An index of zero or more is a chosen name; a negative one asks for the entry to be removed from
// the core's list. A chosen name is committed before the link is copied, so the link belongs to
// it.
void base_tr_editor_t::item_selected(const popup_menu_t*, int index, const juce::String& text)
{
    if (index >= 0)
    {
        controls.session_name.setText(text, false);
        set_session_name();
        controls.copy_link.triggerClick();
        return;
    }
    core.remove_from_session_list(text.toStdString());
}

// ---- Commits ------------------------------------------------------------------------------

void base_tr_editor_t::set_session_name()
{
    core.set_session_name(controls.session_name.getText().trim().toStdString());
    // The password proof depends on the session.
    set_session_password();
}

void base_tr_editor_t::set_session_password()
{
    // This must come first: with the switch off it empties a field that holds only the
    // placeholder, so the placeholder is not sent to the core as a password.
    update_password_controls();
    core.set_req_password(controls.reqpassword.getText().toStdString(), controls.reqpassword_on.getToggleState());
}

void base_tr_editor_t::update_password_controls()
{
    auto& c = controls;
    const auto client = core.client();
    // Sending alone is not streaming; a live connection is needed too. The switch is locked during
    // that time, so password use can't be changed in the middle of a stream.
    const bool streaming = core.is_sending_enabled() && client && client->connected.load();
    c.reqpassword_on.setEnabled(!streaming);

    const bool on = c.reqpassword_on.getToggleState();
    juce::String caption = "session password set";
    if (!on)
    {
        caption = "set session password";
        // Only the placeholder is removed. A typed password stays in the greyed field and is there
        // again when the switch is turned back on.
        if (c.reqpassword.getText().toStdString() == core.password_mask)
            c.reqpassword.setText({}, false);
    }
    gui::set_button_caption(c.open_password_window, caption);
    c.open_password_window.setToggleState(on, juce::dontSendNotification);

    c.reqpassword.setColour(juce::TextEditor::backgroundColourId, on ? juce::Colours::white : juce::Colour(0xff9c9c9c));
    c.reqpassword.setEnabled(on);
}

// ---- Jobs ---------------------------------------------------------------------------------

void base_tr_editor_t::restore_controls()
{
    // The core is the source of the values here, and most controls are set without notice so they
    // don't send the same values back.
    auto& c = controls;
    c.randomize_session_link.setToggleState(core.randomize_session_link.load(), juce::dontSendNotification);
    c.session_name.setText(juce::String::fromUTF8(core.session_name().c_str()), false);

    // The quality whose name is the current stream format's.
    const shared::audio_format f = core.audio_format();
    // Offers are compared by generated name and the first match wins. Without a match the quality
    // box keeps its selection.
    const quality_options current{f.codec, f.bit_depth, f.bitrate};
    const std::string name = current.gen_name();
    if (const auto set = core.quality_set)
        for (size_t i = 0; i < set->size(); ++i)
            if ((*set)[i].gen_name() == name)
            {
                c.quality.setSelectedId(int(i) + 1, juce::dontSendNotification);
                c.quality.make_current_submenu_sequence_ticked();
                break;
            }

    // Once with an asynchronous notification, so that the choice is applied, then quietly.
    const int latency_id = int(core.latency() * 1000);
    c.latency.setSelectedId(latency_id, juce::sendNotificationAsync);
    c.latency.make_current_submenu_sequence_ticked();
    c.latency.setSelectedId(latency_id, juce::dontSendNotification);
    c.latency.make_current_submenu_sequence_ticked();

    const auto [pwd_text, pwd_on] = core.req_password();
    c.reqpassword.setText(juce::String::fromUTF8(pwd_text.c_str()), false);
    // An empty stored password leaves the switch as it stands.
    if (!pwd_text.empty())
        c.reqpassword_on.setToggleState(pwd_on, juce::dontSendNotification);
    // Must follow the text and the switch, since it reads both controls.
    set_session_password();

    // A click is used so that buttonClicked sets the flag and starts the blinking. It flips the
    // switch, so the switch has to be off at this point.
    if (core.thru_mute.load())
        c.thru_mute.triggerClick();

    const bool approval = core.chat_auth_state().second;
    c.approve_listeners.setToggleState(approval, juce::dontSendNotification);
    set_switch_caption(c.approve_listeners, approval_caption(approval));
    c.disable_remote_recorder.setToggleState(core.is_remote_recorder_disabled(), juce::dontSendNotification);

    connection_status_changed();
}

// Shows the core's approval state without sending it back. The list needs approval alone, while
// the allow-all button also needs a live connection.
void base_tr_editor_t::show_approve_listeners()
{
    auto& c = controls;
    const bool approval = core.chat_auth_state().second;
    c.approve_listeners.setToggleState(approval, juce::dontSendNotification);
    set_switch_caption(c.approve_listeners, approval_caption(approval));
    const auto client = core.client();
    c.allow_all.setVisible(approval && client && client->connected.load());
    c.authorization_list.setVisible(approval);
}

void base_tr_editor_t::show_disable_remote_recorder()
{
    controls.disable_remote_recorder.setToggleState(core.is_remote_recorder_disabled(), juce::dontSendNotification);
}
