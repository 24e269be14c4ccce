#pragma once

#include <cstdint>
#include "common/wire_constants.h"
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_request.h"

// The coordinator's answers to the transmitter's account requests, and the
// parsing of its replies. Parsing is a pure function of the transport result,
// the reply JSON and (for expiry times) the current time; it never throws: a
// reply whose members have the wrong JSON types is logged and gives the
// failure record described at each function.

// Result of a sign-in; also the session core's record of its connection state.
struct con_info_t
{
    std::string proto = "ws";
    std::string host = "localhost:80";
    std::string ws_root = "connections/p2s/";
    std::string access_token;
    int64_t token_expires_at = 0;       // the server's expiry time, seconds since 1970
    int64_t local_token_expires_at = 0; // local clock + "token_expires_in" - 1
    // 0 signed in, 1 signed out, 2 wrong user name or password, 4 authorisation
    // withdrawn, 5 update required or offered, 6, 9, 11-13 error texts,
    // 768 no connection, 769 server error (or no "code"), 770 other failure.
    int32_t code = shared::c_code_not_signed_in;
    std::string message;
    bool update_available = false;
    std::string update_link;
    std::string update_message;
    int32_t max_browser_connections_per_session = 10;
};

// Result of a token refresh.
struct token_info_t
{
    std::string access_token;
    int64_t token_expires_at = 0;
    int64_t local_token_expires_at = 0; // local clock + "token_expires_in"
    int32_t code = shared::c_code_signed_out_by_server;
};

// One relay server of the server list.
struct server_info_t
{
    float distance_meters = 0.f;
    std::string external_ip;
    std::string location;
};

using server_list_t = std::vector<std::shared_ptr<server_info_t>>;

// Sign-in reply. An empty reply (null, [] or {}) gives 768, 769 or 770 by
// transport result; a reply with members of the wrong type gives a default
// record with code 769. `now_s` is the local clock in seconds since 1970.
con_info_t parse_login_reply(request_error_e re, const nlohmann::json& reply, int64_t now_s);

// Token-refresh reply. Empty reply: 768, 769 or 770 by transport result; wrong
// member types: a default record with code 769.
token_info_t parse_prolong_token_reply(request_error_e re, const nlohmann::json& reply, int64_t now_s);

// One-time-token reply: its "onetime" text; "" for an empty reply or one of
// the wrong shape.
std::string parse_one_time_token_reply(const nlohmann::json& reply);

// Server-list reply: one entry per array element; a reply that is not a
// non-empty array, or whose elements have the wrong types, gives no entries.
// A non-empty `additional_server` is appended in every case (distance 0, its
// text as address and location).
server_list_t parse_server_list_reply(request_error_e re, const nlohmann::json& reply,
                                      const std::string& additional_server);
