// The receiver window on the real editor of an in-process receiver, connected through the fake
// coordinator and relay to an in-process transmitter.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui_components/panels/message.h"
#include "receiver/recorder/record_file.h"
#include "tests/receiver/editor/rc_window_fixture.h"
#include "tests/support/window_checks.h"

namespace
{
using rc_test::rc_window;
using tr_test::bounds_in;
using tr_test::find;

// Checks the window before any session: the place of each named control, which controls are
// hidden, the idle texts, and a few pixels of the rendered picture.
TEST_F(rc_window, BuildsAtItsSizeWithEveryNamedControlInItsPlace)
{
    auto w = open(*rx);
    ASSERT_NE(w, nullptr);
    // Each row is a component name with its x, y, width and height in the window. The 187 wide
    // controls are centred: 58 + 187 + 58 gives the window's 303.
    const sonvia::test::control_place_t table[] = {
        {"info_icon", {4, 4, 22, 22}},
        {"kestrova_logo", {83, 6, 136, 40}},
        {"session_name", {0, 52, 303, 27}},
        {"session_list", {273, 56, 19, 19}},
        {"connect", {58, 89, 187, 20}},
        {"login_status", {0, 109, 303, 14}},
        {"quality_latency_label", {58, 123, 187, 14}},
        {"update", {249, 123, 44, 15}}, // as wide as its text in the link font, 10 from the right
        {"play_head_position", {58, 141, 187, 29}},
        {"mtc_on_off", {205, 195, 90, 20}},
        {"stream_panel", {15, 243, 272, 252}},
        {"stream_parameters", {29, 245, 245, 20}},
        {"stream_label", {29, 267, 245, 20}},
        {"stream", {29, 288, 245, 26}},
        {"midi_stream_label", {29, 317, 245, 20}},
        {"midi_stream", {29, 338, 245, 26}},
        {"midi_latency_label", {29, 367, 80, 20}},
        {"midi_latency", {110, 367, 148, 20}},
        {"midi_out_label", {29, 390, 245, 20}},
        {"enable_midi_out", {29, 411, 245, 26}},
        {" user_name_holder", {29, 442, 245, 18}},
        {"user_name", {94, 442, 180, 18}},
        {"synchronization", {29, 501, 245, 20}},
        {"blocked_recorder", {58, 523, 187, 14}},
        {"recorded_files", {0, 539, 303, 20}},
        {"rec", {137, 589, 28, 28}},
        {"delete record", {2, 601, 20, 20}},
        {"record_menu", {0, 539, 25, 20}},
    };
    sonvia::test::expect_window_layout(*w, 303, 622, table);
    // A fatal failure inside a helper only returns from that helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    auto& c = w->controls;
    // The meter sits between the time display and the stream panel, the waveform view under
    // the recordings list.
    const auto meter = bounds_in(*w, c.meter);
    // The limits come from the table: the time display ends at 141 + 29 = 170, and the stream
    // panel starts at 243.
    EXPECT_GT(meter.getY(), 170);
    EXPECT_LT(meter.getBottom(), 243);
    // The recordings list ends at 539 + 20 = 559, so the waveform view starts right below it.
    EXPECT_EQ(bounds_in(*w, c.wave_form).getY(), 559);

    for (juce::Component* hidden :
         {static_cast<juce::Component*>(&c.update), static_cast<juce::Component*>(&c.sr_src),
          static_cast<juce::Component*>(&c.latency), static_cast<juce::Component*>(&c.quality),
          static_cast<juce::Component*>(&c.blocked_recorder)})
        EXPECT_FALSE(hidden->isVisible()) << hidden->getName();
    EXPECT_EQ(c.connect.getButtonText(), "Paste link to connect");
    EXPECT_EQ(c.session_name.getText(), "Select session");
    EXPECT_EQ(c.user_name.getText(), "Unknown");
    // The plug-in's own MIDI port, where the machine has a sequencer.
    const juce::String port =
        rx->get_midi_port_num() >= 0 ? "Sonvia MIDI Port " + juce::String(rx->get_midi_port_num()) : "None";
    EXPECT_EQ(c.midi_port_name.getText(), port);
    // Item 3 is looked up by id and turned into an index first, because getItemText() takes an
    // index.
    EXPECT_EQ(c.enable_midi_out.getItemText(c.enable_midi_out.indexOfItemId(3)), port);
    EXPECT_EQ(c.recorded_files.getName(), "recorded_files");
    EXPECT_TRUE(font_alerts.empty());

    const auto image = tr_test::snapshot(*w, "rc_window_idle");
    const auto& l = *rc::get_layout();
    // At x = 2 the pixel lies left of the stream panel, which starts at 15, so the window's own
    // background shows.
    EXPECT_TRUE(tr_test::near(image.getPixelAt(2, 300), l.background_colour));
    const auto panel = bounds_in(*w, *find(*w, "stream_panel"));
    // Three pixels into the panel is x = 18, left of the controls that start at 29, so only the
    // panel's fill is sampled.
    EXPECT_TRUE(tr_test::near(image.getPixelAt(panel.getX() + 3, panel.getCentreY()), juce::Colour(0xff1e1e1e)));
    // The strip also crosses controls that start at x = 0, such as the recordings list, so more
    // than half of it has to match and not every pixel.
    EXPECT_GT(tr_test::share_of(image, {0, 530, 3, 80}, l.recorder_colour), 0.5);
}

TEST_F(rc_window, APastedLinkConnectsAndTheStatusFollowsTheRelay)
{
    auto w = open(*rx);
    auto& c = w->controls;

    // Texts that are no session link: a toast under the button, nothing else.
    const std::string with_segment = "https://127.0.0.1/x/sessions/?sess_id=a#b";
    for (const std::string& text : {std::string(), std::string("hello"), with_segment,
                                    std::string("HTTPS://127.0.0.1/sessions/?sess_id=a#b"), std::string("https://h")})
    {
        paste_and_connect(*w, text);
        EXPECT_TRUE(toast_showing("no sonvia link in clipboard")) << text;
        EXPECT_EQ(c.connect.getButtonText(), "Paste link to connect") << text;
        // Session 0 means that no session is bound.
        EXPECT_EQ(rx->current_session(), 0u) << text;
        // Closed before the next text, so that a toast left from this round cannot satisfy the
        // next check.
        message_t::close_all();
    }

    // A click while connecting disconnects at once.
    paste_and_connect(*w, link());
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText().startsWith("Connecting"); }));
    EXPECT_EQ(w->session(), rx->current_session());
    EXPECT_EQ(c.session_link.getText(), juce::String(link()));
    c.connect.triggerClick();
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText() == "Paste link to connect"; }));
    // Waits until the relay has no receiver left, so that the aborted connection is not mistaken
    // for the next one.
    ASSERT_TRUE(settle_on([&] { return relay.open_receivers() == 0; }));

    // Connected: every status text from the relay's messages (the client's network thread).
    paste_and_connect(*w, link());
    ASSERT_TRUE(script_until_connected(*w)) << c.connect.getButtonText();
    ASSERT_TRUE(settle_on([&] { return c.login_status.getText() == "connected"; })) << c.login_status.getText();
    EXPECT_EQ(c.session_name.getText(), "Evening mix");
    EXPECT_TRUE(c.connect.getToggleState());
    EXPECT_EQ(c.login_status.findColour(juce::TextEditor::textColourId), c.status_colours[1]);
    EXPECT_TRUE(c.quality.isVisible());
    EXPECT_TRUE(c.num_channels.isVisible());
    auto* quality = find<label_t>(*w, "quality_latency_label");
    auto* stream = find<label_t>(*w, "stream_parameters");
    ASSERT_TRUE(settle_on([&] { return quality->getText() == "PCM 24   0.5 sec"; })) << quality->getText();
    EXPECT_TRUE(quality->isVisible());
    // "SRC" ends the line when the stream's rate differs from the rate it is compared with; the
    // text test at the end of the file covers both cases.
    EXPECT_EQ(stream->getText(),
              "2 ch" + juce::String::repeatedString(" ", 15) + "48kHz" + juce::String::repeatedString(" ", 14) + "SRC");
    auto saved = rx->get_session_list();
    // front() on an empty list is undefined, so the test stops here if nothing was saved.
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.front(), std::make_pair(std::string("Evening mix"), link()));
    tr_test::snapshot(*w, "rc_window_connected");

    // The relay asks for a password: the panel opens, and what is typed there is not shown.
    relay.send_text_to_receivers(R"({"message_type":"s2b_requires_password","requires":true})");
    ASSERT_TRUE(settle_on([&] { return c.password_window.isVisible(); }));
    // In JUCE a password character of 0 means plain text, so any other value masks what is typed.
    EXPECT_NE(c.password_window.text_area.getPasswordCharacter(), 0);
    EXPECT_NE(c.m_sess_password.getPasswordCharacter(), 0);
    relay.send_text_to_receivers(R"({"message_type":"s2b_requires_password","requires":false})");
    ASSERT_TRUE(settle_on([&] { return !c.password_window.isVisible(); }));

    // A refresh announced from another thread is run on the message thread.
    std::thread([&] { w->connection_status_changed(w->session()); }).join();
    // The other thread was joined while no messages were being pumped, so the call has to return
    // without waiting for the message thread. The refresh itself runs during this wait.
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText() == "Disconnect"; }));

    // Disconnect; a second session of the same name replaces the saved entry.
    c.connect.triggerClick();
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText() == "Paste link to connect"; }));
    EXPECT_FALSE(c.quality.isVisible());
    tr_test::snapshot(*w, "rc_window_disconnected");
    ASSERT_TRUE(settle_on([&] { return relay.open_receivers() == 0; }));
    paste_and_connect(*w, link("sess2"));
    ASSERT_TRUE(script_until_connected(*w));
    saved = rx->get_session_list();
    // Both sessions are called "Evening mix" but have different links, so one entry holding the
    // second link proves replacement by name.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().second, link("sess2"));
}

TEST_F(rc_window, TheCoordinatorsAnswersShowAsStatusAndUpdateOffer)
{
    auto w = open(*rx);
    auto& c = w->controls;

    // A failing coordinator: an error line in the alert colour, and the dots while connecting.
    coordinator.reply_to("find_agent", fake_http_reply_t::json({{"http_status", 500}}));
    paste_and_connect(*w, link());
    // The text repeats the http_status value from the coordinator's JSON answer.
    ASSERT_TRUE(settle_on([&] { return c.login_status.getText() == "server error, http_status: 500"; }))
        << c.login_status.getText();
    EXPECT_EQ(c.login_status.findColour(juce::TextEditor::textColourId), c.status_colours[0]);
    // An error does not end the attempt: the button stays on "Connecting" with at least one dot
    // until the click below stops it.
    EXPECT_TRUE(settle_on([&] { return c.connect.getButtonText().startsWith("Connecting."); }));
    tr_test::snapshot(*w, "rc_window_waiting");
    c.connect.triggerClick();
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText() == "Paste link to connect"; }));

    // An update offer: the link shows and opens through the desktop.
    coordinator.reply_to("find_agent", fake_http_reply_t::json({{"http_status", 200},
                                                                {"host", relay.host()},
                                                                {"tracker", "t"},
                                                                {"update_info",
                                                                 {{"update_available", true},
                                                                  {"update_link", "https://example.com/update"},
                                                                  {"update_message", "a new version"}}}}));
    paste_and_connect(*w, link());
    ASSERT_TRUE(script_until_connected(*w));
    ASSERT_TRUE(settle_on([&] { return c.update.isVisible(); }));
    EXPECT_EQ(c.login_status.getText(), "a new version");
    c.update.triggerClick();
    // triggerClick() only posts the click, so the loop must run before its effect can be checked.
    sonvia_test::pump_messages(20);
    // Comparing the whole list also proves that the link was opened exactly once.
    EXPECT_EQ(desktop->urls, std::vector<std::string>{"https://example.com/update"});
}

// Windows a and b share one processor, while z belongs to another. Only a gets the link, so b has
// to learn of the session through the processor and z must stay idle.
TEST_F(rc_window, EveryWindowOfAProcessorFollowsTheLinkOneOfThemAccepts)
{
    auto other = make_receiver();
    auto a = open(*rx, 50);
    auto b = open(*rx, 380);
    auto z = open(*other, 710);
    paste_and_connect(*a, link());
    ASSERT_TRUE(script_until_connected(*a));
    for (auto* w : {a.get(), b.get()})
    {
        ASSERT_TRUE(settle_on([&] { return w->controls.connect.getButtonText() == "Disconnect"; }));
        EXPECT_EQ(w->session(), rx->current_session());
        EXPECT_EQ(w->controls.session_name.getText(), "Evening mix");
    }
    EXPECT_EQ(rx->get_mtcg_session_id(), rx->current_session()) << "the time code follows the bound session";
    EXPECT_EQ(z->session(), 0u);
    EXPECT_EQ(z->controls.connect.getButtonText(), "Paste link to connect");

    // A window opened now shows the running session at once.
    auto late = open(*rx, 710);
    // This window was created after the connection was made, so it has to take the state from the
    // processor and cannot rely on a change notice.
    ASSERT_TRUE(settle_on([&] { return late->controls.connect.getButtonText() == "Disconnect"; }));
    EXPECT_EQ(late->controls.session_name.getText(), "Evening mix");
}

TEST_F(rc_window, TheWaveformScrollsTheReceivedLevelAndShowsATakesThumbnail)
{
    auto w = open(*rx);
    auto& c = w->controls;
    paste_and_connect(*w, link());
    ASSERT_TRUE(script_until_connected(*w));
    ASSERT_TRUE(settle_on([&] { return c.wave_form.connected; }));

    // The extremes a loud block leaves in the meter state become the newest column (the
    // processor wakes a view that rests on silence).
    mtr::meter_info_t* meter = rx->get_meter();
    // A column counts only if both of its ends match within 0.01: the top near 0.6 and the bottom
    // near -0.5.
    const auto loud_column = [&]
    {
        for (const auto& column : c.wave_form.history)
            if (column.top > 0.59f && column.top < 0.61f && column.bottom < -0.49f && column.bottom > -0.51f)
                return true;
        return false;
    };
    // The extremes are written again on every poll, so the check does not depend on a single write
    // lasting until the view reads it.
    ASSERT_TRUE(settle_on(
        [&]
        {
            {
                std::lock_guard<std::mutex> lock(meter->mutex);
                meter->overall_max = 0.6f;
                meter->overall_min = -0.5f;
            }
            // The inner block has already released the meter's mutex, so a view woken by the
            // notify does not find it held here.
            meter->above_floor.store(true);
            rx->meter_wake.notify();
            return loud_column();
        }));
    tr_test::snapshot(*w, "rc_window_waveform_live");

    // Disconnected, the view stops scrolling; a take's picture comes from the player's thread.
    c.connect.triggerClick();
    ASSERT_TRUE(settle_on([&] { return c.connect.getButtonText() == "Paste link to connect"; }));
    EXPECT_FALSE(c.wave_form.isTimerRunning());
    // A made-up take of 40 bars that grow by 0.02 each: the last has a top of 0.1 + 0.02 * 39 =
    // 0.88, the value expected below.
    thumbnail_buffer_t take;
    for (int i = 0; i < 40; ++i)
        take.bars.push_back({0.1f + 0.02f * float(i), -0.1f - 0.02f * float(i), i * 50});
    take.current = 20;
    c.recorded_files.addItem("take.wav", 1);
    // Selects the take without calling the list's change handler, so nothing but the call below
    // supplies a picture.
    c.recorded_files.setSelectedId(1, juce::dontSendNotification);
    std::thread([&] { w->draw_wave_form(take); }).join();
    // The drawing call came from a thread that has already ended; the columns appear once the
    // message loop has run.
    ASSERT_TRUE(settle_on([&] { return c.wave_form.thumb_columns.size() == 40; }));
    EXPECT_EQ(c.wave_form.thumb_position, 20);
    EXPECT_FLOAT_EQ(c.wave_form.thumb_columns[39].max_level, 0.88f);
    tr_test::snapshot(*w, "rc_window_thumbnail");
}

TEST_F(rc_window, APanelOpenAtCloseReopensWhereItWas)
{
    auto w = open(*rx);
    // The window manager places the new window first; offsets are taken from where it ends up.
    auto previous = w->getScreenPosition();
    // Repeats until two positions read 100 ms apart are equal. The result is not checked, so a
    // time-out here does not fail the test by itself.
    tr_test::settle(
        [&]
        {
            sonvia_test::pump_messages(100);
            const bool still = w->getScreenPosition() == previous;
            previous = w->getScreenPosition();
            return still;
        });
    auto& panel = w->controls.info_window;
    panel.show();
    ASSERT_TRUE(panel.isVisible());
    // Moves the panel 5 right and 3 down from where show() put it, so that merely reopening at the
    // default place would not pass.
    const auto offset = panel.getScreenPosition() - w->getScreenPosition() + juce::Point<int>(5, 3);
    // The window manager may still move the panel it has just mapped: place it until it stays.
    ASSERT_TRUE(tr_test::settle(
        [&]
        {
            panel.setTopLeftPosition(w->getScreenPosition() + offset);
            sonvia_test::pump_messages(100);
            return panel.getScreenPosition() - w->getScreenPosition() == offset;
        }));
    // Closing the window with the panel still open is what leaves the row in the processor, which
    // outlives the window and hands the row to the next one.
    w.reset();
    ASSERT_EQ(rx->window_rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rx->window_rows[0]), "info_window");

    w = open(*rx);
    ASSERT_TRUE(tr_test::settle([&] { return w->controls.info_window.isVisible(); }));
    EXPECT_FALSE(w->controls.password_window.isVisible());
    // Compares offsets from the window and not screen positions, since the window manager may
    // place the new window elsewhere.
    EXPECT_TRUE(
        tr_test::settle([&] { return w->controls.info_window.getScreenPosition() - w->getScreenPosition() == offset; },
                        nullptr, std::chrono::seconds(3)))
        << (w->controls.info_window.getScreenPosition() - w->getScreenPosition()).toString();
    w->controls.info_window.hide();
    w.reset();
    // The panel was hidden before closing, so the row stored by the earlier close must be gone
    // too.
    EXPECT_TRUE(rx->window_rows.empty());
}

// The cases run in order on one window and build on each other. After "  Alice " is accepted,
// trimmed to "Alice", the empty text of the next case falls back to "Alice".
TEST_F(rc_window, TheListenerNameEditorRefusesNoName)
{
    auto w = open(*rx);
    auto& c = w->controls;
    struct case_t
    {
        const char* typed;
        bool return_key;
        const char* core_name; // the listener name afterwards
        const char* shown;     // the editor's text afterwards
        const char* toast;     // or nullptr
    };
    // Return and loss of focus differ: Return on a refused name raises a toast, and blanks leave
    // the field empty, while losing focus on a refused name brings back the current one silently.
    // "Unknown" counts as no name.
    const case_t cases[] = {
        {"Unknown", true, "Unknown", "Unknown", "enter your name"},
        {"   ", true, "Unknown", "", "enter your name"},
        {"Unknown", false, "Unknown", "Unknown", nullptr},
        {"  Alice ", true, "Alice", "Alice", nullptr},
        {"", false, "Alice", "Alice", nullptr},
        {" Bob", false, "Bob", "Bob", nullptr},
    };
    for (const auto& k : cases)
    {
        message_t::close_all();
        // The text is set without a change message and the handler is then called directly, so the
        // case needs no real keyboard focus.
        c.user_name.setText(k.typed, false);
        if (k.return_key)
            w->textEditorReturnKeyPressed(c.user_name);
        else
            w->textEditorFocusLost(c.user_name);
        EXPECT_EQ(rx->get_user_name(), k.core_name) << k.typed;
        EXPECT_EQ(c.user_name.getText(), k.shown) << k.typed;
        EXPECT_EQ(toast_showing(k.toast ? k.toast : ""), k.toast != nullptr) << k.typed;
    }
    // The panel that asks for a name has a field of its own, which must follow the last accepted
    // name.
    EXPECT_EQ(c.input_user_name.text_area.getText(), "Bob");
}

TEST_F(rc_window, RecordingsAreDeletedCopiedAndShownOnlyInsideTheirFolder)
{
    auto w = open(*rx);
    auto& c = w->controls;
    const juce::File folder = recordings_folder();
    ASSERT_TRUE(folder.createDirectory());
    const juce::File take = folder.getChildFile("take one.wav");
    // A real file one level above the recordings folder, so that "../outside.wav" names something
    // that could actually be deleted.
    const juce::File outside = folder.getParentDirectory().getChildFile("outside.wav");
    ASSERT_TRUE(take.replaceWithText("x") && outside.replaceWithText("x"));

    // Nothing chosen: each action says so.
    c.delete_record.triggerClick();
    c.rec.triggerClick();
    sonvia_test::pump_messages(20);
    EXPECT_TRUE(toast_showing("no file to delete"));
    EXPECT_TRUE(toast_showing("select file to play"));
    w->copy_recording();
    EXPECT_TRUE(toast_showing("no file to copy"));
    // With nothing selected, the delete button must not even ask.
    EXPECT_TRUE(desktop->questions.empty());

    // A listed take: copied as its file URL, deleted after a yes.
    c.recorded_files.addItem("take one.wav", 1);
    c.recorded_files.setSelectedId(1, juce::dontSendNotification);
    w->copy_recording();
    // The clipboard holds the take as a URL, so the space in "take one.wav" is in its escaped
    // form.
    EXPECT_EQ(desktop->clipboard, juce::URL(take).toString(false).toStdString());
    c.delete_record.triggerClick();
    sonvia_test::pump_messages(20);
    ASSERT_EQ(desktop->questions.size(), 1u);
    EXPECT_EQ(desktop->questions[0].title, "Delete file ?");
    EXPECT_EQ(desktop->questions[0].text, "Delete \"take one.wav\"?");
    desktop->questions[0].done(false);
    EXPECT_TRUE(take.existsAsFile());
    desktop->questions[0].done(true);
    EXPECT_FALSE(take.existsAsFile());

    // A name that leads out of the folder deletes nothing.
    c.recorded_files.clear(juce::dontSendNotification);
    c.recorded_files.addItem("../outside.wav", 1);
    c.recorded_files.setSelectedId(1, juce::dontSendNotification);
    c.delete_record.triggerClick();
    sonvia_test::pump_messages(20);
    // The question is still asked for a name that leads outside; the deletion is refused only
    // after the yes.
    ASSERT_EQ(desktop->questions.size(), 2u);
    desktop->questions[1].done(true);
    EXPECT_TRUE(outside.existsAsFile());

    w->show_recording_folder();
    EXPECT_EQ(desktop->folders, std::vector<std::string>{folder.getFullPathName().toStdString()});
}

TEST_F(rc_window, TheMidiLightShowsAMessageOfTheLastHalfSecond)
{
    // The window as built, with the last message's time under the test's control.
    struct probe_t : plugin_editor_recv_t
    {
        using plugin_editor_recv_t::plugin_editor_recv_t;
        // Stands for the time of the last MIDI message; an empty value means that none has
        // arrived.
        std::optional<uint32_t> last;
        std::optional<uint32_t> last_midi_ms() const override { return last; }
    };
    probe_t w(*rx);
    // From here on the window reads the time from desktop->now, so the edge cases are exact to the
    // millisecond.
    desktop->use_real_clock = false;
    struct case_t
    {
        uint32_t now;
        std::optional<uint32_t> last;
        bool lit;
    };
    // The light is on while the age is below 500 ms: 499 is lit, 500 is not. In the last case the
    // counter needs 16 ms from 0xFFFFFFF0 to reach zero, and 10 more make 26. Only an unsigned
    // 32-bit difference gives that age.
    const case_t cases[] = {
        {100000, std::nullopt, false},
        {100000, 100000 - 499, true},
        {100000, 100000 - 500, false},
        {10, 0xFFFFFFF0u, true}, // the counter wrapped 26 ms ago
    };
    for (const auto& k : cases)
    {
        desktop->now = k.now;
        w.last = k.last;
        // Called directly, so no case has to wait for the real timer.
        w.timerCallback(base_rc_editor_t::midi_timer_id);
        EXPECT_EQ(w.controls.midi_activity.getToggleState(), k.lit) << k.now;
    }

    // Off, the light's timer rests until the processor schedules the next message.
    desktop->now = 100000;
    w.last = std::nullopt;
    // Started by hand, so that the stopped timer below is the callback's doing and not the state
    // it was already in.
    w.startTimer(base_rc_editor_t::midi_timer_id, base_rc_editor_t::midi_timer_period_ms);
    w.timerCallback(base_rc_editor_t::midi_timer_id);
    EXPECT_FALSE(w.isTimerRunning(base_rc_editor_t::midi_timer_id));
    // Leaves time for anything that would wrongly start the timer again.
    sonvia_test::pump_messages(100);
    EXPECT_FALSE(w.isTimerRunning(base_rc_editor_t::midi_timer_id));
    // The clock is frozen at 100000, so the message stays 10 ms old however long the loop below
    // takes.
    w.last = 100000 - 10;
    rx->midi_wake.notify();
    // Gives the wake-up at most 50 rounds of 20 ms, about a second.
    for (int i = 0; i < 50 && !w.controls.midi_activity.getToggleState(); ++i)
        sonvia_test::pump_messages(20);
    EXPECT_TRUE(w.controls.midi_activity.getToggleState());
    EXPECT_TRUE(w.isTimerRunning(base_rc_editor_t::midi_timer_id));
}

TEST_F(rc_window, AThrowingJobIsLoggedAndTheNextOnesRun)
{
    auto w = open(*rx);
    bool ran = false;
    // The exception must be caught around the job; if it escaped into the message loop, the next
    // job might never run.
    w->exec_on_main_thread([] { throw std::runtime_error("bad message"); });
    std::thread([&] { w->exec_on_main_thread([&] { ran = true; }); }).join();
    // Joining the thread only proves that the job was handed over; it runs while this wait pumps
    // messages. ran outlives the wait, so the captured reference stays valid.
    EXPECT_TRUE(settle_on([&] { return ran; }));
}

TEST_F(rc_window, FiftyWindowsOfTwoInstancesLeaveNothingBehind)
{
    auto other = make_receiver();
    // Odd rounds open a window on the second processor and even ones on the first. Each window
    // closes at the end of its round, in round 1 with a panel still open and in round 2 with a
    // toast just raised.
    sonvia::test::expect_windows_leave_nothing_behind(
        [&](int i)
        {
            auto w = open(i % 2 ? *other : *rx);
            ASSERT_NE(w, nullptr);
            if (i == 1)
                w->controls.info_window.show();
            if (i == 2)
                paste_and_connect(*w, "not a link"); // a toast
        });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(message_t::s_toasts.empty());
    // The layout is shared by the windows and counts them: after the last one closes, the count
    // must be 0 and the layout itself gone.
    EXPECT_EQ(rc::layout_window_count(), 0);
    EXPECT_FALSE(rc::layout_exists());
    EXPECT_TRUE(font_alerts.empty());
}

// The helpers checked here are static, so no window, relay or processor is needed.
TEST(rc_window_texts, LinksQualityAndStreamLines)
{
    struct link_t
    {
        const char* text;
        bool accepted;
    };
    // The scheme must be lower-case http or https, and "/sessions/" must follow the host directly,
    // so an extra path segment is refused.
    const link_t links[] = {
        {"https://relay.example.com/sessions/?sess_id=abc#out1", true},
        {"http://relay.example.com/sessions/?sess_id=abc#out1", true},
        {"https://relay.example.com/a/sessions/?sess_id=abc#out1", false},
        {"HTTPS://relay.example.com/sessions/?sess_id=abc#out1", false},
        {"https:", false},
        {"ftp://h/sessions/x", false},
        {"", false},
    };
    for (const auto& l : links)
        EXPECT_EQ(base_rc_editor_t::is_session_link(l.text), l.accepted) << l.text;

    const juce::String sixty = "https://relay.example.com/sessions/?sess_id=0123456789#out12";
    ASSERT_EQ(sixty.length(), 60);
    // Keeps the first 17 and the last 60 - 43 = 17 characters around the dots, 37 in all. A link
    // of 37 characters is therefore left whole, as the next check shows.
    EXPECT_EQ(base_rc_editor_t::short_link(sixty), sixty.substring(0, 17) + "..." + sixty.substring(43));
    EXPECT_EQ(base_rc_editor_t::short_link(sixty.substring(0, 37)), sixty.substring(0, 37));
    EXPECT_EQ(base_rc_editor_t::short_link(""), "");

    // Builds a stereo format, at 48 kHz unless told otherwise, so each check names only what it
    // varies.
    auto format = [](int codec, int depth, double bitrate, double rate = 48000)
    {
        shared::audio_format f;
        f.codec = codec;
        f.bit_depth = depth;
        f.bitrate = bitrate;
        f.sample_rate = rate;
        f.num_channels = 2;
        return f;
    };
    // Codec 0 is described by its bit depth, codecs 3 and 2 by the bitrate in thousands, where
    // 96500 shows as 96. The unknown codec 9 gives no name, only the gap and the latency.
    EXPECT_EQ(plugin_editor_recv_t::quality_latency_text(format(0, 24, 0), 0.5), "PCM 24   0.5 sec");
    EXPECT_EQ(plugin_editor_recv_t::quality_latency_text(format(3, 0, 128000), 0.5), "OPUS 128   0.5 sec");
    EXPECT_EQ(plugin_editor_recv_t::quality_latency_text(format(2, 0, 96500), 1.25), "AAC 96   1.25 sec");
    EXPECT_EQ(plugin_editor_recv_t::quality_latency_text(format(9, 0, 96500), 0.5), "   0.5 sec");

    const juce::String gap = juce::String::repeatedString(" ", 15);
    // The second argument is the rate that the stream is compared with: 48000 against 44100 adds
    // "SRC", while equal rates leave it out. 44100 keeps its decimal as "44.1kHz".
    EXPECT_EQ(plugin_editor_recv_t::stream_text(format(0, 24, 0, 48000), 44100),
              "2 ch" + gap + "48kHz" + juce::String::repeatedString(" ", 14) + "SRC");
    EXPECT_EQ(plugin_editor_recv_t::stream_text(format(0, 24, 0, 44100), 44100), "2 ch" + gap + "44.1kHz");
}
} // namespace
