/*
 * Finds the relay that carries a session by asking the coordinator, and reduces whatever comes
 * back to one con_recv_t. discover_ws_async posts the find_agent body, and its completion handler
 * hands the error code and the reply to con_recv_from_reply. That function settles transport
 * errors and non-object bodies itself and leaves the rest to read_reply, whose exceptions it turns
 * into a server error. Nothing is kept between calls.
 */
#include "receiver/client/coord_recv.h"

#include <cstdio>
#include <exception>
#include <limits>

#include "common/logger.h"
#include "common/url_text.h"

using nlohmann::json;

namespace coord_recv_t
{

const char* client_name(client_e client)
{
    switch (client)
    {
    // The default shares this label, so a value outside the enum still gets a text and the
    // function cannot run off its end.
    case client_e::receiver:
    default:
        return "sonvia-receiver";
    }
}

json find_agent_request(client_e client, const std::string& session_id)
{
    return json{{"client", client_name(client)},
                {"client_version", c_client_version},
                {"message_type", "find_agent"},
                {"sess_id", session_id}};
}

namespace
{

con_recv_t server_error()
{
    // The relay fields keep their defaults, localhost:80 among them, so error has to be tested
    // before the address is used.
    con_recv_t con;
    con.error = true;
    con.error_text = "Server error";
    con.complete = true;
    return con;
}

// Reads a successful reply; throws on a key of the wrong type.
con_recv_t read_reply(const json& body)
{
    con_recv_t con;
    // Stays 500 when http_status is absent or not an integer (200.0 is a float and counts as
    // such), which leads to the last error branch below.
    int64_t status = 500;
    const auto status_it = body.find("http_status");
    if (status_it != body.end())
        status = status_it->is_number_integer() ? status_it->get<int64_t>() : 500;

    // Read before the status is judged, so a refusal such as 426 still carries its link and
    // message. A missing key takes the default given here, but one of the wrong type throws and
    // the whole reply becomes a server error.
    const auto update = body.find("update_info");
    if (update != body.end() && update->is_object())
    {
        con.update_available = update->value("update_available", false);
        con.update_link = update->value("update_link", std::string());
        con.update_message = update->value("update_message", std::string());
        con.update_mandatory = update->value("update_mandatory", false);
    }
    if (status == 426)
        con.update_mandatory = true;

    if (status >= 200 && status <= 299)
    {
        con.proto = body.value("proto", con.proto);
        con.host = body.value("host", con.host);
        con.ws_root = body.value("ws_root", con.ws_root);
        con.tracker = body.value("tracker", con.tracker);
        // These go into the relay's URL and a request header: a value that could add a line
        // or name another server or path fails the discovery, and is never stored or logged.
        const char* unfit = shared::unfit_relay_address(con.proto, con.host, con.ws_root);
        if (unfit == nullptr && shared::has_control_chars(con.tracker))
            unfit = "tracker";
        if (unfit != nullptr)
        {
            lgr_err(lgr_area_websocket, "coord_recv_t::discover_ws - \"%s\" is not fit for a relay request, refused\n",
                    unfit);
            return server_error();
        }
        const auto port = body.find("tb_h3_port");
        if (port != body.end() && port->is_number_integer())
        {
            // The range test only protects the narrowing to 32 bits: a port outside it leaves the
            // default 7239 and does not fail the discovery.
            const int64_t value = port->get<int64_t>();
            if (value >= 0 && value <= std::numeric_limits<int32_t>::max())
                con.tb_h3_port = static_cast<int32_t>(value);
        }
    }
    else
    {
        con.error = true;
        if (status == 426)
        {
            con.error_text = con.update_message.empty() ? "plug-in update required" : con.update_message;
        }
        else if (status == 404)
        {
            // error is set as well, so only waiting tells an absent transmitter from a real
            // failure.
            con.waiting = true;
            con.error_text = "Waiting for Transmitter";
        }
        else
        {
            con.error_text = "server error, http_status: " + std::to_string(status);
        }
    }
    con.complete = true;
    return con;
}

} // namespace

con_recv_t con_recv_from_reply(request_error_e error, const json& body)
{
    if (error == req_err_no_connection)
    {
        con_recv_t con;
        con.error = true;
        con.error_text = "No internet connection";
        con.complete = true;
        return con;
    }
    if (error != req_err_none)
    {
        if (error != req_err_server)
            std::fprintf(stderr, "coord_recv_t::discover_ws - unknown return code: %d\n", static_cast<int>(error));
        return server_error();
    }
    if (!body.is_object())
        return server_error();
    // Without this catch a mistyped key would throw out of the HTTP completion handler and the
    // callback would not run.
    try
    {
        return read_reply(body);
    }
    catch (const std::exception&)
    {
        return server_error();
    }
}

void discover_ws_async(const auth_config_it& config, client_e client, const std::string& session_id,
                       const std::string& link_prefix, callback_t callback)
{
    // The URL and body are built before returning, so the handler captures nothing but the
    // callback and config need not outlive this call.
    const std::string url = link_prefix + config.auc_coordinator_endpoint();
    make_post_request_async(url, find_agent_request(client, session_id),
                            [callback = std::move(callback)](request_error_e error, const json& body)
                            { callback(con_recv_from_reply(error, body)); });
}

} // namespace coord_recv_t
