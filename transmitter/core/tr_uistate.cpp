// The transmitter's status snapshot and its status texts.

#include "transmitter/core/tr_uistate.h"
#include "common/wire_constants.h"

// Failure is the starting point: a default snapshot is signed out, open for login and marked as an
// error, so the failure cases fill in only the text. A case that isn't a failure must clear
// is_error itself.
tr_uistate_t tr_make_uistate(const con_info_t& ci, const tr_client_flags_t& client)
{
    tr_uistate_t s;
    switch (ci.code)
    {
    case shared::c_code_signed_in:
        s.status_text = "logged in";
        if (ci.update_available)
            s.status_text += "\n" + ci.update_message;
        s.signed_in = true;
        s.login_enabled = false;
        s.connected = client.exists && client.connected;
        // A client that does not exist yet counts as connecting, since sign-in comes first. Once
        // it exists, an error ends that state: exists with error and not connected gives connected
        // false and connecting false, so the caller stops showing progress.
        s.connecting = !s.connected && (!client.exists || !client.error);
        s.is_error = false;
        s.update_available = ci.update_available;
        break;
    case shared::c_code_not_signed_in:
        s.is_error = false;
        break;
    case shared::c_code_wrong_credentials:
        s.status_text = "wrong username and/or password";
        break;
    case shared::c_code_signed_out_by_server:
        s.status_text = "you were logged out, try login again";
        break;
    case shared::c_code_update_offer:
        s.status_text = ci.update_message;
        s.update_available = true;
        break;
    case 6:
    case shared::c_code_connection_error:
    case 11:
    case 12:
    case 13:
        s.status_text = ci.message;
        break;
    case shared::c_code_no_connection:
        s.status_text = "no network connection";
        break;
    case shared::c_code_server_error:
        s.status_text = "server error";
        break;
    default:
        s.status_text = "Server error. code: " + std::to_string(ci.code);
        break;
    }
    return s;
}
