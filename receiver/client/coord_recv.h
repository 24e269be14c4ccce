#pragma once
// Coordinator discovery: before it connects, the receiver's session client
// asks the coordinator named by the session link which relay carries the
// session ("find_agent"), and whether a plug-in update is needed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/http_request.h"

/// The coordinator's answer for one session.
struct con_recv_t
{
    std::string proto = "ws";                 ///< URL scheme of the relay
    std::string host = "localhost:80";        ///< relay host, with port when the relay gives one
    std::string ws_root = "connections/b2s/"; ///< path prefix of the relay's receiver endpoints
    std::string tracker;                      ///< opaque login tracker, sent back to the relay
    int32_t tb_h3_port = 7239;                ///< port of the relay's talkback service (carried only)
    std::string update_link;
    std::string update_message;
    bool update_available = false;
    bool update_mandatory = false;
    bool waiting = false;   ///< the session has no transmitter yet (status 404)
    bool error = false;     ///< discovery failed; error_text says why
    std::string error_text; ///< for the user
    bool complete = false;  ///< made from a reply; a record without it is never used to connect
};

class ws_client_recv_t;

/// Links a pending discovery reply to its client. The client keeps the only
/// strong reference to the current guard; each reply holds a weak one to the
/// guard of its own request, so a reply to a superseded request, or one that
/// arrives after the client is gone, finds nothing to call.
struct discovery_guard_t
{
    std::mutex mutex;
    ws_client_recv_t* client = nullptr; ///< guarded by mutex; null once the client is being destroyed
};

namespace coord_recv_t
{
/// The kind of client that asks; its "client" text.
enum class client_e
{
    receiver, ///< "sonvia-receiver"
};

constexpr int c_client_version = 648;

const char* client_name(client_e client);

/// The "find_agent" request body.
nlohmann::json find_agent_request(client_e client, const std::string& session_id);

/// Turns what the request delivered into a record (complete is always set).
/// A body that is not a JSON object counts as a server error, and so does a
/// successful reply whose "proto", "host", "ws_root" or "tracker" could change
/// the relay request (common/url_text.h): such a record keeps the defaults.
con_recv_t con_recv_from_reply(request_error_e error, const nlohmann::json& body);

using callback_t = std::function<void(const con_recv_t&)>;

/// POSTs "find_agent" to link_prefix + the coordinator endpoint ("/coord/login/")
/// and calls `callback` once with the record, on the HTTP completion thread
/// (the message thread in the plug-in). Returns at once.
void discover_ws_async(const auth_config_it& config, client_e client, const std::string& session_id,
                       const std::string& link_prefix, callback_t callback);
} // namespace coord_recv_t
