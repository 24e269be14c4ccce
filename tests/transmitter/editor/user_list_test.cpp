// The listener list on its own: rows from the relay's chat and admission messages, and the
// decisions it sends back.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/message_pump.h"
#include "transmitter/editor/user_list.h"

namespace
{
using json = nlohmann::json;

// Drives a bare listener list with the JSON messages a relay would deliver and compares its rows,
// buttons and outgoing messages with exact expectations. Incoming messages enter through
// on_message, change the rows, and decisions leave through send_chat into the sent vector. The
// setup introduces the list's own id and switches listener approval on before a test adds rows,
// since a user list arriving with approval off is ignored. Button clicks need the message loop
// pumped before their effect can be checked.
struct user_list_fixture : ::testing::Test
{
    text_button_t allow_all{"allow_all"};
    user_list_t list{"authorization_list"};
    std::vector<std::string> sent;

    void SetUp() override
    {
        list.allow_all_button = &allow_all;
        list.setSize(209, 320);
        // The false keeps ownership with the list: content is its member, so the viewport must not
        // delete it.
        list.viewport.setViewedComponent(&list.content, false);
        list.viewport.setSingleStepSizes(0, list.item_height);
        list.add_child_block(&list.viewport);
        list.send_chat = [this](const std::string& text) { sent.push_back(text); };
        list.on_message({{"message_type", "s2a_chat_introduce"}, {"user_web_id", "me"}});
        list.on_message({{"message_type", "s2p_chat_request_authorization"}, {"request_authorization", true}});
    }

    // The message carries no display name, so the row it adds is labelled "Unknown".
    void new_user(const std::string& id)
    {
        list.on_message({{"message_type", "s2a_chat_new_user"}, {"user_web_id", id}});
    }

    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (const auto& u : list.users)
            out.push_back(u->label.getText().toStdString());
        return out;
    }

    // Compared as text, so key order and spacing must match what the list sends. The id goes in
    // unescaped, so it must hold no quotes or backslashes.
    static std::string decision(const std::string& id, const char* d)
    {
        return R"({"message_type":"p2s_chat_authorize_user","user_web_id":")" + id + R"(","decision":")" + d + "\"}";
    }

    static void click(juce::Button& b)
    {
        // triggerClick only posts the click, so without the pumping below the handler would not
        // have run when the caller checks.
        b.triggerClick();
        sonvia_test::pump_messages(10);
    }
};

TEST_F(user_list_fixture, AWaitingListenerIsAllowedAndDisconnectedByItsButton)
{
    new_user("u1");
    ASSERT_EQ(list.users.size(), 1u);
    auto& btn = list.users[0]->auth_btn;
    EXPECT_EQ(labels(), std::vector<std::string>{"Unknown"});
    EXPECT_EQ(btn.getButtonText(), "Allow");
    EXPECT_EQ(btn.border_colour, juce::Colour(juce::Colours::white));
    EXPECT_TRUE(allow_all.isEnabled());
    EXPECT_TRUE(list.isTimerRunning());

    // A waiting row blinks between the list colour and light green.
    list.timerCallback();
    // The callback is run by hand and no messages are pumped between the two calls, so the running
    // timer cannot add a blink of its own. Only the change is checked, not which colour comes
    // first.
    const auto first = btn.findColour(juce::TextButton::buttonColourId);
    list.timerCallback();
    EXPECT_NE(first, btn.findColour(juce::TextButton::buttonColourId));

    click(btn);
    EXPECT_EQ(sent, std::vector<std::string>{decision("u1", "allowed")});
    EXPECT_EQ(btn.getButtonText(), "Disconnect");
    EXPECT_TRUE(btn.getToggleState());
    EXPECT_EQ(btn.border_colour, juce::Colour(juce::Colours::red));
    // With u1 already allowed, u2 is the one waiting row; its departure, not a decision, has to
    // disable the button again.
    new_user("u2");
    list.on_message({{"message_type", "s2a_chat_user_disconnected"}, {"user_web_id", "u2"}});
    EXPECT_FALSE(allow_all.isEnabled()) << "nobody waits any more";

    // A second click on an allowed row sends "declined" and returns the row to waiting instead of
    // removing it.
    click(btn);
    EXPECT_EQ(sent.back(), decision("u1", "declined"));
    EXPECT_EQ(btn.getButtonText(), "Allow");
}

TEST_F(user_list_fixture, AllowAllAdmitsTheWaitingRowsInOrder)
{
    new_user("a");
    new_user("b");
    new_user("c");
    click(list.users[1]->auth_btn); // b is allowed already
    // Drops the decision from b's own click, so what remains is the work of allow_all: a, then c,
    // with b skipped.
    sent.clear();
    list.allow_all();
    EXPECT_EQ(sent, (std::vector<std::string>{decision("a", "allowed"), decision("c", "allowed")}));
}

TEST_F(user_list_fixture, AListMessageAddsRowsForListenersOnly)
{
    // Four entries give two rows: the transmitter and the empty role are skipped, three instances
    // turn "Desk" into "Desk (3)", and an empty name falls back to "Unknown".
    const json users = json::array({
        {{"role", "transmitter"}, {"user_web_id", "t"}, {"user_meta", {{"display_name", "Me"}}}},
        {{"role", ""}, {"user_web_id", "x"}, {"user_meta", {{"display_name", "Nobody"}}}},
        {{"role", "listener"},
         {"user_web_id", "d"},
         {"num_instances", 3},
         {"auth_status", true},
         {"user_meta", {{"display_name", "Desk"}}}},
        {{"role", "listener"}, {"user_web_id", "e"}, {"user_meta", {{"display_name", ""}}}},
    });
    list.on_message({{"message_type", "s2a_chat_list_users"}, {"user_web_id", "server"}, {"users", users}});
    EXPECT_EQ(labels(), (std::vector<std::string>{"Desk (3)", "Unknown"}));
    EXPECT_TRUE(list.users[0]->allowed);
    EXPECT_EQ(list.users[0]->auth_btn.getButtonText(), "Disconnect");

    // Ignored while listener approval is off.
    list.on_message({{"message_type", "s2p_chat_request_authorization"}, {"request_authorization", false}});
    // A listener entry, so it is the switched-off approval and not the role that keeps the count
    // at two.
    const json more = json::array({{{"role", "listener"}, {"user_web_id", "f"}, {"user_meta", json::object()}}});
    list.on_message({{"message_type", "s2a_chat_list_users"}, {"user_web_id", "server"}, {"users", more}});
    EXPECT_EQ(list.users.size(), 2u);
}

TEST_F(user_list_fixture, AlterMessagesRenameMergeOrAskForTheList)
{
    new_user("old");
    new_user("new");
    // Set directly on the row so the merge has a count to keep: "old" with 2 instances takes over
    // the id "new", the duplicate row goes, and the label reads "Guest (2)".
    list.users[0]->num_instances = 2;
    list.on_message({{"message_type", "s2a_chat_alter_user"},
                     {"user_web_id", "old"},
                     {"new_user_web_id", "new"},
                     {"auth_status", true},
                     {"user_meta", {{"display_name", "Guest"}}}});
    ASSERT_EQ(list.users.size(), 1u);
    EXPECT_EQ(list.users[0]->user_web_id, "new");
    EXPECT_EQ(labels(), std::vector<std::string>{"Guest (2)"});
    EXPECT_TRUE(list.users[0]->allowed);

    // Our own identity with a second instance: ask for the list again, change no row.
    list.on_message({{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "me"}, {"num_instances", 2}});
    // No button was clicked before, so this request is the only message sent; "me" is the id
    // introduced in the setup.
    EXPECT_EQ(sent, std::vector<std::string>{R"({"message_type":"a2s_chat_list_users"})"});
    EXPECT_EQ(labels(), std::vector<std::string>{"Guest (2)"});
}

TEST_F(user_list_fixture, TwentyRowsShowEighteenAndScrollByARow)
{
    for (int i = 0; i < 20; ++i)
        new_user("u" + std::to_string(i));
    // Twenty rows of 17 pixels make 340, while the viewport stops at 306, which is 18 rows; the
    // last two are reached by scrolling.
    EXPECT_EQ(list.content.getHeight(), 20 * 17);
    EXPECT_EQ(list.viewport.getHeight(), 306);
    EXPECT_EQ(list.viewport.getWidth(), 13 + 196);
    EXPECT_EQ(list.viewport.getVerticalScrollBar().getSingleStepSize(), 17.0);
    EXPECT_EQ(list.users[1]->row.getY(), 17);

    // All twenty rows are still waiting here, so clearing them must also stop the blink timer.
    list.clear_list();
    EXPECT_TRUE(list.users.empty());
    EXPECT_FALSE(list.isTimerRunning());
}

TEST_F(user_list_fixture, AMalformedMessageThrowsAndLeavesTheListUsable)
{
    // Three kinds of damage: an array in place of an object, a numeric id, and a listener whose
    // user_meta is a number and whose id is absent.
    EXPECT_ANY_THROW(list.on_message(json::array({1, 2})));
    EXPECT_ANY_THROW(list.on_message({{"message_type", "s2a_chat_new_user"}, {"user_web_id", 7}}));
    EXPECT_ANY_THROW(list.on_message({{"message_type", "s2a_chat_list_users"},
                                      {"user_web_id", "server"},
                                      {"users", json::array({{{"role", "listener"}, {"user_meta", 3}}})}}));
    new_user("ok");
    // Exactly one row also shows that none of the failed messages left a partly built row behind.
    EXPECT_EQ(list.users.size(), 1u);
}
} // namespace
