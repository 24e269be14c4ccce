// The built Sonvia bundle in the headless host, driven through its window as a user drives it:
// pointer clicks and key presses on the X display, controls found by their component names in
// the bundle's own windows. Each step is checked against what the fake coordinator and relay
// recorded and what the window shows. Pictures of the steps go to rendered/bundle_*.png.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/shared_utils.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_gui.h"
#include "tests/support/bundle_user.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/message_pump.h"
#include "tests/support/x11_user.h"
#include "transmitter/core/tr_session_link.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
const char* const c_user = "user@example.com";
const char* const c_password = "secret-42";
const char* const c_session = "Evening mix";
const char* const c_session_password = "door key";

struct tr_bundle_session_test : ::testing::Test, bundle_services_t
{
    hosted_bundle_t fx;
    x11_user_t user;
    bundle_user_t driver{user, [this](const std::function<bool()>& cond, std::chrono::milliseconds timeout)
                         { return settle(cond, timeout); }};
    juce::AudioBuffer<float> block{2, 512};
    int64_t played = 0;

    void SetUp() override { coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(json::array())); }

    void TearDown() override { fx.close(); }

    // ---- the host ---------------------------------------------------------------------------

    /// One block of a quiet tone through the plug-in, as the host plays.
    void play()
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample(ch, i, 0.25f * std::sin(0.03f * float(played + i)));
        juce::MidiBuffer midi;
        play_head_state_t ph;
        ph.is_playing = true;
        ph.time_in_samples = played;
        ph.time_in_seconds = double(played) / 48000.0;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        fx.host->process(block, midi, ph);
        played += block.getNumSamples();
    }

    /// Runs the message loop and plays blocks until cond holds or the time is up.
    bool settle(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            play();
            sonvia_test::pump_messages(10);
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }

    void open_window()
    {
        fx.binary = juce::File(SONVIA_FX_BINARY);
        fx.host = load_stereo_bundle(SONVIA_FX_BINARY, 48000, 512);
        ASSERT_NE(fx.host, nullptr);
        driver.open_window(fx, {60, 40}, "login", 15s);
    }

    // ---- the window -------------------------------------------------------------------------

    template <typename T = juce::Component>
    T* control(const char* name)
    {
        return dynamic_cast<T*>(fx.gui->find(name));
    }

    juce::String text_of(const char* name)
    {
        return bundle_user_t::text_of(fx.gui->find(name), "<no control " + juce::String(name) + ">");
    }

    static bool showing(const juce::Component* c) { return bundle_user_t::showing(c); }

    void click(juce::Component& c) { driver.click(fx, c); }

    bool click(const char* name)
    {
        auto* c = fx.gui->find(name);
        if (c == nullptr || !showing(c))
            return false;
        click(*c);
        return true;
    }

    void type_into(const char* name, const juce::String& text)
    {
        auto* field = fx.gui->find(name);
        ASSERT_NE(field, nullptr) << name;
        driver.type_into(fx, *field, text, 5s);
    }

    void choose(const char* name, const juce::String& item_text)
    {
        auto* box = control<juce::ComboBox>(name);
        ASSERT_NE(box, nullptr) << name;
        driver.choose(fx, *box, item_text, 5s);
    }

    /// Keeps what the screen shows of the plug-in window as rendered/bundle_<name>.png.
    void picture(const std::string& name)
    {
        const auto folder = juce::File(SONVIA_EDITOR_TEST_OUTPUT_DIR).getChildFile("rendered");
        driver.save_picture(fx, folder.getChildFile(juce::String("bundle_") + name + ".png"));
    }

    // ---- what the services recorded ----------------------------------------------------------

    std::vector<json> relay_messages(const std::string& type) const
    {
        return sonvia::test::relay_messages(relay, type);
    }

    size_t audio_frames() const { return relay_binary_frames(relay); }

    std::vector<fake_http_request_t> logins() const { return coordinator.requests_of("login"); }
};

TEST_F(tr_bundle_session_test, AUserSignsInStreamsAdmitsAListenerAndSignsOut)
{
    ASSERT_TRUE(user.ok()) << user.error().toStdString();
    open_window();
    ASSERT_FALSE(HasFatalFailure());
    picture("1_opened");
    EXPECT_EQ(text_of("not logged in"), "not logged in");

    // Sign in with the typed credentials.
    type_into("username", c_user);
    type_into("userpassword", c_password);
    ASSERT_FALSE(HasFatalFailure());
    user.take_clipboard();
    ASSERT_TRUE(click("login"));
    ASSERT_TRUE(settle([&] { return text_of("login_status") == "logged in"; })) << text_of("login_status");
    ASSERT_EQ(logins().size(), 1u);
    const auto body = logins().back().json();
    EXPECT_EQ(body.value("login", ""), c_user);
    EXPECT_EQ(body.value("password", ""), c_password);
    EXPECT_TRUE(settle([&] { return text_of("server_name") == juce::String(relay.host()); })) << text_of("server_name");
    ASSERT_TRUE(settle([&] { return text_of("not logged in") == "start stream/copy link"; }))
        << text_of("not logged in");
    EXPECT_EQ(relay.handshakes().back().header("Authorization"), "Bearer test-token");
    {
        // The click put the link of the session the relay connection serves on the clipboard.
        const std::string first = relay.handshakes().front().resource; // /connections/p2s/<session>/<output>
        const auto at = first.find('/', 17);
        std::string pasted;
        EXPECT_TRUE(user.clipboard_text(pasted));
        EXPECT_EQ(pasted, tr_session_link(true, "localhost", first.substr(17, at - 17), first.substr(at + 1)));
    }
    picture("2_signed_in");

    // Name the session: the relay hears the name, and the connection is the named session's.
    const std::string sid = shared::gen_session_id(c_user, c_session);
    type_into("session_name", c_session);
    user.key(XK_Return);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(settle(
        [&]
        {
            const auto named = relay_messages("p2s_session_name");
            return !named.empty() && named.back().value("session_name", "") == c_session;
        }));
    ASSERT_TRUE(
        settle([&] { return relay.handshakes().back().resource.rfind("/connections/p2s/" + sid + "/", 0) == 0; }))
        << relay.handshakes().back().resource;
    const std::string resource = relay.handshakes().back().resource;
    const std::string output_id = resource.substr(resource.rfind('/') + 1);

    // A session password, set in its panel: the switch, the typed password, Return twice
    // (the field hands the focus to the panel's confirm button).
    ASSERT_TRUE(click("open_password_window"));
    auto* panel = fx.gui->find("password_window");
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(settle([&] { return panel->isVisible(); }));
    sonvia_test::pump_messages(200); // placed on the screen
    auto* on_switch = control<juce::Button>("reqpassword_on");
    ASSERT_NE(on_switch, nullptr);
    click(*on_switch);
    ASSERT_TRUE(settle([&] { return on_switch->getToggleState(); }));
    EXPECT_EQ(text_of("open_password_window"), "session password set");
    type_into("reqpassword", c_session_password);
    ASSERT_FALSE(HasFatalFailure());
    picture("3_password_panel");
    user.key(XK_Return);
    user.key(XK_Return);
    ASSERT_TRUE(settle([&] { return !panel->isVisible(); }));
    EXPECT_TRUE(settle(
        [&]
        {
            const auto set = relay_messages("p2s_set_password");
            return !set.empty() && set.back().value("enc_pwd", "") == tr_sess_pwd_proof(c_session_password, sid);
        }));

    // Quality and latency from their drop-downs.
    choose("quality", "PCM 24 Bit");
    choose("latency", "1 sec");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(settle(
        [&]
        {
            const auto latency = relay_messages("p2s_latency");
            return !latency.empty() && latency.back().value("latency", 0.0) == 1.0;
        }));

    // Transmit: the format is announced, audio frames follow, the link is on the clipboard.
    user.take_clipboard();
    const size_t frames_before = audio_frames();
    ASSERT_TRUE(click("not logged in"));
    ASSERT_TRUE(
        settle([&] { return !relay_messages("p2s_audio_format").empty() && audio_frames() > frames_before + 20; }))
        << audio_frames() << " frames";
    const auto format = relay_messages("p2s_audio_format").back();
    EXPECT_EQ(format.value("bit_depth", 0), 24);
    EXPECT_EQ(format.value("sample_rate", 0.0), 48000.0);
    EXPECT_EQ(format.value("num_channels", 0), 2);
    EXPECT_EQ(format.value("codec", ""), "raw");
    EXPECT_TRUE(settle([&] { return text_of("not logged in") == "stop streaming"; })) << text_of("not logged in");
    const std::string link = tr_session_link(true, "localhost", sid, output_id);
    std::string pasted;
    EXPECT_TRUE(user.clipboard_text(pasted));
    EXPECT_EQ(pasted, link);
    picture("4_streaming");

    // The link button copies it again.
    user.take_clipboard();
    ASSERT_TRUE(click("copy_link"));
    pasted.clear();
    EXPECT_TRUE(user.clipboard_text(pasted));
    EXPECT_EQ(pasted, link);

    // Listener approval on; a listener the relay announces waits until the user admits it.
    ASSERT_TRUE(click("approve_listeners"));
    ASSERT_TRUE(settle(
        [&]
        {
            const auto asked = relay_messages("p2s_chat_request_authorization");
            return !asked.empty() && asked.back().value("request_authorization", false);
        }));
    relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"listener-1"})");
    juce::Component* admit = nullptr;
    ASSERT_TRUE(settle(
        [&]
        {
            auto* list = fx.gui->find("authorization_list");
            admit = list ? bundle_gui_t::find_below(*list, "auth_btn") : nullptr;
            return admit != nullptr && showing(admit);
        }));
    EXPECT_EQ(text_of("auth_btn"), "Allow");
    settle([] { return false; }, 200ms); // painted
    picture("5_listener_waiting");
    click(*admit);
    ASSERT_TRUE(settle([&] { return !relay_messages("p2s_chat_authorize_user").empty(); }));
    const auto decision = relay_messages("p2s_chat_authorize_user").back();
    EXPECT_EQ(decision.value("user_web_id", ""), "listener-1");
    EXPECT_EQ(decision.value("decision", ""), "allowed");
    EXPECT_TRUE(settle([&] { return text_of("auth_btn") == "Disconnect"; })) << text_of("auth_btn");

    // Stop transmitting: the frames stop while the host keeps playing.
    ASSERT_TRUE(click("not logged in"));
    ASSERT_TRUE(settle([&] { return text_of("not logged in") == "start stream/copy link"; }))
        << text_of("not logged in");
    settle([] { return false; }, 300ms); // frames already on their way arrive
    const size_t frames_stopped = audio_frames();
    settle([] { return false; }, 500ms);
    EXPECT_EQ(audio_frames(), frames_stopped);
    picture("6_stopped");

    // Sign out: the relay connection closes and the window says so.
    ASSERT_TRUE(click("login"));
    EXPECT_TRUE(settle([&] { return relay.open_connections() == 0; }));
    EXPECT_TRUE(settle([&] { return text_of("login") == "login" && text_of("login_status") != "logged in"; }))
        << text_of("login") << " / " << text_of("login_status");
    EXPECT_EQ(logins().size(), 1u);
    picture("7_signed_out");
}
} // namespace
