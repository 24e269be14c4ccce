// What the transmitter window does when the user acts, on the real editor of an in-process
// processor signed in to the fake coordinator and relay: the inputs the handlers must not trust
// (drop-down ids, the update address, the session password placeholder, the server change) and
// the whole sign-in, session and streaming round driven by component name.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/shared_utils.h"
#include "tests/transmitter/editor/tr_window_fixture.h"

namespace
{
using tr_test::find;

struct actions_fixture : tr_test::window_fixture
{
    /// Types into a field by name, as the keyboard does (with change notifications).
    static void type(juce::Component& w, const char* name, const juce::String& text)
    {
        auto* e = find<juce::TextEditor>(w, name);
        ASSERT_NE(e, nullptr) << name;
        e->setText(text, true);
        sonvia_test::pump_messages(5); // the change message arrives asynchronously
    }
    static void click(juce::Component& w, const char* name)
    {
        auto* b = find<juce::Button>(w, name);
        ASSERT_NE(b, nullptr) << name;
        b->triggerClick();
    }
    bool signed_in(plugin_editor_t& w)
    {
        return settle_on([&] { return w.controls.transmit.getButtonText() == "start stream/copy link"; });
    }
    static std::string quality_name(const shared::audio_format& f)
    {
        return quality_options{f.codec, f.bit_depth, f.bitrate}.gen_name();
    }
};

TEST_F(actions_fixture, DropDownIdsOutsideTheChoicesChangeNothing)
{
    auto w = open(*proc);
    auto& c = w->controls;
    c.quality.addItem("offered no more", 99); // an item the offers no longer have
    const auto& set = *proc->quality_set;
    const int first_latency = c.latency.getItemId(0);

    struct row_t
    {
        juce::ComboBox* box;
        int id;
        double latency;      // expected afterwards
        std::string quality; // expected afterwards
    } rows[] = {
        {&c.latency, 0, 0.5, set[1].gen_name()},                                // no selection: no latency of 0
        {&c.latency, first_latency, first_latency / 1000.0, set[1].gen_name()}, // a real item
        {&c.quality, 99, first_latency / 1000.0, set[1].gen_name()},            // a stale id is not indexed
        {&c.quality, 0, first_latency / 1000.0, set[1].gen_name()},
        {&c.quality, 1, first_latency / 1000.0, set[0].gen_name()},
    };
    ASSERT_DOUBLE_EQ(proc->latency(), 0.5);
    for (const auto& row : rows)
    {
        row.box->setSelectedId(row.id, juce::dontSendNotification);
        w->comboBoxChanged(row.box);
        EXPECT_DOUBLE_EQ(proc->latency(), row.latency) << row.box->getName() << " id " << row.id;
        EXPECT_EQ(quality_name(proc->audio_format()), row.quality) << row.box->getName() << " id " << row.id;
    }
}

TEST_F(actions_fixture, TheUpdateLinkOpensOnlyAWebAddress)
{
    auto w = open(*proc);
    struct row_t
    {
        const char* link;
        bool opened;
    } rows[] = {
        {"https://example.com/update", true},    {"HTTP://example.com/u", true}, {"", false},
        {"file:///etc/passwd", false},           {"javascript:alert(1)", false}, {"; xdg-open /bin/sh", false},
        {"ftp://example.com/update.pkg", false},
    };
    for (const auto& row : rows)
    {
        nlohmann::json reply = {
            {"code", 0},
            {"access_token", "test-token"},
            {"token_expires_in", 3600},
            {"connection_info", {{"proto", "wss"}, {"host", relay.host()}, {"ws_root", "connections/p2s/"}}},
            {"update_info", {{"update_available", true}, {"update_link", row.link}}}};
        coordinator.reply_to("login", fake_http_reply_t::json(reply));
        bool done = false;
        proc->login("user@example.com", "secret", false, false, false, [&](const con_info_t&) { done = true; });
        ASSERT_TRUE(settle_on([&] { return done; }));
        desktop.desktop->urls.clear();
        w->buttonClicked(&w->controls.update);
        EXPECT_EQ(desktop.desktop->urls.size(), row.opened ? 1u : 0u) << row.link;
    }
}

TEST_F(actions_fixture, RandomSessionNamesDifferFromTheCurrentAndFromEachOther)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
    {
        const std::string name = base_tr_editor_t::random_session_name("Session #7");
        EXPECT_NE(name, "Session #7");
        ASSERT_EQ(name.rfind("Session #", 0), 0u) << name;
        const int number = std::stoi(name.substr(9));
        EXPECT_GE(number, 0);
        EXPECT_LE(number, 9999);
        seen.insert(name);
    }
    // Twenty names drawn within one second: a generator seeded with the clock's seconds would
    // give the same one every time.
    EXPECT_GT(seen.size(), 10u);
}

TEST_F(actions_fixture, ThePasswordPlaceholderIsNeverAPassword)
{
    auto w = open(*proc);
    auto& c = w->controls;
    const juce::String mask = juce::String::fromUTF8(proc->password_mask.c_str());

    // Editing the placeholder starts a new password; other typing is kept.
    struct row_t
    {
        juce::String before, typed, expected;
    } rows[] = {
        {mask, "*******", ""}, {mask, mask + "x", ""}, {mask, "abc", "abc"}, {"ab", "ab*", "ab*"}, {"", mask, mask},
    };
    for (const auto& row : rows)
    {
        // Change messages arrive asynchronously, one per change.
        c.reqpassword.setText(row.before, true);
        sonvia_test::pump_messages(5);
        c.reqpassword.setText(row.typed, true);
        sonvia_test::pump_messages(5);
        EXPECT_EQ(c.reqpassword.getText(), row.expected) << row.before << " -> " << row.typed;
    }

    // A password set, then the placeholder confirmed: the password stays the one set.
    c.reqpassword_on.setToggleState(true, juce::dontSendNotification);
    c.reqpassword.setText("first secret", true);
    c.password_window.ok_button.triggerClick();
    ASSERT_TRUE(settle_on([&] { return proc->req_password().first == "first secret"; }));
    const auto proof = proc->enc_sess_password().enc_pwd;
    c.reqpassword.setText(mask, false);
    c.password_window.ok_button.triggerClick();
    sonvia_test::pump_messages(20);
    EXPECT_EQ(proc->req_password().first, "first secret");
    EXPECT_EQ(proc->enc_sess_password().enc_pwd, proof);
}

TEST_F(actions_fixture, AnotherServerSignsInAgainOnlyWithTypedCredentials)
{
    coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(nlohmann::json::array(
                                               {{{"external_ip", "relay-a.sonvia.kestrova.com"}, {"location", "A"}},
                                                {{"external_ip", "relay-b.sonvia.kestrova.com"}, {"location", "B"}},
                                                {{"external_ip", "10.1.2.3"}, {"location", "C"}}})));
    auto w = open(*proc);
    auto& c = w->controls;
    ASSERT_TRUE(settle_on([&] { return proc->server_list.size() == 3; })); // fetched as the window opened
    click(*w, "info_icon");
    ASSERT_TRUE(settle_on([&] { return c.info_window.isVisible(); }));
    ASSERT_EQ(c.servers.getNumItems(), 4);
    EXPECT_EQ(c.servers.getItemText(0), "automatic selection");
    EXPECT_EQ(c.servers.getItemText(1), "relay-a");
    EXPECT_EQ(c.servers.getItemText(3), "10.1.2.3") << "a name outside the domain is shown whole";
    EXPECT_EQ(c.servers.getSelectedId(), 1);

    type(*w, "username", "user@example.com");
    type(*w, "userpassword", "secret");
    click(*w, "login");
    ASSERT_TRUE(signed_in(*w));

    struct row_t
    {
        int id;
        bool empty_password;
        size_t new_logins;
    } rows[] = {
        {2, false, 1}, // typed credentials: out and in again, through the chosen relay
        {2, false, 0}, // the same server again: nothing
        {3, true, 0},  // the password field emptied: signed out, never in with nothing
    };
    for (const auto& row : rows)
    {
        const size_t before = logins().size();
        if (row.empty_password)
            c.userpassword.setText({}, false);
        c.servers.setSelectedId(row.id, juce::sendNotificationSync);
        sonvia_test::pump_messages(50);
        dispatcher->run_pending();
        settle_on([&] { return logins().size() > before; });
        ASSERT_EQ(logins().size(), before + row.new_logins) << "server " << row.id;
        if (row.new_logins)
        {
            const auto body = logins().back().json();
            EXPECT_EQ(body.value("login", ""), "user@example.com");
            EXPECT_EQ(body.value("password", ""), "secret");
            EXPECT_EQ(body.value("agent_host_hint", ""), "relay-a.sonvia.kestrova.com");
            ASSERT_TRUE(signed_in(*w));
        }
    }
    EXPECT_TRUE(settle_on([&] { return c.login_status.getText() != "logged in"; }));
}

TEST_F(actions_fixture, SessionNamesFromTheRandomSwitchAndFromTheMenu)
{
    auto w = open(*proc);
    auto& c = w->controls;
    type(*w, "session_name", "Evening mix");
    w->textEditorReturnKeyPressed(c.session_name);

    // Random names on: the sign-in button names the session anew before it signs in, so the
    // relay connection is already the new session's.
    click(*w, "randomize_session_link");
    ASSERT_TRUE(settle_on([&] { return proc->randomize_session_link.load(); }));
    type(*w, "username", "user@example.com");
    type(*w, "userpassword", "secret");
    click(*w, "login");
    ASSERT_TRUE(signed_in(*w));
    const std::string random_name = proc->session_name();
    EXPECT_EQ(random_name.rfind("Session #", 0), 0u) << random_name;
    EXPECT_EQ(c.session_name.getText().toStdString(), random_name);
    const auto handshakes = relay.handshakes();
    ASSERT_FALSE(handshakes.empty());
    EXPECT_EQ(handshakes.front().resource.rfind(
                  "/connections/p2s/" + shared::gen_session_id("user@example.com", random_name) + "/", 0),
              0u)
        << handshakes.front().resource;
    // The link copied by the click is the one of the account signing in (its first sign-in here).
    ASSERT_FALSE(desktop.desktop->clipboard.empty());
    EXPECT_EQ(desktop.desktop->clipboard.back(), proc->sessionLink());

    // Connected, the switch refuses to change.
    click(*w, "randomize_session_link");
    sonvia_test::pump_messages(50);
    EXPECT_TRUE(proc->randomize_session_link.load());

    // While streaming, a name picked from the menu renames the session and copies its link.
    click(*w, "not logged in");
    ASSERT_TRUE(settle_on([&] { return c.copy_link.isEnabled(); }));
    desktop.desktop->clipboard.clear();
    w->item_selected(&c.session_list, 0, "Evening mix");
    EXPECT_EQ(proc->session_name(), "Evening mix");
    EXPECT_EQ(c.session_name.getText(), "Evening mix");
    ASSERT_TRUE(settle_on([&] { return !desktop.desktop->clipboard.empty(); }));
    EXPECT_EQ(desktop.desktop->clipboard.back(), proc->sessionLink());
    EXPECT_NE(proc->sessionLink().find(shared::gen_session_id("user@example.com", "Evening mix")), std::string::npos);
}

TEST_F(actions_fixture, ThePasswordSwitchEnablesTheFieldAndNamesTheButton)
{
    auto w = open(*proc);
    auto& c = w->controls;
    struct row_t
    {
        bool on;
        juce::Colour background;
        const char* caption;
    } rows[] = {
        {true, juce::Colours::white, "session password set"},
        {false, juce::Colour(0xff9c9c9c), "set session password"},
    };
    for (const auto& row : rows)
    {
        if (c.reqpassword_on.getToggleState() != row.on)
            click(c.password_window, "reqpassword_on");
        ASSERT_TRUE(settle_on([&] { return c.reqpassword_on.getToggleState() == row.on; }));
        EXPECT_EQ(c.reqpassword.isEnabled(), row.on);
        EXPECT_EQ(c.reqpassword.findColour(juce::TextEditor::backgroundColourId), row.background);
        EXPECT_EQ(c.open_password_window.getButtonText(), row.caption);
        EXPECT_EQ(c.open_password_window.getToggleState(), row.on);
    }
}

// The whole round as a user makes it, each step checked against what the relay and the
// coordinator recorded and what the window shows.
TEST_F(actions_fixture, ASessionDrivenByComponentName)
{
    auto w = open(*proc);
    auto& c = w->controls;

    type(*w, "username", "  user@example.com ");
    type(*w, "userpassword", "secret");
    click(*w, "login");
    ASSERT_TRUE(signed_in(*w));
    EXPECT_EQ(c.login_status.getText(), "logged in");
    EXPECT_EQ(find<juce::Label>(*w, "server_name")->getText(), juce::String(relay.host()));
    ASSERT_FALSE(logins().empty());
    EXPECT_EQ(logins().back().json().value("login", ""), "user@example.com") << "trimmed";

    type(*w, "session_name", "Evening mix");
    w->textEditorReturnKeyPressed(c.session_name);
    EXPECT_EQ(proc->session_name(), "Evening mix");

    click(*w, "open_password_window");
    ASSERT_TRUE(settle_on([&] { return c.password_window.isVisible(); }));
    click(c.password_window, "reqpassword_on");
    ASSERT_TRUE(settle_on([&] { return c.reqpassword_on.getToggleState(); }));
    EXPECT_EQ(c.open_password_window.getButtonText(), "session password set");
    EXPECT_EQ(c.reqpassword.findColour(juce::TextEditor::backgroundColourId), juce::Colours::white);
    type(c.password_window, "reqpassword", "door key");
    c.password_window.ok_button.triggerClick();
    ASSERT_TRUE(settle_on([&] { return !c.password_window.isVisible(); }));
    EXPECT_EQ(proc->req_password(), std::make_pair(std::string("door key"), true));

    const auto& set = *proc->quality_set;
    c.quality.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(quality_name(proc->audio_format()), set[0].gen_name());
    const int latency_id = c.latency.getItemId(2);
    c.latency.setSelectedId(latency_id, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ(proc->latency(), latency_id / 1000.0);

    desktop.desktop->clipboard.clear();
    click(*w, "not logged in"); // the transmit button keeps its first caption as its name
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    ASSERT_TRUE(settle_on(
        [&]
        {
            buffer.clear();
            proc->processBlock(buffer, midi);
            return !relay_messages("p2s_audio_format").empty() && binary_frames() > 2;
        }));
    ASSERT_TRUE(settle_on([&] { return c.transmit.getButtonText() == "stop streaming"; }));
    EXPECT_EQ(proc->get_session_list().front(), "Evening mix");
    ASSERT_FALSE(desktop.desktop->clipboard.empty());
    EXPECT_EQ(desktop.desktop->clipboard.back(), proc->sessionLink());
    EXPECT_FALSE(relay_messages("p2s_set_password").empty());

    desktop.desktop->clipboard.clear();
    click(*w, "copy_link");
    ASSERT_TRUE(settle_on([&] { return !desktop.desktop->clipboard.empty(); }));
    EXPECT_EQ(desktop.desktop->clipboard.back(), proc->sessionLink());

    // Every connection's opening messages carry the switch (off): wait for the click's own.
    click(*w, "approve_listeners");
    ASSERT_TRUE(settle_on(
        [&]
        {
            const auto sent = relay_messages("p2s_chat_request_authorization");
            return !sent.empty() && sent.back().value("request_authorization", false) &&
                   sent.back().value("user_initiated", false);
        }));
    relay.send_text(R"({"message_type":"s2a_chat_new_user","user_web_id":"u1"})");
    auto& list = c.authorization_list;
    ASSERT_TRUE(settle_on([&] { return list.users.size() == 1; }));
    list.users[0]->auth_btn.triggerClick();
    ASSERT_TRUE(settle_on([&] { return !relay_messages("p2s_chat_authorize_user").empty(); }));

    click(*w, "not logged in");
    ASSERT_TRUE(settle_on([&] { return c.transmit.getButtonText() == "start stream/copy link"; }));
    EXPECT_FALSE(proc->is_sending_enabled());

    click(*w, "login");
    ASSERT_TRUE(settle_on([&] { return c.login.getButtonText() == "login"; }));
    EXPECT_EQ(proc->client(), nullptr);
}
} // namespace
