// The transmitter window on the real editor of an in-process processor, signed in to the fake
// coordinator and streaming to the fake relay.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/transmitter/editor/tr_editor_test_util.h"
#include "tests/transmitter/editor/tr_window_fixture.h"
#include "tests/support/window_checks.h"
#include "transmitter/editor/plugin_editor.h"
#include "transmitter/editor/tr_layout.h"

namespace
{
using tr_test::bounds_in;
using tr_test::find;
using tr_test::window_fixture;

TEST_F(window_fixture, BuildsAtItsSizeWithEveryNamedControlInItsPlace)
{
    auto w = open(*proc);
    ASSERT_NE(w, nullptr);
    // Rows hold a component name and its x, y, width and height. The name can differ from the text
    // on show: "not logged in" stays the transmit button's name when its caption changes. For
    // example, latency starts at y 497 and is 27 high, so it ends at 524, 7 above quality at 531.
    const sonvia::test::control_place_t table[] = {
        {"info_icon", {2, 2, 23, 23}},
        {"kestrova_logo", {37, 5, 136, 40}},
        {"username", {15, 47, 184, 27}},
        {"userpassword", {15, 80, 184, 27}},
        {"login", {15, 114, 61, 20}},
        {"remember_me", {81, 114, 128, 20}},
        {"login_status", {0, 153, 210, 37}},
        {"server_name", {16, 191, 184, 15}},
        {"session_name", {0, 208, 210, 26}},
        {"randomize_session_link", {13, 239, 192, 20}},
        {"approve_listeners", {13, 264, 192, 20}},
        {"disable_remote_recorder", {13, 289, 192, 20}},
        {"open_password_window", {15, 314, 184, 20}},
        {"m_midi_activity_label", {15, 337, 148, 20}},
        {"midi_activity", {163, 340, 36, 15}},
        {"session_settings_label", {13, 477, 184, 20}},
        {"latency", {15, 497, 184, 27}},
        {"quality", {15, 531, 184, 27}},
        {"not logged in", {15, 569, 141, 20}},
        {"copy_link", {163, 569, 35, 20}},
        {"section_divider", {210, 0, 3, 539}},
        {"stream_channes_label", {219, 0, 80, 40}},
        {"channel subset", {306, 7, 110, 27}},
        {"meter", {229, 51, 184, 60}},
        {"thru_mute", {229, 116, 184, 20}},
        {"playhead_label", {229, 137, 184, 30}},
        {"auth_controls_holder", {220, 177, 203, 14}},
        {"authorization_list", {217, 201, 209, 320}},
        {"talk", {229, 531, 184, 20}},
    };
    sonvia::test::expect_window_layout(*w, 430, 620, table);
    // A fatal failure inside a helper returns from the helper alone, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    // Panel contents are found in their panels.
    EXPECT_NE(find(w->controls.password_window, "reqpassword"), nullptr);
    EXPECT_NE(find(w->controls.info_window, "plugin version"), nullptr);

    auto& c = w->controls;
    EXPECT_FALSE(c.servers.isVisible());
    EXPECT_FALSE(c.copy_link.isEnabled());
    EXPECT_TRUE(c.login_status.isReadOnly());
    EXPECT_EQ(c.login_status.getText(), "");
    EXPECT_EQ(c.transmit.getButtonText(), "not logged in");
    EXPECT_FALSE(c.transmit.isEnabled());
    EXPECT_TRUE(c.plugin_version.getText().startsWith("Version: "));
    EXPECT_FALSE(c.midi_activity.isVisible()) << "the effect takes no MIDI";
    EXPECT_FALSE(c.channel_subset.isVisible()) << "stereo input";
    // getSelectedId() gives the id stored with the item, while getItemText() takes a position in
    // the list, so 500 and 0 are different kinds of number.
    EXPECT_EQ(c.latency.getSelectedId(), 500);
    EXPECT_EQ(c.latency.getItemText(0), "0.05 sec");
    EXPECT_EQ(c.quality.getSelectedId(), 2);
    EXPECT_EQ(c.userpassword.getPasswordCharacter(), juce::juce_wchar('*'));
    EXPECT_EQ(c.reqpassword.getPasswordCharacter(), juce::juce_wchar('*')) << "the session password is never shown";
    EXPECT_EQ(c.stream_channes_label.getText(), "48 kHz\n");

    const auto image = tr_test::snapshot(*w, "tr_window_signed_out");
    // The window is 430 by 620, so this point lies 5 pixels in from the right and bottom edges,
    // clear of the controls in the table, and shows the plain background.
    EXPECT_TRUE(tr_test::near(image.getPixelAt(425, 615), juce::Colour(0xff303136)));
    const auto tx = bounds_in(*w, c.transmit);
    // Trimming 20 pixels at the sides and 4 at top and bottom leaves 101 by 12 of the 141 by 20
    // button, without its edges. The caption covers part of that, hence a share and not an exact
    // match.
    EXPECT_GT(tr_test::share_of(image, tx.reduced(20, 4), juce::Colour(0xffe6e6e6)), 0.5)
        << "the disabled transmit button";
}

TEST_F(window_fixture, StatusFollowsSessionCoreEventsFromOtherThreads)
{
    auto w = open(*proc);
    auto& c = w->controls;

    // A refused sign-in: the reply arrives through the coordinator, the event on the message
    // thread.
    reply_login(2);
    // The reply is prepared before the login that fetches it. The callback is left empty because
    // the outcome is read from the window.
    proc->login("user@example.com", "wrong", false, false, false, {});
    ASSERT_TRUE(settle_on([&] { return c.login_status.getText() == "wrong username and/or password"; }));
    EXPECT_EQ(c.login.getButtonText(), "login");
    EXPECT_TRUE(c.username.isEnabled());
    EXPECT_EQ(c.login_status.findColour(juce::TextEditor::textColourId), juce::Colour(0xffcb291a));
    tr_test::snapshot(*w, "tr_window_sign_in_refused");

    // Signed in: the connection events come from the client's network thread.
    reply_login(0);
    proc->login("user@example.com", "secret", true, false, false, {});
    // This caption needs the relay connection as well as the sign-in, so waiting for it lets the
    // checks below read a window that has caught up with both.
    ASSERT_TRUE(settle_on([&] { return c.transmit.getButtonText() == "start stream/copy link"; }))
        << c.transmit.getButtonText();
    EXPECT_EQ(c.login_status.getText(), "logged in");
    EXPECT_EQ(c.login.getButtonText(), "logout");
    EXPECT_FALSE(c.username.isEnabled());
    EXPECT_TRUE(c.transmit.isEnabled());
    EXPECT_TRUE(c.server_name.isVisible());
    EXPECT_TRUE(c.transmit.getChildComponent(0)->isVisible()) << "the copy icon while ready";
    EXPECT_EQ(c.transmit.padding_left, 13);
    tr_test::snapshot(*w, "tr_window_connected");

    // Streaming, announced from another thread.
    proc->enable_sending(true);
    // After join() the event call has returned, but the caption is still waited for, since JUCE
    // components are to be changed on the message thread and that work needs the loop to run.
    std::thread([&] { w->connection_status_changed(); }).join();
    ASSERT_TRUE(settle_on([&] { return c.transmit.getButtonText() == "stop streaming"; }));
    EXPECT_FALSE(c.transmit.getChildComponent(0)->isVisible());
    EXPECT_TRUE(c.copy_link.isEnabled());
    const auto image = tr_test::snapshot(*w, "tr_window_streaming");
    EXPECT_GT(tr_test::share_of(image, bounds_in(*w, c.transmit).reduced(20, 4), juce::Colour(0xffecc8c8)), 0.3);

    // The listener count, from the relay.
    relay.send_text(R"({"message_type":"s2p_connected_clients","connected_clients":2})");
    ASSERT_TRUE(settle_on([&] { return c.conn_clients.getText() == "2 of 10"; })) << c.conn_clients.getText();
}

// Every caption, label, button text and drop-down text shows whole, in the state of each step
// (each step goes on from the one before): measured in its font against its box, and kept as a
// picture.
TEST_F(window_fixture, EveryTextShowsWholeInEveryState)
{
    auto w = open(*proc);
    ASSERT_NE(w, nullptr);
    auto& c = w->controls;
    // The state name serves as the label of failures and as part of the picture's file name, so it
    // must be unique and fit for a file name. The steps are void functions, which lets them use
    // ASSERT.
    struct step_t
    {
        const char* state;
        std::function<void()> enter;
    };
    const step_t steps[] = {
        {"signed_out", [] {}},
        {"sign_in_refused",
         [&]
         {
             reply_login(2);
             proc->login("user@example.com", "wrong", false, false, false, {});
             ASSERT_TRUE(settle_on([&] { return c.login_status.getText() == "wrong username and/or password"; }));
         }},
        {"streaming",
         [&]
         {
             // A listener limit above the default, so that the count shows two digits of each.
             coordinator.reply_to("login", fake_http_reply_t::json({{"code", 0},
                                                                    {"access_token", "test-token"},
                                                                    {"token_expires_in", 3600},
                                                                    {"connection_info",
                                                                     {{"proto", "wss"},
                                                                      {"host", relay.host()},
                                                                      {"ws_root", "connections/p2s/"},
                                                                      {"max_browser_connections_per_session", 50}}}}));
             connect_and_wait(*w);
         }},
        {"listeners_at_the_limit",
         [&]
         {
             relay.send_text(R"({"message_type":"s2p_connected_clients","connected_clients":50})");
             relay.send_text(R"({"message_type":"s2p_chat_request_authorization","request_authorization":true})");
             relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"u1"})");
             relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"u2"})");
             // Both rows must exist before users[0] is used below.
             ASSERT_TRUE(settle_on([&] { return c.authorization_list.users.size() == 2; }));
             ASSERT_TRUE(settle_on([&] { return c.conn_clients.getText() == "50 of 50"; })) << c.conn_clients.getText();
             // triggerClick() posts the click instead of running it at once, so the messages are
             // pumped before the texts are measured.
             c.authorization_list.users[0]->auth_btn.triggerClick();
             sonvia_test::pump_messages(5);
         }},
        {"approval_on_and_password_set",
         [&]
         {
             // The relay turned approval on; the switch turns it off again (the other caption).
             const auto before = c.approve_listeners.caption->getText();
             c.approve_listeners.triggerClick();
             ASSERT_TRUE(settle_on([&] { return c.approve_listeners.caption->getText() != before; })) << before;
             c.reqpassword.setText("secret", true);
             // Switched without notifying listeners, so the switch's own handling does not run and
             // the caption is awaited after the click on the confirm button.
             c.reqpassword_on.setToggleState(true, juce::dontSendNotification);
             c.password_window.ok_button.triggerClick();
             ASSERT_TRUE(settle_on([&] { return c.open_password_window.getButtonText() == "session password set"; }))
                 << c.open_password_window.getButtonText();
         }},
        {"panels_open",
         [&]
         {
             c.info_window.show();
             c.servers.setVisible(true);
             c.password_window.show();
             sonvia_test::pump_messages(5);
         }},
        {"signed_out_again",
         [&]
         {
             c.password_window.hide();
             c.info_window.hide();
             proc->logout();
             ASSERT_TRUE(settle_on([&] { return c.transmit.getButtonText() == "not logged in"; }));
         }},
    };
    for (const auto& step : steps)
    {
        step.enter();
        // An ASSERT inside a step leaves only that step's function. Without this check the loop
        // would go on from a state that was never reached, and the later steps build on it.
        ASSERT_FALSE(HasFatalFailure()) << step.state;
        // The helper returns how many texts it measured. The lower bound keeps the test from
        // passing when hardly anything was found to measure.
        EXPECT_GT(sonvia::test::expect_texts_shown_whole(*w, step.state), 40u) << step.state;
        tr_test::snapshot(*w, std::string("tr_texts_") + step.state);
    }
    // Each quality and latency choice is measured in its drop-down's text box; a list of
    // qualities must have been there to measure.
    EXPECT_GE(c.quality.getNumItems(), 4);
    EXPECT_EQ(c.latency.getNumItems(), 14);
}

// The instrument's window shows its MIDI row, and a host with more than two inputs the channel
// choice: their texts show whole too.
TEST_F(window_fixture, TheInstrumentAndManyInputsShowTheirTextsWhole)
{
    // Reset first, so that the old processor is gone before the new one is built; the assignment
    // alone would have both alive for a moment.
    proc.reset();
    proc = make(true);
    using set = juce::AudioChannelSet;
    // The 16-channel layout is set before prepare(), because JUCE expects the buses to be settled
    // by the time a processor is prepared.
    ASSERT_TRUE(proc->setBusesLayout(layout(set::discreteChannels(16), set::discreteChannels(16))));
    prepare(*proc, 48000, 512);
    auto w = open(*proc);
    ASSERT_NE(w, nullptr);
    auto& c = w->controls;
    connect_and_wait(*w);
    ASSERT_TRUE(settle_on([&] { return c.channel_subset.isVisible(); }));
    EXPECT_EQ(c.channel_subset.getItemText(1), "Binaural/Stereo (Ch 1-2)");
    // These are item ids, whereas the 1 in getItemText(1) above is a position. Setting an id that
    // is already selected notifies nobody, so going to 2 and then back to 1 makes the last choice
    // a real change.
    for (const int id : {2, 1})
    {
        c.channel_subset.setSelectedId(id, juce::sendNotificationSync);
        sonvia_test::pump_messages(10);
        const std::string state = "instrument_16_inputs_choice_" + std::to_string(id);
        EXPECT_GT(sonvia::test::expect_texts_shown_whole(*w, state), 40u);
        tr_test::snapshot(*w, "tr_texts_" + state);
    }
}

TEST_F(window_fixture, ListenersFromTheRelayAreAdmittedThroughIt)
{
    auto w = open(*proc);
    connect_and_wait(*w);
    relay.send_text(R"({"message_type":"s2p_chat_request_authorization","request_authorization":true})");
    relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"u1"})");
    auto& list = w->controls.authorization_list;
    ASSERT_TRUE(settle_on([&] { return list.users.size() == 1; }));
    EXPECT_TRUE(w->controls.allow_all.isEnabled());

    list.users[0]->auth_btn.triggerClick();
    ASSERT_TRUE(settle_on([&] { return !relay_messages("p2s_chat_authorize_user").empty(); }));
    const auto sent = relay_messages("p2s_chat_authorize_user");
    // nlohmann::json keeps object keys sorted by default, so dump() gives the same text whatever
    // order the sender filled the fields in, and whole strings can be compared.
    EXPECT_EQ(sent[0].dump(), R"({"decision":"allowed","message_type":"p2s_chat_authorize_user","user_web_id":"u1"})");
    tr_test::snapshot(*w, "tr_window_listener_allowed");

    // A malformed message is logged and dropped; the next one still arrives.
    relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":7})");
    relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"u2"})");
    ASSERT_TRUE(settle_on([&] { return list.users.size() == 2; }));
}

TEST_F(window_fixture, APanelOpenAtCloseReopensWhereItWas)
{
    auto w = open(*proc);
    auto& panel = w->controls.password_window;
    panel.show();
    ASSERT_TRUE(panel.isVisible());
    // Moves the panel 7 right and 5 down from where it opened, so that finding it there again
    // shows the stored place was used and not the default one.
    const auto offset = panel.getScreenPosition() - w->getScreenPosition() + juce::Point<int>(7, 5);
    panel.setTopLeftPosition(w->getScreenPosition() + offset);
    // What the end of a drag records: the panel keeps this place relative to its window.
    panel.parent_offset = panel.getScreenPosition() - panel.parent->getScreenPosition();
    panel.follow_parent = true;
    sonvia_test::pump_messages(100); // the window manager has placed both windows
    ASSERT_EQ(panel.getScreenPosition() - w->getScreenPosition(), offset);
    // Closing the window leaves a row for the panel that was open. The row lives in the processor,
    // which outlasts the window, and the closed info panel adds none.
    w.reset();
    ASSERT_EQ(proc->window_rows.size(), 1u);
    EXPECT_EQ(std::get<0>(proc->window_rows[0]), "password_window");

    w = open(*proc);
    ASSERT_TRUE(tr_test::settle([&] { return w->controls.password_window.isVisible(); }));
    EXPECT_FALSE(w->controls.info_window.isVisible());
    // The panel can be visible before the window manager has put it in place, so its position is
    // compared after a pause.
    sonvia_test::pump_messages(100);
    EXPECT_EQ(w->controls.password_window.getScreenPosition() - w->getScreenPosition(), offset);

    // Closed before the window closes: not reopened.
    w->controls.password_window.hide();
    w.reset();
    EXPECT_TRUE(proc->window_rows.empty());
}

TEST_F(window_fixture, TheStyleRecordIsSharedAndReleasedWithTheLastWindow)
{
    // The record is shared by the whole process, so the counts below hold only if no earlier
    // window has left it behind.
    EXPECT_FALSE(tr::layout_exists());
    auto other = make(true);
    auto a = open(*proc);
    // The second window belongs to another processor, yet it counts on the same record: two
    // windows, then one with the record still there, then none and the record gone.
    auto b = open(*other);
    EXPECT_EQ(tr::layout_window_count(), 2);
    EXPECT_TRUE(b->controls.midi_activity.isVisible()) << "the instrument takes MIDI";
    a.reset();
    EXPECT_TRUE(tr::layout_exists());
    b.reset();
    EXPECT_FALSE(tr::layout_exists());
    EXPECT_TRUE(desktop.desktop->alerts.empty());
}

TEST_F(window_fixture, MidiLightAndClockAreReadOnTheWindowsOwnTimer)
{
    auto instrument = make(true);
    auto w = open(*instrument);
    auto& d = *desktop.desktop;
    // With the clock held at a fixed value the limit can be tested to the millisecond. A last
    // event at 99501 is 499 ms old and lights the lamp; one at 99500 is 500 ms old and does not.
    d.use_real_clock = false;
    d.now = 100000;
    instrument->last_midi_ms = d.now - 499;
    // The tick is called directly, so the result does not depend on when the real timer would
    // fire.
    w->fast_timer_tick();
    EXPECT_TRUE(w->controls.midi_activity.getToggleState());
    instrument->last_midi_ms = d.now - 500;
    w->fast_timer_tick();
    EXPECT_FALSE(w->controls.midi_activity.getToggleState());

    // The audio thread only writes the latest-value slot; the window shows what is newest.
    std::thread([&] { instrument->time_text.write("00:01:02", 8); }).join();
    w->fast_timer_tick();
    EXPECT_EQ(find<label_t>(*w, "playhead_label")->getText(), "00:01:02");
}

// The fast timer runs only while what it shows can change: with nothing arriving it stops, a
// block at a new play position wakes it through the processor, and the same position again
// lets it rest.
TEST_F(window_fixture, FastTimerRestsWhileTheClockStandsStillAndABlockWakesIt)
{
    auto tx = make(false);
    ASSERT_TRUE(tx->setBusesLayout(layout(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())));
    prepare(*tx, 48000, 512);
    auto w = open(*tx);
    const auto running = [&] { return w->isTimerRunning(base_tr_editor_t::midi_timer_id); };
    const auto pump_until = [](const std::function<bool()>& done)
    {
        // At most 250 rounds of 20 ms, about 5 seconds. The condition is tested once more on
        // return, so a change during the last round still counts.
        for (int i = 0; i < 250 && !done(); ++i)
            sonvia_test::pump_messages(20);
        return done();
    };
    // The timer has to be at rest first; otherwise the new text below could come from a timer that
    // was still running and would say nothing about the wake-up.
    ASSERT_TRUE(pump_until([&] { return !running(); })) << "nothing changes, yet the timer runs";

    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    // 7 * 48000 is 336000 samples, which at the prepared rate of 48000 is 7 seconds and so reads
    // "00:00:07".
    play_head.samples = 7 * 48000;
    // A new AudioBuffer of this size holds undefined samples, and processBlock() works in place,
    // so the buffer is cleared before both calls.
    buffer.clear();
    tx->processBlock(buffer, midi);
    EXPECT_TRUE(pump_until([&] { return find<label_t>(*w, "playhead_label")->getText() == "00:00:07"; }));

    buffer.clear();
    tx->processBlock(buffer, midi);
    ASSERT_TRUE(pump_until([&] { return !running(); }));
    // Keeps the loop running for another 300 ms, to show that the timer stays stopped and did not
    // merely pause between two starts.
    sonvia_test::pump_messages(300);
    EXPECT_FALSE(running());
    EXPECT_EQ(find<label_t>(*w, "playhead_label")->getText(), "00:00:07");
}

TEST_F(window_fixture, FiftyWindowsOfTwoInstancesLeaveNothingBehind)
{
    auto other = make(true);
    sonvia::test::expect_windows_leave_nothing_behind(
        [&](int i)
        {
            // Even rounds use the fixture's processor and odd ones the instrument, so windows of
            // both come and go in turn. Round 1 also opens a panel, which is then still open as
            // its window closes.
            auto w = open(i % 2 ? *other : *proc);
            ASSERT_NE(w, nullptr);
            if (i == 1)
                w->controls.info_window.show();
        });
    // Catches an ASSERT that failed inside the lambda, which by itself ends just that round.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(tr::layout_window_count(), 0);
    EXPECT_FALSE(tr::layout_exists());
}

TEST(tr_layout, AMissingMainTypefaceIsReportedOnceAndTheRecordStillBuilds)
{
    tr_test::use_kit_fonts();
    tr_test::desktop_scope_t scope;
    // The font name is global, so it is saved here and put back at the end for the tests that
    // follow. It is changed before the first get_layout(), since that call builds the record and
    // looks for the font.
    const std::string saved = tr::normal_font;
    tr::normal_font = "No Such Family";
    {
        const auto a = tr::get_layout();
        const auto b = tr::get_layout();
        // The second call returns the record the first one made, which is why two calls lead to a
        // single alert below.
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(a->window_width, 430);
    }
    ASSERT_EQ(scope.desktop->alerts.size(), 1u);
    EXPECT_EQ(scope.desktop->alerts[0], "Font error: " + tr::font_error_text("No Such Family"));
    EXPECT_EQ(tr::font_error_text("Avenir"), "The system font \"Avenir\" is not found, GUI may be incorrect. "
                                             "Please install the font manually.");
    // get_layout() does not count as a window, so the record outlives the block above. Acquiring
    // and releasing takes the window count from 0 to 1 and back, and reaching 0 frees the record.
    tr::acquire_layout();
    tr::release_layout(); // the record made above goes with the last (and only) window
    tr::normal_font = saved;
    EXPECT_FALSE(tr::layout_exists());
}
} // namespace
