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
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/message_pump.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
#include "tests/support/x11_user.h"
#include "transmitter/core/tr_session_link.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
using sonvia::test::scoped_env_t;
const char* const c_user = "user@example.com";
const char* const c_password = "secret-42";
const char* const c_session = "Evening mix";
const char* const c_session_password = "door key";

struct tr_bundle_session_test : ::testing::Test
{
    tr_temp_home_t home;
    test_ca_t ca;
    // The bundle's HTTP and WebSocket clients trust the test CA through the standard variable.
    scoped_env_t cert_env{"SSL_CERT_FILE", write_pem_file(ca.cert_pem(), "ca")};
    scoped_env_t state_env{"XDG_STATE_HOME", (home.path / "state").string()};
    scoped_env_t runtime_env{"XDG_RUNTIME_DIR", (home.path / "run").string()};
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};

    std::unique_ptr<headless_host_t> host;
    std::unique_ptr<juce::AudioProcessorEditor> host_window;
    std::unique_ptr<bundle_gui_t> gui;
    juce::Component* plugin_window = nullptr; // the bundle's top-level component inside the host's window
    x11_user_t user;
    juce::AudioBuffer<float> block{2, 512};
    int64_t played = 0;

    void SetUp() override
    {
        sonvia::test::point_bundles_at(home.path, coordinator, relay);
        coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(json::array()));
    }

    void TearDown() override
    {
        host_window.reset();
        sonvia_test::pump_messages(50);
        if (host)
            host->release();
        host.reset();
    }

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
        host->process(block, midi, ph);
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
        host = load_bundle(SONVIA_FX_BINARY);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(
            host->set_layout(make_layout({juce::AudioChannelSet::stereo()}, {juce::AudioChannelSet::stereo()})));
        host->prepare(48000, 512);
        host_window.reset(host->instance().createEditorIfNeeded());
        ASSERT_NE(host_window, nullptr);
        host_window->setTopLeftPosition(60, 40);
        host_window->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        host_window->setVisible(true);
        // The host's frame leaves the keyboard focus to the plug-in's window, as a DAW's does.
        user.leave_focus_to_embedded(host_window->getPeer()->getNativeHandle());

        gui = std::make_unique<bundle_gui_t>(juce::File(SONVIA_FX_BINARY));
        ASSERT_TRUE(gui->ok()) << gui->error();
        ASSERT_TRUE(settle([&] { return gui->find("login") != nullptr && host_window->isShowing(); }));
        plugin_window = gui->find("login")->getTopLevelComponent();
        // The window manager frames and places the host's window: wait until it stays put.
        auto placed = host_window->getScreenPosition();
        for (int round = 0; round < 50; ++round)
        {
            sonvia_test::pump_messages(100);
            const auto now = host_window->getScreenPosition();
            if (now == placed && round >= 3)
                break;
            placed = now;
        }
    }

    // ---- the window -------------------------------------------------------------------------

    template <typename T = juce::Component>
    T* control(const char* name)
    {
        return dynamic_cast<T*>(gui->find(name));
    }

    juce::String text_of(const char* name)
    {
        auto* c = gui->find(name);
        if (auto* e = dynamic_cast<juce::TextEditor*>(c))
            return e->getText();
        if (auto* l = dynamic_cast<juce::Label*>(c))
            return l->getText();
        if (auto* b = dynamic_cast<juce::Button*>(c))
            return b->getButtonText();
        return "<no control " + juce::String(name) + ">";
    }

    /// Where a control of the bundle is on the screen. The plug-in window is embedded at the
    /// top-left corner of the host's window; the bundle's other windows are top-level.
    juce::Rectangle<int> on_screen(juce::Component& c)
    {
        auto* top = c.getTopLevelComponent();
        const auto area = top->getLocalArea(&c, c.getLocalBounds());
        const auto origin = top == plugin_window ? host_window->getScreenPosition() : top->getPosition();
        return area + origin;
    }

    /// Whether c and all its parents are visible (JUCE's isShowing asks the test's desktop,
    /// which does not hold the bundle's windows).
    static bool showing(const juce::Component* c)
    {
        for (; c != nullptr; c = c->getParentComponent())
            if (!c->isVisible())
                return false;
        return true;
    }

    /// A point of c that a click reaches c at: not covered by a named part of it (a switch's
    /// caption label, a button's icon), nearest to its centre.
    juce::Point<int> click_point(juce::Component& c)
    {
        auto* top = c.getTopLevelComponent();
        const auto area = top->getLocalArea(&c, c.getLocalBounds());
        std::vector<juce::Point<int>> points;
        for (int y = area.getY() + 1; y < area.getBottom() - 1; y += 2)
            for (int x = area.getX() + 1; x < area.getRight() - 1; x += 2)
                points.emplace_back(x, y);
        const auto centre = area.getCentre();
        std::stable_sort(points.begin(), points.end(),
                         [&](auto a, auto b)
                         { return a.getDistanceSquaredFrom(centre) < b.getDistanceSquaredFrom(centre); });
        for (const auto p : points)
        {
            auto* hit = top->getComponentAt(p);
            if (hit == &c || (hit != nullptr && c.isParentOf(hit) && hit->getName().isEmpty()))
                return p - area.getPosition() + on_screen(c).getPosition();
        }
        ADD_FAILURE() << c.getName() << " has no point a click reaches";
        return on_screen(c).getCentre();
    }

    void click(juce::Component& c) { user.click(click_point(c)); }

    bool click(const char* name)
    {
        auto* c = gui->find(name);
        if (c == nullptr || !showing(c))
            return false;
        click(*c);
        return true;
    }

    /// Clicks into a text field, waits for its keyboard focus, replaces its text by typing.
    void type_into(juce::Component& field, const juce::String& text)
    {
        click(field);
        ASSERT_TRUE(settle([&] { return gui->focused() == &field; }, 5s))
            << field.getName() << " has no focus; "
            << (gui->focused() ? gui->focused()->getName() : juce::String("nothing")) << " has";
        user.key(XK_a, true); // select all, so the typing replaces it
        user.type(text);
    }

    void type_into(const char* name, const juce::String& text)
    {
        auto* field = gui->find(name);
        ASSERT_NE(field, nullptr) << name;
        type_into(*field, text);
    }

    /// Opens a drop-down with a click and picks the item with the keyboard, as in any menu.
    void choose(const char* name, const juce::String& item_text)
    {
        auto* box = control<juce::ComboBox>(name);
        ASSERT_NE(box, nullptr) << name;
        int target = -1;
        for (int i = 0; i < box->getNumItems(); ++i)
            if (box->getItemText(i) == item_text)
                target = i;
        ASSERT_GE(target, 0) << name << " has no item " << item_text;
        const int from = box->getSelectedItemIndex();
        click(*box);
        ASSERT_TRUE(settle([&] { return box->isPopupActive() && gui->desktop()->getNumComponents() > 1; }, 5s));
        sonvia_test::pump_messages(100);
        for (int i = from; i < target; ++i)
            user.key(XK_Down);
        for (int i = from; i > target; --i)
            user.key(XK_Up);
        user.key(XK_Return);
        ASSERT_TRUE(settle([&] { return !box->isPopupActive(); }, 5s));
        EXPECT_EQ(box->getText(), item_text);
    }

    /// Keeps what the screen shows of the plug-in window as rendered/bundle_<name>.png.
    void picture(const std::string& name)
    {
        const auto folder = juce::File(SONVIA_EDITOR_TEST_OUTPUT_DIR).getChildFile("rendered");
        user.save_screenshot(on_screen(*plugin_window), folder.getChildFile(juce::String("bundle_") + name + ".png"));
    }

    // ---- what the services recorded ----------------------------------------------------------

    std::vector<json> relay_messages(const std::string& type) const
    {
        std::vector<json> out;
        for (const auto& t : relay.texts())
        {
            const auto j = json::parse(t, nullptr, false);
            if (j.is_object() && j.value("message_type", "") == type)
                out.push_back(j);
        }
        return out;
    }

    size_t audio_frames() const
    {
        size_t n = 0;
        for (const auto& f : relay.frames())
            n += f.binary ? 1 : 0;
        return n;
    }

    std::vector<fake_http_request_t> logins() const
    {
        std::vector<fake_http_request_t> out;
        for (const auto& r : coordinator.requests())
            if (r.message_type() == "login")
                out.push_back(r);
        return out;
    }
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
    auto* panel = gui->find("password_window");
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
            auto* list = gui->find("authorization_list");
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
