/*
 * Builds the transmitter window, lays out its controls and connects them to the processor and the
 * session core. The constructor attaches listeners, fills the drop-downs, queues the restore of
 * the controls, places everything in three columns and then reads the current state. While the
 * window is open, the fast timer polls the MIDI time and the clock text, stops when both stand
 * still, and is started again through the processor's wake handler. The destructor undoes these
 * links and leaves the open panels' places in the processor, from which the next window reopens
 * them after its first paint.
 */
#include "transmitter/editor/plugin_editor.h"

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "transmitter/editor/tr_desktop.h"

namespace
{
template <typename T>
void place(component_t& parent, T& child, int kind, int gap)
{
    child.layout_kind = kind;
    child.gap = gap;
    parent.add_child_block(&child);
}

/// The transmitter remembers its panels' places from the controls they belong to.
juce::Point<int> parent_origin(const child_window_t& panel)
{
    return panel.parent->getScreenPosition();
}
} // namespace

std::vector<std::pair<int, std::string>> plugin_editor_t::latency_items()
{
    // The id is the latency in milliseconds, so the constructor can select an item straight from
    // the core's value in seconds: 0.5 gives 0.5 * 1000 = 500, the "0.5 sec" item. JUCE keeps id 0
    // for "nothing selected", so an item must not use it.
    std::vector<std::pair<int, std::string>> items;
    for (int ms : {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1200, 1500, 2000})
        items.emplace_back(ms, shortest_decimal(ms / 1000.0) + " sec");
    return items;
}

int plugin_editor_t::server_gesture_flags()
{
    // JUCE maps commandModifier to the Command key on macOS and to Ctrl on Windows and Linux, so
    // there the gesture is Ctrl + Alt + left button.
    return juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier |
           juce::ModifierKeys::leftButtonModifier;
}

// The initialisation order matters: the base class supplies the controls, and the style member is
// declared before the panels member, so the layout record already exists when panels is built from
// it. Moving panels above style in the class would read an unset record.
plugin_editor_t::plugin_editor_t(plugin_processor_t& p)
    : juce::AudioProcessorEditor(p), block_t(this), base_tr_editor_t(p), processor(p), panels(controls, *style.record)
{
    auto& c = controls;

    // 2. The controller listens to the controls.
    for (juce::Button* b : std::initializer_list<juce::Button*>{
             &c.info_icon, &c.login, &c.remember_me, &c.copy_link, &c.approve_listeners, &c.disable_remote_recorder,
             &c.update, &c.randomize_session_link, &c.open_password_window, &c.reqpassword_on, &c.transmit,
             &c.thru_mute, &c.allow_all, &c.talk, &c.transmit_midi_input})
        b->addListener(this);
    // The casts give the braced list one element type, which the range loop needs because the
    // boxes are of different classes. The channel subset box is attached further down.
    for (juce::ComboBox* box : {static_cast<juce::ComboBox*>(&c.servers), static_cast<juce::ComboBox*>(&c.quality),
                                static_cast<juce::ComboBox*>(&c.latency)})
        box->addListener(this);
    for (juce::TextEditor* e :
         {static_cast<juce::TextEditor*>(&c.username), static_cast<juce::TextEditor*>(&c.userpassword),
          static_cast<juce::TextEditor*>(&c.session_name), static_cast<juce::TextEditor*>(&c.reqpassword)})
        e->addListener(this);
    c.session_list.add_listener(this);

    // 3.
    c.login_status.setMultiLine(true);

    // 4. The listener list answers on the current session connection; the password panel's
    // confirm button applies the password.
    c.authorization_list.send_chat = [this](const std::string& text)
    {
        const auto client = core.client(); // kept while sending
        if (!client)
            return;
        // A failed send is only logged; the listener list gets no result back. With no client at
        // all the text is dropped without a log entry.
        const auto ec = client->send_text(client->current_hdl(), text);
        if (ec)
            lgr_err(lgr_area_websocket, "WSClient::send_chat_message - error, code: %d message: %s\n", ec.value(),
                    ec.message().c_str());
    };
    c.password_window.ok_button.onClick = [this]
    {
        auto& cc = controls;
        // An empty password is refused only while the password toggle is on, and the panel then
        // stays open under the message. With the toggle off an empty field is accepted and goes on
        // to set_session_password.
        if (cc.reqpassword.getText().isEmpty() && cc.reqpassword_on.getToggleState())
        {
            message_t::launch("empty password", &cc.reqpassword, false, {0, -62}, juce::Colours::black);
            return;
        }
        cc.password_window.hide();
        set_session_password();
    };

    // 5, 6. Quality and latency.
    if (const auto set = core.quality_set)
        init_quality_dropdown(*set);
    // Selections made while building use dontSendNotification, so comboBoxChanged does not treat
    // them as choices made by the user.
    c.quality.setSelectedId(2, juce::dontSendNotification);
    c.quality.make_current_submenu_sequence_ticked();
    for (const auto& [id, text] : latency_items())
        c.latency.addItem(text, id);
    c.latency.setSelectedId(int(core.latency() * 1000), juce::dontSendNotification);
    c.latency.make_current_submenu_sequence_ticked();

    // 7, 8.
    c.meter.live = processor.meter.get();
    c.meter.source = c.meter.live;
    c.update.setVisible(false);
    c.server_name.setVisible(false);

    // 9. The listener count, then the restore of every control (queued; its last step queues
    // the first connection refresh).
    update_connected_clients_number();
    // The qualified call runs the base version only. The override would also queue the channel
    // subset and sample rate updates, which this constructor does itself at its end.
    base_tr_editor_t::state_restored();

    // 10. The relay list the info icon offers.
    core.update_server_list({});

    // 11. Listener approval as the relay last reported it.
    if (const auto client = core.client(); client && client->connected.load())
    {
        const auto [own_id, approval] = core.chat_auth_state();
        c.authorization_list.own_user_web_id = own_id;
        c.authorization_list.request_authorization = approval;
        base_tr_editor_t::approve_listeners_changed();
        if (approval)
            core.a2s_chat_list_users();
    }

    // 12. The fast timer and the meter stop while what they show stands still; the processor
    // wakes them when it changes.
    startTimer(midi_timer_id, midi_timer_period_ms);
    // With the timer stopped there are two cases: if there is work the timer starts, otherwise the
    // wake is armed again so that the next change is still noticed. With the timer running nothing
    // is needed, because rest_fast_timer arms the wake when it stops the timer.
    processor.window_wake.set_handler(
        [this]
        {
            if (!isTimerRunning(midi_timer_id) && fast_timer_has_work())
                startTimer(midi_timer_id, midi_timer_period_ms);
            else if (!isTimerRunning(midi_timer_id))
                processor.window_wake.arm();
        });
    // The meter follows the same cycle: on_still arms the wake when the picture stops moving, and
    // the handler sets the meter going again.
    processor.meter_wake.set_handler([this] { controls.meter.wake(); });
    c.meter.on_still = [this] { processor.meter_wake.arm(); };

    // 14.
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>plugin_editor_t::plugin_editor_t");
    setLookAndFeel(&look);

    // 15, 16, 17.
    lay_out();
    // Placing a control shows it; the hidden ones keep their cells hidden.
    c.update.setVisible(false);
    c.server_name.setVisible(false);
    for (const auto& name : core.get_session_list())
        c.session_list.add_item(juce::String::fromUTF8(name.c_str()), false, {}, nullptr);
    // The second argument also delivers clicks on components nested inside the icon, which is why
    // mouseDown tests isParentOf as well as the icon itself.
    c.info_icon.addMouseListener(this, true);

    // 18. The MIDI row shows only in the plug-in that takes MIDI; it keeps its place otherwise.
    c.stream_channes_label.setVisible(false);
    c.transmit_midi_input.setVisible(false);
    c.talk.setVisible(false);
    c.channel_subset.addListener(this);
    c.m_midi_activity_label.setVisible(processor.instrument);
    c.midi_activity.setVisible(processor.instrument);
    c.midi_activity.addListener(this);

    // 19.
    setResizable(false, false);
    // JUCE expects an editor to have its size by the end of its constructor, since the host reads
    // it to size its own window.
    setSize(style.record->window_width, style.record->window_height);

    // 20-23.
    credentials_changed(core.credentials());
    redraw.add(&c.meter);
    select_channel_subset();
    update_sample_rate_label(processor.audio_format());
    lgr_dbg(lgr_area_ui, "<<<<<<<<<<plugin_editor_t::plugin_editor_t");
}

plugin_editor_t::~plugin_editor_t()
{
    // Events and wakes are cut off first: both wake handlers and on_still capture this window, and
    // a call after its destruction would use a dangling pointer.
    processor.remove_listener(this);
    processor.window_wake.set_handler({});
    processor.meter_wake.set_handler({});
    controls.meter.on_still = nullptr;

    // Panels that are open now reopen with the next window, at the same offsets from their parents.
    auto* top = getTopLevelComponent();
    // The open panels must be recorded before deinit is called for the same top-level component.
    // The rows live in the processor, so they outlast this window.
    processor.window_rows = child_window_t::open_panels(top, parent_origin);

    child_window_t::deinit(top);
    // The component must let go of the look before that object is destroyed; JUCE asserts on a
    // look that is still in use.
    setLookAndFeel(nullptr);
    // The listener is added at the first paint, so a window closed before that was never
    // registered; removing it then does nothing.
    juce::Desktop::getInstance().removeFocusChangeListener(this);
}

void plugin_editor_t::lay_out()
{
    const auto& l = *style.record;
    auto& c = controls;

    // Each column receives its blocks in the order of the place calls below, so moving a call
    // moves the control on screen. Controls that share a line go into a row block first and are
    // placed in it as columns.
    auto left = add_column(l.left_column_width, 0);
    auto middle = add_column(l.divider_width, 0);
    auto right = add_column(l.right_column_width, 0);

    place(*left, c.kestrova_logo, layout_row, 5);
    place(*left, c.username, layout_row, 2);
    place(*left, c.userpassword, layout_row, 6);
    auto login_row = left->add_row(l.row_height, 7);
    place(*login_row, c.login, layout_column, l.row_indent);
    place(*login_row, c.remember_me, layout_column, 5);
    auto links_row = left->add_row(l.link_height, 3);
    place(*links_row, c.my_account, layout_column, l.row_indent - 2);
    place(*links_row, c.update, layout_column, 8);
    place(*links_row, c.forgot, layout_column, 8);
    place(*left, c.login_status, layout_row, 1);
    place(*left, c.server_name, layout_row, 1);
    place(*left, c.session_name, layout_row, 2);
    place(*left, c.randomize_session_link, layout_row, 5);
    place(*left, c.approve_listeners, layout_row, 5);
    place(*left, c.disable_remote_recorder, layout_row, 5);
    place(*left, c.open_password_window, layout_row, 5);
    auto midi_row = left->add_row(l.row_height, 3);
    place(*midi_row, c.m_midi_activity_label, layout_column, l.row_indent);
    place(*midi_row, c.midi_activity, layout_column, 0);
    place(*left, panels.session_settings_label, layout_row, 120);
    place(*left, c.latency, layout_row, 0);
    place(*left, c.quality, layout_row, 7);
    auto transmit_row = left->add_row(l.row_height, 11);
    place(*transmit_row, c.transmit, layout_column, l.row_indent);
    // The panels put "copy_link" inside the transmit button; here it moves to the row, right of
    // the button.
    place(*transmit_row, c.copy_link, layout_column, 7);

    place(*middle, panels.section_divider, layout_row, 0);

    auto format_row = right->add_row(l.row_height * 2, 0);
    place(*format_row, c.stream_channes_label, layout_column, l.label_gap);
    place(*format_row, c.channel_subset, layout_column, 7);
    place(*right, c.meter, layout_row, 11);
    place(*right, c.thru_mute, layout_row, 5);
    place(*right, panels.playhead_label, layout_row, 1);
    place(*right, c.auth_controls_holder, layout_row, 10);
    place(*right, c.authorization_list, layout_row, 10);
    place(*right, c.talk, layout_row, 10);

    // The icon belongs to none of the three columns. It is added to the window itself as an
    // overlay.
    c.info_icon.layout_kind = layout_overlay;
    add_child_block(&c.info_icon);
}

// ---- Painting and panels ------------------------------------------------------------------

void plugin_editor_t::paint(juce::Graphics& g)
{
    g.fillAll(style.record->background_colour);
    if (first_paint_done)
        return;
    // The flag is set before the panels are initialised, so a repaint that follows from this work
    // does not run it a second time.
    first_paint_done = true;
    controls.password_window.init(this);
    controls.info_window.init(this);
    // The host may close the window within the 100 ms delay. The safe pointer then becomes null
    // and the callback does nothing.
    juce::Component::SafePointer<plugin_editor_t> safe(this);
    juce::Timer::callAfterDelay(100,
                                [safe]
                                {
                                    if (safe)
                                        safe->restore_panels();
                                });
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

void plugin_editor_t::restore_panels()
{
    child_window_t::reopen_panels(getTopLevelComponent(), processor.window_rows, parent_origin);
}

// ---- Events -------------------------------------------------------------------------------

void plugin_editor_t::connection_status_changed()
{
    base_tr_editor_t::connection_status_changed();
    // Components may be touched only on the message thread, so the icon update is handed over to
    // it instead of being done in the event itself.
    exec_on_main_thread([this] { show_transmit_icon(); });
}

void plugin_editor_t::show_transmit_icon()
{
    auto& tx = controls.transmit;
    const bool ready = transmission_state() == tx_ready;
    tx.padding_left = ready ? 13 : 0;
    tx.padding_right = 0;
    tx.padding_top = 0;
    tx.padding_bottom = 0;
    // The first child of the button is taken to be its icon, so nothing may be inserted before it.
    // getChildComponent returns null when there are no children, hence the test.
    if (auto* icon = tx.getChildComponent(0))
        icon->setVisible(ready);
    tx.repaint();
}

void plugin_editor_t::state_restored()
{
    base_tr_editor_t::state_restored();
    exec_on_main_thread(
        [this]
        {
            select_channel_subset();
            update_sample_rate_label(processor.audio_format());
        });
}

void plugin_editor_t::time_changed(const std::string&)
{
    // Called from the audio thread for every new text: the clock is read from the processor's
    // latest-value slot on the window's own timer instead (fast_timer_tick).
}

void plugin_editor_t::fast_timer_tick()
{
    const uint32_t now = tr_desktop_t::get().now_ms();
    // Unsigned subtraction stays right when the millisecond counter wraps: with a last event at
    // 4294967290 and now at 10, the difference is 16.
    const uint32_t since = now - processor.last_midi_ms.load(std::memory_order_relaxed);
    const bool lit = since < midi_light_ms;
    controls.midi_activity.setToggleState(lit, juce::dontSendNotification);

    bool changed = false;
    // The version is read before the text. If the clock changes between the two reads, the newer
    // text is shown at once, and the next tick sees another version, finds the text equal and
    // leaves the label alone.
    const uint32_t version = processor.time_text.version();
    if (version != shown_time_version)
    {
        shown_time_version = version;
        std::string text = processor.time_text.read();
        changed = text != shown_time_text;
        if (changed)
        {
            shown_time_text = std::move(text);
            panels.playhead_label.setText(juce::String::fromUTF8(shown_time_text.c_str()), juce::dontSendNotification);
        }
    }
    if (!lit && !changed)
        rest_fast_timer();
}

bool plugin_editor_t::fast_timer_has_work() const
{
    const uint32_t since = tr_desktop_t::get().now_ms() - processor.last_midi_ms.load(std::memory_order_relaxed);
    // Compares the text and not the version, so a new version carrying the same text does not keep
    // the timer running.
    return since < midi_light_ms || processor.time_text.read() != shown_time_text;
}

void plugin_editor_t::rest_fast_timer()
{
    stopTimer(midi_timer_id);
    // If the second look restarts the timer, the wake stays armed. When it fires, the handler
    // finds the timer running and does nothing.
    processor.window_wake.arm();
    // A change between the last look and the arming wakes nobody: look once more.
    if (fast_timer_has_work())
        startTimer(midi_timer_id, midi_timer_period_ms);
}

void plugin_editor_t::buttonClicked(juce::Button* button)
{
    base_tr_editor_t::buttonClicked(button);
    if (button == &controls.open_password_window && !controls.password_window.isVisible())
        controls.password_window.show();
}

void plugin_editor_t::mouseDown(const juce::MouseEvent& e)
{
    auto& c = controls;
    if (e.eventComponent != &c.info_icon && !c.info_icon.isParentOf(e.eventComponent))
        return;
    // The flags are compared for equality, so an extra Shift or another mouse button makes the
    // gesture fail.
    if (juce::ModifierKeys::currentModifiers.getRawFlags() != server_gesture_flags())
        return;
    auto& panel = c.info_window;
    if (c.servers.isVisible())
    {
        c.servers.setVisible(false);
        // The panel's height follows the server list: a panel 150 high with the list hidden grows
        // to 300 when it is shown and returns to 150 when it is hidden again.
        panel.setSize(panel.getWidth(), panel.getHeight() / 2);
    }
    else
    {
        c.servers.setVisible(true);
        panel.setSize(panel.getWidth(), panel.getHeight() * 2);
    }
}

void plugin_editor_t::globalFocusChanged(juce::Component* focused)
{
    // Focus on a child control counts as focus on the window, and null means nothing in this
    // process has it. Menus are dismissed only on the change from focused to not focused, and not
    // under AAX.
    const bool has = focused != nullptr && (focused == this || isParentOf(focused));
    if (has_focus && !has && processor.wrapperType != juce::AudioProcessor::wrapperType_AAX)
        juce::PopupMenu::dismissAllActiveMenus();
    has_focus = has;
    repaint();
}

// ---- Channel subset -----------------------------------------------------------------------

void plugin_editor_t::select_channel_subset()
{
    // Id 2 stands for the first two channels only and id 1 for all of them; comboBoxChanged reads
    // the ids the same way.
    controls.channel_subset.setSelectedId(processor.channel_subset.load() ? 2 : 1, juce::dontSendNotification);
    controls.channel_subset.make_current_submenu_sequence_ticked();
}

void plugin_editor_t::setup_channel_subset_dropdown()
{
    auto& box = controls.channel_subset;
    // All the host's input channels, before any subset.
    const int n = processor.juce::AudioProcessor::getTotalNumInputChannels();
    // A choice makes sense only above two channels: six inputs give "Channels 1-6" and the stereo
    // item, while with two both would mean the same. Clearing first prevents duplicate items on a
    // repeated call, and it drops the selection, so that is set again from the processor.
    if (n > 2)
    {
        box.clear(juce::dontSendNotification);
        box.addItem("Channels 1-" + juce::String(n), 1);
        box.addItem("Binaural/Stereo (Ch 1-2)", 2);
        select_channel_subset();
    }
    box.setVisible(n > 2);
    update_sample_rate_label(processor.audio_format());
}

void plugin_editor_t::comboBoxChanged(juce::ComboBox* box)
{
    if (box != &controls.channel_subset)
    {
        base_tr_editor_t::comboBoxChanged(box);
        return;
    }
    const int id = box->getSelectedId();
    if (id != 1 && id != 2) // nothing selected, or an id this drop-down never had
        return;
    const bool subset = id == 2;
    if (subset != processor.channel_subset.load())
    {
        // The flag is stored before the format is read. The current codec, bit depth and bitrate
        // are then passed on unchanged, so the channel choice is the only setting the user has
        // altered. Picking the item already in force skips this.
        processor.channel_subset.store(subset);
        const shared::audio_format f = processor.audio_format();
        core.change_quality(quality_options{f.codec, f.bit_depth, f.bitrate});
    }
    update_sample_rate_label(processor.audio_format());
}
