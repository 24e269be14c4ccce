#pragma once
// The client tests' fixture: a loopback fake relay with a certificate from a test CA the
// client trusts, a recording owner pointed at it, and short reconnect delays.

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_relay.h"
#include "tests/support/test_ca.h"
#include "tests/transmitter/client/fake_ws_owner.h"
#include "transmitter/client/ws_client.h"

class ws_client_test_config_t : public auth_config_it
{
public:
    std::string login_url = "http://127.0.0.1:1/coord/login/";
    std::string auc_coordinator_login_url() const override { return login_url; }
    std::string auc_coordinator_agents_url() const override { return "http://127.0.0.1:1/coord/agents/"; }
    std::string auc_machine_id() const override { return "0123456789ab"; }
    std::string auc_additional_server() const override { return {}; }
    std::string auc_coordinator_endpoint() const override { return "/coord/login/"; }
};

inline const test_ca_t& trusted_ca()
{
    static const test_ca_t ca;
    return ca;
}

inline const std::string& trusted_ca_file()
{
    static const std::string file = write_pem_file(trusted_ca().cert_pem(), "ws-client-ca");
    return file;
}

// The "message_type" of every text frame the relay received on `connection`, in order.
inline std::vector<std::string> types_of(const std::vector<fake_relay_frame_t>& frames, int connection)
{
    std::vector<std::string> types;
    for (const auto& frame : frames)
        if (frame.connection == connection && !frame.binary)
            types.push_back(nlohmann::json::parse(frame.payload).value("message_type", std::string()));
    return types;
}

class ws_client_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue()});
        point_owner_at(relay->host());
        options.reconnect_delay = std::chrono::milliseconds(100);
        options.ca_file = trusted_ca_file();
    }

    void point_owner_at(const std::string& host) { point_at(owner, host); }

    static void point_at(fake_ws_owner_t& target, const std::string& host)
    {
        target.locked(
            [&]
            {
                target.con.proto = "wss";
                target.con.host = host;
                target.con.ws_root = "connections/p2s/";
                target.con.access_token = "test-token";
                target.con.code = 0;
                target.con.local_token_expires_at = std::time(nullptr) + 3600;
                return 0;
            });
    }

    // Made and started the way the session core does it.
    std::shared_ptr<ws_client_t> start_client() { return start_client(owner); }
    std::shared_ptr<ws_client_t> start_client(fake_ws_owner_t& client_owner)
    {
        auto client = std::make_shared<ws_client_t>(config, &client_owner, options);
        client->start_connection();
        client->start_transmission_thread();
        return client;
    }

    // Open on both ends: the relay's side may open a moment after the client's.
    bool wait_connected(const std::shared_ptr<ws_client_t>& client)
    {
        return owner.wait_for([&] { return client->connected.load(); }) &&
               relay->wait_until([](const fake_relay_t& r) { return r.open_connections() == 1; });
    }

    ws_client_test_config_t config;
    fake_ws_owner_t owner;
    ws_client_options_t options;
    std::unique_ptr<fake_relay_t> relay;
};
