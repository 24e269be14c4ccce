// The transmitter's status snapshot over sign-in results and client states.

#include <gtest/gtest.h>

#include "transmitter/core/tr_uistate.h"

namespace
{
// Both message texts are filled in whatever the code, so a test can tell which codes show the
// server's text, which show the update text and which use a fixed one.
con_info_t info(int code, bool update = false)
{
    con_info_t ci;
    ci.code = code;
    ci.message = "server says no";
    ci.update_available = update;
    ci.update_message = "version 3 is out";
    return ci;
}
} // namespace

TEST(tr_uistate, status_texts_by_code)
{
    // Default flags throughout, so the differences between rows come from the code alone.
    const tr_client_flags_t none;
    const struct
    {
        int code;
        const char* text;
        bool is_error;
        bool update;
    } cases[] = {
        {1, "", false, false},
        {2, "wrong username and/or password", true, false},
        {4, "you were logged out, try login again", true, false},
        {5, "version 3 is out", true, true},
        {6, "server says no", true, false},
        {9, "server says no", true, false},
        {11, "server says no", true, false},
        {12, "server says no", true, false},
        {13, "server says no", true, false},
        {768, "no network connection", true, false},
        {769, "server error", true, false},
        {770, "Server error. code: 770", true, false},
        {3, "Server error. code: 3", true, false},
        {-1, "Server error. code: -1", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        // info() leaves update_available false here, so the true expected for code 5 has to come
        // from the code itself.
        const tr_uistate_t s = tr_make_uistate(info(c.code), none);
        EXPECT_EQ(s.status_text, c.text);
        EXPECT_EQ(s.is_error, c.is_error);
        EXPECT_EQ(s.update_available, c.update);
        // Every code but 0 leaves the sign-in fields active and nothing connected.
        EXPECT_FALSE(s.signed_in);
        EXPECT_TRUE(s.login_enabled);
        EXPECT_FALSE(s.connected);
        EXPECT_FALSE(s.connecting);
    }
}

TEST(tr_uistate, signed_in_follows_the_client)
{
    // The flags stand for client present, connected and failed, as the rows show. Signed in but
    // not connected counts as connecting, even before a client exists, until the failed flag ends
    // it: {true, false, false} gives connecting, {true, false, true} gives neither.
    const struct
    {
        const char* name;
        tr_client_flags_t client;
        bool connected, connecting;
    } cases[] = {
        {"no client yet", {false, false, false}, false, true},
        {"client connecting", {true, false, false}, false, true},
        {"client connected", {true, true, false}, true, false},
        {"client failed", {true, false, true}, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const tr_uistate_t s = tr_make_uistate(info(0), c.client);
        EXPECT_EQ(s.status_text, "logged in");
        EXPECT_TRUE(s.signed_in);
        EXPECT_FALSE(s.login_enabled);
        EXPECT_FALSE(s.is_error);
        EXPECT_FALSE(s.update_available);
        EXPECT_EQ(s.connected, c.connected);
        EXPECT_EQ(s.connecting, c.connecting);
    }
    // With code 0 an available update does not replace the status: its text follows "logged in" on
    // a second line and is_error plays no part.
    const tr_uistate_t u = tr_make_uistate(info(0, true), {true, true, false});
    EXPECT_EQ(u.status_text, "logged in\nversion 3 is out");
    EXPECT_TRUE(u.update_available);
}
