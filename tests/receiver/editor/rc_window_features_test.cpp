// The receiver window's features on the real editor of an in-process receiver, with the fake
// coordinator and relay: stream and MIDI choices, the authorisation panels, the saved-sessions
// menu, the recordings list and its waveform, and the time-code display.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <juce_audio_formats/juce_audio_formats.h>

#include "gui_components/panels/message.h"
#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/switch_button.h"
#include "receiver/editor/plugin_editor_recv.h"
#include "receiver/editor/rc_desktop.h"
#include "receiver/sync/sync.h"
#include "tests/receiver/plugin/rc_proc_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/window_checks.h"
#include "tests/transmitter/editor/tr_editor_test_util.h"

// The transmitter here only streams; its window (and its image table, which would clash with
// the receiver's) is left out of this binary.
juce::AudioProcessorEditor* plugin_processor_t::createEditor()
{
    return nullptr;
}

namespace
{
using json = nlohmann::json;

struct fake_desktop_t : rc_desktop_t
{
    std::string clipboard;
    std::string clipboard_text() override { return clipboard; }
    void copy_to_clipboard(const std::string& text) override { clipboard = text; }
    bool open_url(const std::string&) override { return true; }
    bool open_folder(const std::string&) override { return true; }
    void ask_yes_no(const std::string&, const std::string&, juce::Component*, std::function<void(bool)> done) override
    {
        done(true);
    }
    uint32_t now_ms() const override { return juce::Time::getMillisecondCounter(); }
};

struct rc_window_features : rc_proc_fixture_t
{
    std::shared_ptr<fake_desktop_t> desktop = std::make_shared<fake_desktop_t>();
    std::unique_ptr<plugin_processor_recv_t> proc;
    std::unique_ptr<plugin_editor_recv_t> w;
    std::unique_ptr<tr_test_plugin_t> tx;

    void SetUp() override
    {
        rc_proc_fixture_t::SetUp();
        tr_test::use_kit_fonts();
        rc_desktop_t::install(desktop);
        message_t::s_display_ms = 20000;
        proc = make_receiver();
        prepare_rc(*proc, 48000, 512);
        w.reset(dynamic_cast<plugin_editor_recv_t*>(proc->createEditor()));
        ASSERT_NE(w, nullptr);
        w->setTopLeftPosition(100, 80);
        w->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        w->setVisible(true);
        ASSERT_TRUE(settle([&] { return w->isShowing(); }));
        sonvia_test::pump_messages(150);
    }
    void TearDown() override
    {
        w.reset();
        proc.reset();
        tx.reset();
        message_t::close_all();
        sonvia_test::pump_messages(20);
        rc_desktop_t::install(nullptr);
        message_t::s_display_ms = 2000;
        rc_proc_fixture_t::TearDown();
    }

    bool settle(const std::function<bool()>& cond) { return tr_test::settle(cond, dispatcher.get()); }

    /// A transmitter streams and the window's session is connected to it.
    void go_live()
    {
        tx = make(false);
        prepare(*tx, 48000, 480);
        ASSERT_TRUE(connect(*tx, 2, 480));
        proc->start_connection(proc->accept_session_link(link("sess1", "out1"), ""));
        ASSERT_EQ(w->session(), proc->current_session());
        ASSERT_TRUE(settle([&] { return connected(*proc); })) << proc->uistate(w->session()).status;
        // The window learns of the connection on its own message-thread turn, and resets its time
        // display then: a frame shown before that turn would be wiped by it.
        ASSERT_TRUE(settle([&] { return w->controls.connect.getButtonText() == "Disconnect"; }))
            << w->controls.connect.getButtonText();
    }

    static bool toast_shown(const juce::String& text)
    {
        for (auto* t : message_t::s_toasts)
            if (t->text == text)
                return true;
        return false;
    }

    std::vector<json> relay_messages(const std::string& type) const
    {
        std::vector<json> found;
        for (const auto& t : relay.texts())
        {
            const json j = json::parse(t, nullptr, false);
            if (j.is_object() && j.value("message_type", "") == type)
                found.push_back(j);
        }
        return found;
    }

    static json output(const char* id, const char* name, int base, const char* flags)
    {
        return {{"id", id}, {"name", name}, {"base_num", base}, {"num_channels", 2}, {"flags", flags}};
    }

    static std::vector<std::pair<int, std::string>> items(const juce::ComboBox& box)
    {
        std::vector<std::pair<int, std::string>> r;
        for (int i = 0; i < box.getNumItems(); ++i)
            r.emplace_back(box.getItemId(i), box.getItemText(i).toStdString());
        return r;
    }
};
} // namespace

TEST_F(rc_window_features, stream_and_midi_choices_on_a_live_session)
{
    ASSERT_NO_FATAL_FAILURE(go_live());
    auto& c = w->controls;

    relay.send_text_to_receivers(
        json{{"message_type", "s2a_outputs"},
             {"outputs",
              {output("out1", "Main", 0, "0x1"), output("out2", "Keys", 2, "0x3"), output("out3", "Alt", 4, "0x1")}}}
            .dump());
    using items_t = std::vector<std::pair<int, std::string>>;
    ASSERT_TRUE(settle([&] { return c.stream.getNumItems() == 3; }));
    EXPECT_EQ(items(c.stream), (items_t{{1, "Main"}, {2, "Keys"}, {3, "Alt"}}));
    EXPECT_EQ(items(c.midi_stream), (items_t{{2, "MIDI Stream 2"}, {-2, "None"}}));
    EXPECT_EQ(c.stream.getSelectedId(), 1);
    // The session's MIDI output (out1) carries no MIDI: nothing is selected until one is chosen.
    sonvia_test::pump_messages(100);
    EXPECT_EQ(c.midi_stream.getSelectedId(), 0);
    c.midi_stream.setSelectedId(2, juce::sendNotificationAsync);
    ASSERT_TRUE(settle([&] { return !relay_messages("b2s_change_midi_output").empty(); }));
    EXPECT_EQ(relay_messages("b2s_change_midi_output").back().value("id", ""), "out2");
    EXPECT_TRUE(proc->is_midi_out_enabled());
    ASSERT_TRUE(settle([&] { return c.midi_latency.isVisible(); })) << "MIDI controls show while connected";

    // Another stream: the relay is told, and the sync state moves the channel it leaves.
    auto last_output_change = [&]
    {
        const auto changes = relay_messages("b2s_change_output");
        return changes.empty() ? std::string() : changes.back().value("id", "");
    };
    c.stream.setSelectedId(3, juce::sendNotificationAsync);
    ASSERT_TRUE(settle([&] { return last_output_change() == "out3"; })) << last_output_change();
    {
        std::lock_guard<std::mutex> lock(kx_sync_cx().mutex);
        EXPECT_EQ(kx_sync_cx().channels.count({"sess1", "out3"}), 1u);
        EXPECT_EQ(kx_sync_cx().channels.count({"sess1", "out1"}), 0u);
    }

    // MIDI latency, output kind and MIDI off, each through its drop-down.
    ASSERT_TRUE(c.midi_latency.set_selected_item_by_name("0.05 sec", juce::sendNotificationAsync));
    ASSERT_TRUE(settle([&] { return proc->get_midi_latency() == 0.05; }));
    ASSERT_TRUE(c.enable_midi_out.set_selected_item_by_name("Plugin Output", juce::sendNotificationAsync));
    ASSERT_TRUE(settle([&] { return proc->is_midi_out_daw_enabled() && !proc->is_midi_out_virtual_enabled(); }));
    c.midi_stream.setSelectedId(-2, juce::sendNotificationAsync);
    ASSERT_TRUE(settle([&] { return !proc->is_midi_out_enabled() && !c.midi_latency.isVisible(); }));

    // The transmitter blocks recording: the notice shows and "rec" is greyed out.
    proc->get_sess_info(w->session())->remote_recorder_disabled.store(true);
    w->disable_remote_recorder(w->session());
    ASSERT_TRUE(settle([&] { return c.blocked_recorder.isVisible(); }));
    EXPECT_FALSE(c.rec.isEnabled());
    EXPECT_NEAR(c.rec.getAlpha(), 0.5f, 0.01f);

    // The session's output is no longer offered: the connection stays and the first stream
    // offered is taken.
    relay.send_text_to_receivers(
        json{{"message_type", "s2a_outputs"},
             {"outputs", {output("out4", "Other", 0, "0x1"), output("out2", "Keys", 2, "0x3")}}}
            .dump());
    ASSERT_TRUE(settle([&] { return last_output_change() == "out4"; })) << last_output_change();
    EXPECT_EQ(c.stream.getText(), "Other");
    sonvia_test::pump_messages(300);
    EXPECT_TRUE(proc->get_ws(w->session())) << "the session was not torn down";
    EXPECT_TRUE(connected(*proc));
}

TEST_F(rc_window_features, authorisation_and_listener_name_panels)
{
    const uint32_t s = proc->accept_session_link(link(), "");
    ASSERT_EQ(w->session(), s);
    proc->get_sess_info(s)->for_authorization.store(true);
    auto& c = w->controls;
    auto auth = [&](const json& m)
    {
        w->handle_auth_message(s, m);
        sonvia_test::pump_messages(50);
    };

    struct row_t
    {
        json message;
        bool waiting;
    } rows[] = {
        {{{"message_type", "auth_status"}, {"is_authorized", false}}, true},
        {{{"message_type", "auth_status"}, {"is_authorized", true}}, false},
        {{{"message_type", "auth_status"}}, true},
        {{{"message_type", "chat"}, {"is_authorized", true}}, true}, // another type changes nothing
        {{{"message_type", "auth_status"}, {"is_authorized", "yes"}}, true},
        {json::array({1, 2}), true},
        {{{"message_type", 5}}, true},
    };
    for (const auto& r : rows)
    {
        auth(r.message);
        EXPECT_EQ(c.wait_approve.isVisible(), r.waiting) << r.message.dump();
    }

    // The session asks for a name and the listener has none: the name panel asks for one.
    auto& panel = c.input_user_name;
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.text_area.getText(), "Unknown");
    panel.ok_button.triggerClick();
    sonvia_test::pump_messages(50);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(toast_shown("enter your name"));
    message_t::close_all();
    panel.text_area.setText("", true);
    panel.close_button.triggerClick();
    sonvia_test::pump_messages(50);
    EXPECT_TRUE(panel.isVisible()) << "closing without a name keeps the panel";

    // Return with a name applies it and keeps the panel for a second confirmation.
    panel.text_area.setText("unknown", true);
    panel.text_area.onReturnKey();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(proc->get_user_name(), "unknown");
    EXPECT_EQ(c.user_name.getText(), "unknown");
    panel.ok_button.triggerClick();
    ASSERT_TRUE(settle([&] { return !panel.isVisible(); }));

    // With a name the panel stays closed; cancelling the wait ends the session.
    auth({{"message_type", "auth_status"}, {"is_authorized", false}});
    EXPECT_FALSE(panel.isVisible());
    c.wait_approve.close_button.triggerClick();
    ASSERT_TRUE(settle([&] { return !c.wait_approve.isVisible(); }));
    EXPECT_FALSE(proc->get_sess_info(s));

    // The password panel hands what was typed to the session and to the hidden main field.
    const uint32_t s2 = proc->accept_session_link(link("sess2"), "");
    c.password_window.text_area.setText("secret", true);
    c.password_window.ok_button.triggerClick();
    ASSERT_TRUE(settle([&] { return proc->session_password(s2) == "secret"; }));
    EXPECT_EQ(c.m_sess_password.getText(), "secret");
}

TEST_F(rc_window_features, saved_sessions_menu)
{
    const std::string la = link("sessA"), lb1 = link("sessB"), lb2 = link("sessB2");
    proc->set_session_list({{"A", la}, {"B", lb1}, {"B", lb2}});

    // Idle: choosing B copies its first link and connects to it 100 ms later.
    w->item_selected(nullptr, 2, "B");
    EXPECT_EQ(desktop->clipboard, lb1);
    ASSERT_TRUE(settle([&] { return proc->session_link(w->session()) == lb1; }));

    // A deletion removes only the first entry of that name and touches nothing else.
    desktop->clipboard = "kept";
    w->item_selected(nullptr, -1, "B");
    using list_t = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(proc->get_session_list(), (list_t{{"A", la}, {"B", lb2}}));
    EXPECT_EQ(desktop->clipboard, "kept");

    // A name no longer listed empties the clipboard; the connect flow then finds no link.
    proc->stop_connection(w->session());
    sonvia_test::pump_messages(50);
    w->item_selected(nullptr, 1, "gone");
    EXPECT_EQ(desktop->clipboard, "");
    EXPECT_TRUE(settle([&] { return toast_shown("no sonvia link in clipboard"); }));

    // A window closed before its deferred click gets no click.
    const uint32_t before = proc->current_session();
    w->item_selected(nullptr, 0, "A");
    w.reset();
    sonvia_test::pump_messages(300);
    EXPECT_EQ(proc->current_session(), before);
}

TEST_F(rc_window_features, recordings_list_and_choice)
{
    const juce::File folder = get_recordings_folder();
    ASSERT_TRUE(folder.createDirectory());
    folder.getChildFile("take A.wav").replaceWithText("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    folder.getChildFile("take B.wav").replaceWithText("x");
    auto& box = w->controls.recorded_files;
    audio_player_t& player = *proc->get_player();

    w->update_records({}, true);
    using items_t = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(items(box), (items_t{{1, "take A.wav"}, {2, "take B.wav"}}));
    ASSERT_TRUE(settle([&] { return player.loaded_file_name() == "take B.wav"; }));

    // The take being recorded is not offered.
    proc->get_recorder()->set_record_request(true);
    w->update_records({}, true);
    proc->get_recorder()->set_record_request(false);
    EXPECT_EQ(items(box), (items_t{{1, "take A.wav"}}));
    ASSERT_TRUE(settle([&] { return player.loaded_file_name() == "take A.wav"; }));

    // A name that matches no take selects nothing, and the player drops what it held.
    w->update_records("missing.wav", true);
    ASSERT_TRUE(settle([&] { return player.loaded_file_name().isEmpty(); }));
    EXPECT_EQ(box.getSelectedId(), 0);

    // A take deleted behind the window's back: told, and the list is refreshed.
    w->update_records("take B.wav", true);
    ASSERT_TRUE(settle([&] { return player.loaded_file_name() == "take B.wav"; }));
    ASSERT_TRUE(folder.getChildFile("take A.wav").deleteFile());
    box.setSelectedId(1, juce::sendNotificationAsync);
    ASSERT_TRUE(settle([&] { return toast_shown("The file doesn't exist. Updating the file list."); }));
    ASSERT_TRUE(settle([&] { return items(box) == items_t{{1, "take B.wav"}}; }));
}

namespace
{
/// A take of `frames` stereo frames at full scale, +0.9 and -0.9 in turn: every bar is as tall
/// as the view.
void write_loud_take(const juce::File& file, int frames)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), 48000, juce::AudioChannelSet::stereo(), 24, {}, 0));
    juce::AudioBuffer<float> buffer(2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(ch, i, i % 2 == 0 ? 0.9f : -0.9f);
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
}

/// The view's columns as the screen shows them, across its middle: which hold a bar. The play
/// line's column, drawn over whatever is there, is left out (false).
std::vector<bool> bar_columns(wave_form_t& view)
{
    const juce::Image image = view.createComponentSnapshot(view.getLocalBounds(), false, 1.0f);
    std::vector<bool> lit((size_t)view.getWidth());
    for (int x = 0; x < view.getWidth(); ++x)
        lit[(size_t)x] = x != view.column_count / 2 && image.getPixelAt(x, view.getHeight() / 2).getBrightness() > 0.5f;
    return lit;
}

int count_of(const std::vector<bool>& lit, size_t from, size_t to)
{
    return (int)std::count(lit.begin() + (long)from, lit.begin() + (long)to, true);
}
} // namespace

// The waveform shows the chosen take and nothing else, across its whole box. A take that is
// refused, or holds no whole bar, chosen after a loud one: the box holds no bar. A take
// playing: its bars span the box. Stopped: the take's start stands at the play line.
TEST_F(rc_window_features, the_waveform_shows_the_chosen_take_across_its_box)
{
    const juce::File folder = get_recordings_folder();
    ASSERT_TRUE(folder.createDirectory());
    write_loud_take(folder.getChildFile("loud.wav"), 48000 * 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    juce::MemoryBlock noise(4096);
    juce::Random random(7);
    random.fillBitsRandomly(noise.getData(), noise.getSize());
    ASSERT_TRUE(folder.getChildFile("noise.wav").replaceWithData(noise.getData(), noise.getSize()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_loud_take(folder.getChildFile("one frame.wav"), 1);
    w->update_records({}, true);

    auto* files = tr_test::find<combobox_t>(*w, "recorded_files");
    auto* rec = tr_test::find<juce::Button>(*w, "rec");
    ASSERT_NE(files, nullptr);
    ASSERT_NE(rec, nullptr);
    wave_form_t& view = w->controls.wave_form;
    audio_player_t& player = *proc->get_player();
    const size_t columns = (size_t)view.getWidth();
    const size_t play_line = (size_t)view.column_count / 2;
    ASSERT_EQ((size_t)view.column_count, columns);
    auto choose = [&](const char* name)
    {
        ASSERT_TRUE(files->set_selected_item_by_name(name, juce::sendNotificationAsync));
        ASSERT_TRUE(settle([&] { return player.loaded_file_name() == name; }));
    };
    // Loaded and not playing: its start at the play line, bars up to the right edge.
    auto shows_the_start = [&]
    {
        const std::vector<bool> lit = bar_columns(view);
        return count_of(lit, 0, play_line) == 0 &&
               count_of(lit, play_line + 1, columns) == int(columns - play_line - 1);
    };

    for (const char* other : {"noise.wav", "one frame.wav"})
    {
        SCOPED_TRACE(other);
        choose("loud.wav");
        ASSERT_TRUE(settle([&] { return count_of(bar_columns(view), 0, columns) > 0; }));
        choose(other);
        tr_test::settle([] { return false; }, dispatcher.get(), std::chrono::milliseconds(300));
        EXPECT_EQ(count_of(bar_columns(view), 0, columns), 0);
    }

    choose("loud.wav");
    ASSERT_TRUE(settle(shows_the_start));
    rec->triggerClick();
    ASSERT_TRUE(settle([&] { return player.is_playing() && rec->getToggleState(); }));
    // The host's blocks, as fast as they come, until the play position is past the view's
    // middle (7.2 s in): bars in every column.
    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    EXPECT_TRUE(settle(
        [&]
        {
            for (int i = 0; i < 16; ++i)
                proc->processBlock(block, midi);
            return count_of(bar_columns(view), 0, columns) == int(columns - 1);
        }));
    ASSERT_TRUE(player.is_playing());
    // A moment with no block: the picture of the last one has gone out.
    tr_test::settle([] { return false; }, dispatcher.get(), std::chrono::milliseconds(200));

    rec->triggerClick();
    ASSERT_TRUE(settle([&] { return !player.is_playing(); }));
    EXPECT_TRUE(settle(shows_the_start));
}

// A take the disk cannot hold (its file may grow no further, as under a quota) ends by itself:
// "rec" is idle again and the take is chosen for playback, with its waveform.
TEST_F(rc_window_features, a_take_the_disk_cannot_hold_ends_and_is_offered_for_playback)
{
    ASSERT_NO_FATAL_FAILURE(go_live());
    auto& c = w->controls;
    audio_recorder_t& recorder = *proc->get_recorder();
    c.rec.triggerClick();
    ASSERT_TRUE(settle([&] { return recorder.record_request() && c.stop_btn.isVisible(); }));
    {
        const file_size_limit_t quota(512 * 1024);
        // What the audio thread pushes, until the recorder gives up: 1.8 s fit.
        std::vector<float> left(480), right(480);
        const float* ptrs[] = {left.data(), right.data()};
        for (int64_t at = 0; at < 48000 * 20 && recorder.record_request(); at += 480)
        {
            for (int i = 0; i < 480; ++i)
                right[(size_t)i] = -(left[(size_t)i] = 0.5f * std::sin(0.01f * (float)(at + i)));
            while (recorder.pending_frames() > 2 * audio_recorder_t::c_wake_frames)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            recorder.push_block(ptrs, 2, 480, 48000);
        }
        ASSERT_FALSE(recorder.record_request());
        ASSERT_TRUE(settle([&] { return c.recorded_files.getNumItems() == 1; }));
    }
    ASSERT_TRUE(settle([&] { return !c.rec.getToggleState() && c.rec_btn.isVisible() && !c.stop_btn.isVisible(); }));
    ASSERT_TRUE(settle(
        [&]
        {
            return c.recorded_files.getText().isNotEmpty() &&
                   proc->get_player()->loaded_file_name() == c.recorded_files.getText();
        }));
    ASSERT_TRUE(settle([&] { return !c.wave_form.thumb_columns.empty(); }));
}

TEST_F(rc_window_features, time_code_display)
{
    ASSERT_NO_FATAL_FAILURE(go_live());
    auto& c = w->controls;
    // A burst of frames while the message thread is busy: the labels show the last one, green.
    std::thread generator(
        [&]
        {
            for (uint8_t f = 0; f < 30; ++f)
            {
                shared::timecode_t tc;
                tc.hours = 1;
                tc.minutes = 2;
                tc.seconds = 3;
                tc.frames = f;
                tc.separator = ':';
                proc->on_mtc_frame(tc);
            }
        });
    generator.join();
    ASSERT_TRUE(settle([&] { return c.play_head_position.getText() == "01:02:03:29"; }))
        << c.play_head_position.getText() << (connected(*proc) ? ", connected" : ", not connected");
    EXPECT_EQ(c.mtc_play_head_position.getText(), "01:02:03:29");
    EXPECT_TRUE(c.mtc_recent);
    EXPECT_EQ(c.play_head_position.findColour(juce::Label::textColourId), juce::Colour(0xff27ca40));

    // Transmission times are held back while time code is recent, shown again in white after.
    w->time_changed(w->session(), "00:00:05");
    sonvia_test::pump_messages(50);
    EXPECT_EQ(c.play_head_position.getText(), "01:02:03:29");
    sonvia_test::pump_messages(600);
    w->time_changed(w->session(), "00:00:06");
    ASSERT_TRUE(settle([&] { return c.play_head_position.getText() == "00:00:06"; }));
    EXPECT_FALSE(c.mtc_recent);
    EXPECT_EQ(c.play_head_position.findColour(juce::Label::textColourId), juce::Colour(0xffffffff));

    // An external output that cannot be opened: a red warning, then the explanation again.
    auto* explanation = tr_test::find<text_editor_t>(c.mtc_settings_window, "mtc_explanation_lbl");
    ASSERT_NE(explanation, nullptr);
    w->mtc_open_midi_device_error("Synth A");
    ASSERT_TRUE(settle([&] { return explanation->getText().startsWith("Can't use"); }));
    EXPECT_EQ(explanation->getText(), "Can't use \"Synth A\". Likely it is in use by other software.");
    EXPECT_EQ(explanation->findColour(juce::TextEditor::textColourId), juce::Colour(0xffff0000));
    ASSERT_TRUE(settle([&] { return explanation->getText() == base_rc_editor_t::c_mtc_message; }));

    // No MIDI arrives: the light's timer rests. A sender time the audio thread leaves wakes
    // it and is shown; once the time stands still the timer rests again.
    ASSERT_TRUE(settle([&] { return !w->isTimerRunning(base_rc_editor_t::midi_timer_id); }));
    for (const double seconds : {3725.0, 3726.5})
    {
        const juce::String before = c.play_head_position.getText();
        std::thread audio([&] { proc->set_transmission_time(w->session(), seconds, std::nullopt); });
        audio.join();
        ASSERT_TRUE(settle([&] { return c.play_head_position.getText() != before; })) << seconds;
        EXPECT_TRUE(settle([&] { return !w->isTimerRunning(base_rc_editor_t::midi_timer_id); })) << seconds;
    }
}

TEST_F(rc_window_features, time_code_panel_applies_every_change)
{
    {
        std::lock_guard<std::mutex> lock(midi_devices->mx);
        midi_devices->outputs = {{"Synth", "s-1"}, {"Busy", "b-1"}};
        midi_devices->unopenable = {"b-1"};
    }
    auto& c = w->controls;
    mtc_generator_t& gen = *proc->get_mtc_generator();
    auto& panel = c.mtc_settings_window;
    c.mtc_on_off.triggerClick();
    ASSERT_TRUE(settle([&] { return panel.isVisible(); }));
    auto* fps = tr_test::find<combobox_t>(panel, "mtc_fps");
    auto* output = tr_test::find<combobox_t>(panel, "mtc_output");
    auto* is_on = tr_test::find<switch_button_t>(panel, "mtc_is_on");
    auto* offset = tr_test::find<text_editor_t>(panel, "mtc_frame_offset");
    ASSERT_TRUE(fps && output && is_on && offset);
    EXPECT_EQ(fps->getSelectedId(), gen.settings().fps + 1);

    fps->setSelectedId(3, juce::sendNotificationAsync); // "30d"
    ASSERT_TRUE(settle([&] { return gen.settings().fps == mtc_fps_30_drop; }));
    for (const auto& [typed, frames] : std::vector<std::pair<const char*, int32_t>>{
             {"-12", -12}, {"", 0}, {"99999999999999", std::numeric_limits<int32_t>::max()}})
    {
        offset->setText(typed, true);
        EXPECT_TRUE(settle([&, f = frames] { return gen.settings().offset_frames == f; })) << typed;
    }
    const bool was_on = gen.settings().is_on;
    is_on->triggerClick();
    ASSERT_TRUE(settle([&] { return gen.settings().is_on != was_on; }));
    EXPECT_EQ(is_on->getToggleState(), !was_on);
    EXPECT_EQ(c.mtc_on_off.getToggleState(), !was_on);

    // The plug-in's own port first, then the machine's outputs.
    const juce::MidiDeviceInfo own = proc->get_midi_port_info();
    ASSERT_GE(output->getNumItems(), 3);
    EXPECT_EQ(output->getItemText(0), own.name);
    EXPECT_EQ(output->getItemText(1), "Synth");
    EXPECT_EQ(output->getItemText(2), "Busy");

    // An output that cannot be opened: the settings and the drop-down name the one in use.
    output->setSelectedId(output->getItemId(2), juce::sendNotificationAsync);
    ASSERT_TRUE(settle([&] { return gen.settings().output == mtc_out_ext_device; }));
    EXPECT_NE(gen.settings().output_device_id, "b-1");
    if (!gen.settings().output_device_id.empty())
        EXPECT_EQ(output->getText().toStdString(), gen.settings().output_device_name);

    // Reopening reads the generator again.
    panel.hide();
    gen.update_settings(
        [&]
        {
            auto s = gen.settings();
            s.fps = mtc_fps_25;
            return s;
        }());
    c.mtc_on_off.triggerClick();
    ASSERT_TRUE(settle([&] { return panel.isVisible(); }));
    EXPECT_EQ(fps->getText(), "25");
}

// A session with a password: a wrong one is refused with a toast, the right one is accepted.
TEST_F(rc_window_features, session_password_through_the_panel)
{
    tx = make(false);
    prepare(*tx, 48000, 480);
    tx->set_req_password("open sesame", true);
    ASSERT_TRUE(connect(*tx, 2, 480));
    // The proof hashes the password with the session id: the link names the transmitter's own.
    proc->start_connection(proc->accept_session_link(link(tx->session_id()), ""));
    auto& panel = w->controls.password_window;
    ASSERT_TRUE(settle([&] { return panel.isVisible(); }));

    auto answer = [&](const char* password)
    {
        panel.text_area.setText(password, true);
        panel.ok_button.triggerClick();
    };
    answer("open sesame?");
    ASSERT_TRUE(settle([&] { return toast_shown("wrong password"); }));
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(proc->uistate(w->session()).wrong_password);

    answer("open sesame");
    ASSERT_TRUE(settle([&] { return !panel.isVisible(); })) << proc->uistate(w->session()).status;
    EXPECT_EQ(proc->session_password(w->session()), "open sesame");
    ASSERT_TRUE(settle([&] { return proc->uistate(w->session()).status == "connected, session password matches"; }))
        << proc->uistate(w->session()).status;
}

// Every caption, label, button text and drop-down text shows whole, in the state of each step
// (each step goes on from the one before): measured in its font against its box, and kept as a
// picture.
TEST_F(rc_window_features, every_text_shows_whole_in_every_state)
{
    auto& c = w->controls;
    auto* quality = tr_test::find<label_t>(*w, "quality_latency_label");
    ASSERT_NE(quality, nullptr);
    audio_recorder_t& recorder = *proc->get_recorder();
    audio_player_t& player = *proc->get_player();
    struct step_t
    {
        const char* state;
        std::function<void()> enter;
    };
    const step_t steps[] = {
        {"idle", [] {}},
        {"info_and_time_code_panels",
         [&]
         {
             c.info_icon.triggerClick();
             c.mtc_on_off.triggerClick();
             ASSERT_TRUE(settle([&] { return c.info_window.isVisible() && c.mtc_settings_window.isVisible(); }));
             tr_test::snapshot(c.mtc_settings_window, "rc_texts_time_code_panel");
         }},
        {"connected",
         [&]
         {
             c.info_window.hide();
             c.mtc_settings_window.hide();
             go_live();
             relay.send_text_to_receivers(
                 json{{"message_type", "s2a_outputs"},
                      {"outputs", {output("out1", "Main", 0, "0x1"), output("out2", "Keys", 2, "0x3")}}}
                     .dump());
             ASSERT_TRUE(settle([&] { return c.stream.getNumItems() == 2 && c.quality.isVisible(); }));
             ASSERT_TRUE(settle([&] { return !quality->getText().startsWith("PCM 0"); })) << quality->getText();
         }},
        {"recording",
         [&]
         {
             c.rec.triggerClick();
             ASSERT_TRUE(settle([&] { return recorder.record_request() && c.rec.getToggleState(); }));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             sonvia_test::pump_messages(10);
         }},
        {"approval_and_name_panels",
         [&]
         {
             const uint32_t s = w->session();
             proc->get_sess_info(s)->for_authorization.store(true);
             w->handle_auth_message(s, {{"message_type", "auth_status"}, {"is_authorized", false}});
             ASSERT_TRUE(settle([&] { return c.wait_approve.isVisible() && c.input_user_name.isVisible(); }));
             tr_test::snapshot(c.wait_approve, "rc_texts_approval_panel");
             tr_test::snapshot(c.input_user_name, "rc_texts_name_panel");
         }},
        {"password_panel",
         [&]
         {
             c.input_user_name.hide();
             c.wait_approve.hide();
             relay.send_text_to_receivers(R"({"message_type":"s2b_requires_password","requires":true})");
             ASSERT_TRUE(settle([&] { return c.password_window.isVisible(); }));
             tr_test::snapshot(c.password_window, "rc_texts_password_panel");
         }},
        {"playing_back",
         [&]
         {
             c.password_window.hide();
             c.rec.triggerClick();
             ASSERT_TRUE(settle([&] { return !recorder.record_request(); }));
             c.connect.triggerClick();
             ASSERT_TRUE(settle([&] { return c.connect.getButtonText() == "Paste link to connect"; }));
             // A take of a second of silence, as the recorder leaves one.
             const juce::File folder = get_recordings_folder();
             ASSERT_TRUE(folder.createDirectory());
             {
                 juce::AudioBuffer<float> silence(2, 48000);
                 silence.clear();
                 std::unique_ptr<juce::AudioFormatWriter> writer(juce::WavAudioFormat().createWriterFor(
                     new juce::FileOutputStream(folder.getChildFile("Evening mix take.wav")), 48000, 2, 24, {}, 0));
                 ASSERT_NE(writer, nullptr);
                 ASSERT_TRUE(writer->writeFromAudioSampleBuffer(silence, 0, silence.getNumSamples()));
             }
             w->update_records("Evening mix take.wav", true);
             ASSERT_GT(c.recorded_files.getNumItems(), 0);
             ASSERT_TRUE(settle([&] { return player.loaded_file_name() == "Evening mix take.wav"; }));
             c.rec.triggerClick();
             ASSERT_TRUE(settle([&] { return player.is_playing(); }));
             sonvia_test::pump_messages(10);
         }},
    };
    for (const auto& step : steps)
    {
        step.enter();
        ASSERT_FALSE(HasFatalFailure()) << step.state;
        EXPECT_GT(sonvia::test::expect_texts_shown_whole(*w, step.state), 40u) << step.state;
        tr_test::snapshot(*w, std::string("rc_texts_") + step.state);
    }
    // Each MIDI latency choice was measured in its drop-down's text box.
    EXPECT_EQ(c.midi_latency.getNumItems(), 15);
    // The waveform view's hint while no take is chosen.
    const float hint = gui::line_width(c.wave_form.hint_font, wave_form_t::c_drag_hint);
    EXPECT_TRUE(gui::fits_line(hint, float(c.wave_form.getWidth()), gui::c_min_text_scale)) << hint;
}
