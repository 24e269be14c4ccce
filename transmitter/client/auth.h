#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "transmitter/client/account_replies.h"

// The transmitter's four requests to the coordinator service. Each returns at
// once; its callback runs once, on the HTTP completion thread (the message
// thread in plug-ins), with the parsed result. Nothing is kept between calls,
// so a callback must find its target again by its own means.
//
// POST requests go to config.auc_coordinator_login_url(), the server list to
// config.auc_coordinator_agents_url(); the configuration is read when the
// request starts.
class auth_t
{
public:
    using login_callback_t = std::function<void(const con_info_t&)>;
    using token_callback_t = std::function<void(const token_info_t&)>;
    using one_time_token_callback_t = std::function<void(const std::string&)>;
    using server_list_callback_t = std::function<void(const server_list_t&)>;

    // Product version sent with every sign-in.
    static constexpr int c_product_version = 648;

    // Sign-in ("login"). `telemetry` is the object of make_login_telemetry(); a
    // null value leaves the member out.
    static void login_async(const auth_config_it& config, const std::string& login, const std::string& password,
                            const std::string& agent_host_hint, const nlohmann::json& telemetry,
                            login_callback_t callback);

    // Token refresh ("crd_authorize_by_token" with "prolong": true).
    static void prolong_token_async(const auth_config_it& config, const std::string& access_token,
                                    token_callback_t callback);

    // One-time token ("crd_gen_one_time_token") for an account web link.
    static void gen_one_time_token_async(const auth_config_it& config, const std::string& access_token,
                                         one_time_token_callback_t callback);

    // The relay server list (GET), with the configured additional server
    // appended.
    static void get_server_list_async(const auth_config_it& config, server_list_callback_t callback);

    // The request bodies, as sent.
    static nlohmann::json login_body(const auth_config_it& config, const std::string& login,
                                     const std::string& password, const std::string& agent_host_hint,
                                     const nlohmann::json& telemetry);
    static nlohmann::json prolong_token_body(const std::string& access_token);
    static nlohmann::json one_time_token_body(const std::string& access_token);
};
