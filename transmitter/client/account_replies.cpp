/*
 * Turns the coordinator's JSON replies into plain records for sign-in, token refresh, the one-time
 * token and the server list. Each parser settles an empty reply first, then reads members inside a
 * try block with defaults for absent ones, so a JSON type error ends as a log line and a failure
 * value. The helpers do not catch: they rely on being called inside that block. The current time
 * comes in as now_s, and no state is kept between calls.
 */
#include "transmitter/client/account_replies.h"

#include "common/logger.h"

#include <algorithm>
#include <cmath>

namespace
{

using json = nlohmann::json;

// Times in seconds from the coordinator are clamped to about +-35,000 years:
// the local expiry adds one to the clock here and the client subtracts the
// clock from it later, and neither may overflow (a huge or out-of-range value
// would otherwise wrap into an expiry in the past and a refresh at every ping).
constexpr int64_t c_max_seconds = int64_t(1) << 40;

// reply[key] as bounded seconds; `fallback` when absent. A value that is not a
// number raises the JSON type error as value() would.
int64_t bounded_seconds(const json& reply, const char* key, int64_t fallback)
{
    // Each kind of JSON number is clamped in its own type before it becomes int64_t, because
    // narrowing first could already wrap or be undefined.
    const auto it = reply.find(key);
    if (it == reply.end())
        return fallback;
    if (it->is_number_float())
    {
        const double d = it->get<double>();
        // std::clamp lets NaN through, and casting NaN to an integer is undefined. An ordinary
        // huge value such as 1e300 is clamped to 2^40, which is 1099511627776.
        if (std::isnan(d))
            return 0;
        return static_cast<int64_t>(std::clamp(d, -double(c_max_seconds), double(c_max_seconds)));
    }
    // Compared as unsigned: 18446744073709551615 read as int64_t would turn into -1, but here it
    // gives 2^40.
    if (it->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(c_max_seconds)));
    // Signed integers arrive here, and so do non-numbers, for which get() throws.
    return std::clamp(it->get<int64_t>(), -c_max_seconds, c_max_seconds);
}

int32_t empty_reply_code(request_error_e re)
{
    if (re == req_err_no_connection)
        return shared::c_code_no_connection;
    if (re == req_err_server)
        return shared::c_code_server_error;
    // Reached for every other transport result, so a request that went through but brought an
    // empty body also counts as a failure.
    return shared::c_code_other_failure;
}

void read_update_offer(const json& reply, con_info_t& info)
{
    // An absent "update_info" becomes an empty object, which sets the three fields to false and
    // empty text. A present value that is not an object, null included, makes the next value()
    // call throw into the caller's catch.
    const json update_info = reply.value("update_info", json::object());
    info.update_available = update_info.value("update_available", false);
    info.update_link = update_info.value("update_link", std::string());
    info.update_message = update_info.value("update_message", std::string());
}

} // namespace

con_info_t parse_login_reply(request_error_e re, const json& reply, int64_t now_s)
{
    con_info_t info;
    if (reply.empty())
    {
        info.code = empty_reply_code(re);
        return info;
    }
    try
    {
        // value() throws when the reply is not an object, so a non-empty array or a bare string
        // also ends in the catch below.
        info.code = reply.value("code", shared::c_code_server_error);
        if (info.code == shared::c_code_update_offer)
            read_update_offer(reply, info);
        if (info.code == shared::c_code_signed_in)
        {
            info.access_token = reply.value("access_token", std::string());
            info.token_expires_at = bounded_seconds(reply, "token_expires_at", info.token_expires_at);
            // With now_s 1000 and "token_expires_in" 3600 this gives 4599. Without the member it
            // gives 999, a time already past, so the token counts as expired at once.
            info.local_token_expires_at = now_s + bounded_seconds(reply, "token_expires_in", 0) - 1;

            const json connection = reply.value("connection_info", json::object());
            // Members the coordinator leaves out keep the defaults of con_info_t, as does the
            // whole group when "connection_info" is absent.
            info.host = connection.value("host", info.host);
            info.proto = connection.value("proto", info.proto);
            info.ws_root = connection.value("ws_root", info.ws_root);
            if (connection.contains("max_browser_connections_per_session"))
                info.max_browser_connections_per_session =
                    connection.at("max_browser_connections_per_session").get<int32_t>();
            // A successful sign-in can carry an update offer too; the code then stays
            // c_code_signed_in and only update_available tells of it.
            read_update_offer(reply, info);
        }
        if (reply.contains("message"))
            info.message = reply.at("message").get<std::string>();
        return info;
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_curl, "auth_t::login_async - the reply has a value of the wrong type: %s\n", e.what());
        // A fresh record, because info may already hold an access token or host read before the
        // bad member was met.
        con_info_t failed;
        failed.code = shared::c_code_server_error;
        return failed;
    }
}

token_info_t parse_prolong_token_reply(request_error_e re, const json& reply, int64_t now_s)
{
    token_info_t info;
    if (reply.empty())
    {
        info.code = empty_reply_code(re);
        if (re == req_err_no_connection)
            lgr_err(lgr_area_websocket, "auth_t::prolong_token - client_no_connection\n");
        else if (re == req_err_server)
            lgr_err(lgr_area_websocket, "auth_t::prolong_token - client_server_error\n");
        return info;
    }
    try
    {
        info.access_token = reply.value("access_token", std::string());
        // 64-bit: expiry times are seconds since 1970 and must not wrap in 2038.
        info.token_expires_at = bounded_seconds(reply, "token_expires_at", 0);
        // No second is taken off here, unlike at sign-in: 1000 and 3600 give 4600.
        info.local_token_expires_at = now_s + bounded_seconds(reply, "token_expires_in", 0);
        // A reply without "code" gets 4 here, whereas parse_login_reply() falls back to
        // c_code_server_error.
        info.code = reply.value("code", int32_t(4));
        lgr_dbg(lgr_area_websocket, "auth_t::prolong_token - token expires at %lld, local token expires at %lld\n",
                (long long)info.token_expires_at, (long long)info.local_token_expires_at);
        return info;
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_websocket, "auth_t::prolong_token - the reply has a value of the wrong type: %s\n", e.what());
        token_info_t failed;
        failed.code = shared::c_code_server_error;
        return failed;
    }
}

std::string parse_one_time_token_reply(const json& reply)
{
    if (reply.empty())
        return {};
    try
    {
        return reply.value("onetime", std::string());
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_curl, "auth_t::gen_one_time_token_async - the reply has a value of the wrong type: %s\n",
                e.what());
        return {};
    }
}

server_list_t parse_server_list_reply(request_error_e re, const json& reply, const std::string& additional_server)
{
    server_list_t list;
    // An object or scalar reply is handled like an empty one; it is logged only when the transport
    // result is one of the two below.
    if (!reply.is_array() || reply.empty())
    {
        if (re == req_err_no_connection)
            lgr_err(lgr_area_curl,
                    "auth_t::get_server_list_async - cannot get server list, re == req_err_no_connection");
        else if (re == req_err_server)
            lgr_err(lgr_area_curl, "auth_t::get_server_list_async - cannot get server list, re == req_err_server");
    }
    else
    {
        try
        {
            for (const auto& element : reply)
            {
                auto server = std::make_shared<server_info_t>();
                server->distance_meters = element.value("distance_meters", 0.f);
                server->external_ip = element.value("external_ip", std::string());
                server->location = element.value("location", std::string());
                list.push_back(std::move(server));
            }
        }
        catch (const std::exception& e)
        {
            lgr_err(lgr_area_curl, "auth_t::get_server_list_async - the reply has a value of the wrong type: %s\n",
                    e.what());
            // One bad element discards the whole list: if the third of three is malformed, the two
            // already added go as well.
            list.clear();
        }
    }
    // Runs after success and failure alike, so the caller's own server is listed last even when
    // the coordinator gave none.
    if (!additional_server.empty())
    {
        auto server = std::make_shared<server_info_t>();
        server->external_ip = additional_server;
        server->location = additional_server;
        list.push_back(std::move(server));
    }
    return list;
}
