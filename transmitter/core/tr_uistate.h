#pragma once
// The status snapshot the transmitter window draws its sign-in area from:
// what the last sign-in result and the session client say, and one status line.

#include <string>

#include "transmitter/client/account_replies.h"

struct tr_uistate_t
{
    bool signed_in = false;
    /// The user name and password fields and the sign-in button are active.
    bool login_enabled = true;
    /// The session client is connected.
    bool connected = false;
    /// Signed in, not yet connected, and no connection error.
    bool connecting = false;
    /// status_text reports a failure.
    bool is_error = true;
    /// A newer plug-in version exists.
    bool update_available = false;
    std::string status_text;
};

/// What the session client contributes to the snapshot.
struct tr_client_flags_t
{
    bool exists = false;
    bool connected = false;
    bool error = false;
};

/// The snapshot for a sign-in result and the client's flags. Status texts by
/// code: 0 "logged in" (with the update message on a second line when an
/// update is offered), 1 none, 2 wrong credentials, 4 signed out by the
/// server, 5 the update message, 6/9/11/12/13 the server's message, 768 no
/// network, 769 server error, any other "Server error. code: <code>".
tr_uistate_t tr_make_uistate(const con_info_t& ci, const tr_client_flags_t& client);
