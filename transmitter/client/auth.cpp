/*
 * Builds the JSON bodies for the coordinator, hands each request to the HTTP helpers and turns the
 * reply into a typed result before the caller sees it. An async method reads the URL and builds
 * its body at the call, moves the callback into a completion lambda, and parses the reply there.
 * The three POST requests share one URL and differ in their "message_type", body and parser; the
 * server list is a plain GET. No state is shared between calls, so requests may overlap in any
 * order.
 */
#include "transmitter/client/auth.h"

#include <chrono>

namespace
{

// Wall-clock time, which can jump when the system clock is set. The reply parsers get it as an
// argument.
int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

nlohmann::json auth_t::login_body(const auth_config_it& config, const std::string& login, const std::string& password,
                                  const std::string& agent_host_hint, const nlohmann::json& telemetry)
{
    nlohmann::json body = {
        {"message_type", "login"},
        {"agent_host_hint", agent_host_hint},
        {"login", login},
        {"password", password},
        {"product", "sonvia"},
        {"product_version", c_product_version},
        {"machine_id", config.auc_machine_id()},
    };
    // Only a null value is left out: an empty object is not null and would still be sent.
    if (!telemetry.is_null())
        body["telemetry"] = telemetry;
    return body;
}

nlohmann::json auth_t::prolong_token_body(const std::string& access_token)
{
    return {{"message_type", "crd_authorize_by_token"}, {"access_token", access_token}, {"prolong", true}};
}

nlohmann::json auth_t::one_time_token_body(const std::string& access_token)
{
    return {{"message_type", "crd_gen_one_time_token"}, {"access_token", access_token}};
}

void auth_t::login_async(const auth_config_it& config, const std::string& login, const std::string& password,
                         const std::string& agent_host_hint, const nlohmann::json& telemetry, login_callback_t callback)
{
    make_post_request_async(config.auc_coordinator_login_url(),
                            login_body(config, login, password, agent_host_hint, telemetry),
                            [callback = std::move(callback)](request_error_e re, const nlohmann::json& reply)
                            {
                                // The clock is read when the reply is handled, not when the
                                // request starts, so a slow answer does not leave the parser with
                                // an old time.
                                const con_info_t info = parse_login_reply(re, reply, now_seconds());
                                // Calling an empty std::function throws, so a caller may pass none
                                // and the reply is just parsed and dropped.
                                if (callback)
                                    callback(info);
                            });
}

void auth_t::prolong_token_async(const auth_config_it& config, const std::string& access_token,
                                 token_callback_t callback)
{
    make_post_request_async(config.auc_coordinator_login_url(), prolong_token_body(access_token),
                            [callback = std::move(callback)](request_error_e re, const nlohmann::json& reply)
                            {
                                const token_info_t info = parse_prolong_token_reply(re, reply, now_seconds());
                                if (callback)
                                    callback(info);
                            });
}

void auth_t::gen_one_time_token_async(const auth_config_it& config, const std::string& access_token,
                                      one_time_token_callback_t callback)
{
    make_post_request_async(config.auc_coordinator_login_url(), one_time_token_body(access_token),
                            [callback = std::move(callback)](request_error_e, const nlohmann::json& reply)
                            {
                                // The request error is not passed on here, unlike in the other
                                // requests: the token comes from the reply alone.
                                const std::string token = parse_one_time_token_reply(reply);
                                if (callback)
                                    callback(token);
                            });
}

void auth_t::get_server_list_async(const auth_config_it& config, server_list_callback_t callback)
{
    // The additional server is read now and stored in the lambda, so the completion does not touch
    // `config`, which may be gone by then.
    make_get_request_async(config.auc_coordinator_agents_url(),
                           [callback = std::move(callback), additional = config.auc_additional_server()](
                               request_error_e re, const nlohmann::json& reply)
                           {
                               const server_list_t list = parse_server_list_reply(re, reply, additional);
                               if (callback)
                                   callback(list);
                           });
}
