#pragma once
// The receiver window on the real editor of an in-process receiver, with the fake coordinator and
// relay of the processor fixture (and a transmitter streaming through them when a test wants
// one) and a recording desktop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/editor/plugin_editor_recv.h"
#include "receiver/editor/rc_desktop.h"
#include "receiver/editor/rc_layout.h"
#include "tests/receiver/plugin/rc_proc_fixture.h"
#include "tests/transmitter/editor/tr_editor_test_util.h"

namespace rc_test
{
/// A desktop that records what the window asks of it; the clipboard holds what the test puts there.
struct recording_desktop_t : rc_desktop_t
{
    struct question_t
    {
        std::string title, text;
        std::function<void(bool)> done;
    };
    std::string clipboard;
    std::vector<std::string> urls, folders;
    std::vector<question_t> questions;
    uint32_t now = 0;
    bool use_real_clock = true;

    std::string clipboard_text() override { return clipboard; }
    void copy_to_clipboard(const std::string& text) override { clipboard = text; }
    bool open_url(const std::string& url) override
    {
        urls.push_back(url);
        return true;
    }
    bool open_folder(const std::string& path) override
    {
        folders.push_back(path);
        return true;
    }
    void ask_yes_no(const std::string& title, const std::string& text, juce::Component*,
                    std::function<void(bool)> done) override
    {
        questions.push_back({title, text, std::move(done)});
    }
    uint32_t now_ms() const override { return use_real_clock ? juce::Time::getMillisecondCounter() : now; }
};

struct rc_window : rc_proc_fixture_t
{
    std::shared_ptr<recording_desktop_t> desktop = std::make_shared<recording_desktop_t>();
    std::vector<std::string> font_alerts;
    std::unique_ptr<plugin_processor_recv_t> rx;

    void SetUp() override
    {
        rc_proc_fixture_t::SetUp();
        tr_test::use_kit_fonts();
        rc_desktop_t::install(desktop);
        rc::set_font_alert([this](const std::string& title, const std::string& text)
                           { font_alerts.push_back(title + ": " + text); });
        rx = make_receiver();
        prepare_rc(*rx, 44100, 480);
    }
    void TearDown() override
    {
        rx.reset();
        sonvia_test::pump_messages(20);
        rc::set_font_alert({});
        rc_desktop_t::install(nullptr);
        rc_proc_fixture_t::TearDown();
    }

    /// A window as a host makes it: createEditor, then on the desktop.
    static std::unique_ptr<plugin_editor_recv_t> open(plugin_processor_recv_t& p, int x = 100)
    {
        std::unique_ptr<plugin_editor_recv_t> w(dynamic_cast<plugin_editor_recv_t*>(p.createEditor()));
        if (!w)
            return nullptr;
        w->setTopLeftPosition(x, 80);
        w->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        w->setVisible(true);
        tr_test::settle([&] { return w->isShowing(); });
        sonvia_test::pump_messages(150); // first paint, queued restore and refresh
        return w;
    }

    bool settle_on(const std::function<bool()>& cond) { return tr_test::settle(cond, dispatcher.get()); }

    /// The relay, as a transmitter's session would: a stereo 24-bit PCM output "out1" named
    /// "Main", the format, the latency and the session name.
    void script_session(const std::string& session_name = "Evening mix", double rate = 48000)
    {
        relay.send_text_to_receivers(nlohmann::json{
            {"message_type", "s2a_outputs"},
            {"outputs", {{{"id", "out1"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x1"}}}}}
                                         .dump());
        relay.send_text_to_receivers(
            nlohmann::json{{"message_type", "s2b_session_name"}, {"session_name", session_name}}.dump());
        relay.send_text_to_receivers(nlohmann::json{
            {"message_type", "p2s_audio_format"},
            {"sample_rate", rate},
            {"bit_depth", 24},
            {"is_float", false},
            {"num_channels", 2},
            {"codec", "raw"},
            {"bitrate", rate * 24 * 2},
            {"latency_sec", 0.5},
            {"output_id", "out1"}}.dump());
    }

    /// Plays the relay's part until the window shows the session connected. The script is sent
    /// again now and then: a receiver connection that opens late (or one still closing) must
    /// not miss it.
    bool script_until_connected(plugin_editor_recv_t& w, const std::string& session_name = "Evening mix")
    {
        int round = 0;
        return settle_on(
            [&]
            {
                if (round++ % 50 == 0 && relay.open_receivers() > 0)
                    script_session(session_name);
                return w.controls.connect.getButtonText() == "Disconnect";
            });
    }

    /// Puts text on the clipboard and clicks connect as a user does.
    void paste_and_connect(plugin_editor_recv_t& w, const std::string& text)
    {
        desktop->clipboard = text;
        w.controls.connect.triggerClick();
        sonvia_test::pump_messages(20);
    }

    static bool toast_showing(const juce::String& text)
    {
        for (auto* t : message_t::s_toasts)
            if (t->text == text)
                return true;
        return false;
    }
};
} // namespace rc_test
