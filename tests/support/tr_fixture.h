#pragma once
// The common ground of the transmitter tests that sign in and stream: a temporary HOME
// (settings file, "config.json" and log folder in it), a test CA, a loopback fake coordinator
// that answers "login" with a relay address, a fake relay that trusts the CA, and HTTP
// completions on a dispatcher the test pumps.
//
// The session-core tests and the processor tests derive their own fixtures from this one.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/http_request.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"

struct tr_fixture_t : ::testing::Test
{
    tr_temp_home_t home;
    std::optional<std::string> old_state_home;
    test_ca_t ca;
    std::string ca_file = write_pem_file(ca.cert_pem(), "ca");
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();
    std::shared_ptr<const config_t> old_config = g_config.get();

    void SetUp() override
    {
        if (const char* s = std::getenv("XDG_STATE_HOME"))
            old_state_home = s;
        setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = ca_file;
        http_client_t::set_process_client(std::make_shared<http_client_t>(options));
        write_config({});
        set_config(true);
        reply_login(0);
    }
    void TearDown() override
    {
        http_client_t::set_process_client(nullptr);
        g_config.set(old_config);
        old_state_home ? (void)setenv("XDG_STATE_HOME", old_state_home->c_str(), 1) : (void)unsetenv("XDG_STATE_HOME");
    }

    /// "config.json" of the temporary HOME, read by every new processor: the fake coordinator
    /// plus `extra`.
    void write_config(const nlohmann::json& extra)
    {
        nlohmann::json js = {{"host", "localhost"}, {"port", coordinator.port()}, {"use_https", true}};
        for (const auto& item : extra.items())
            js[item.key()] = item.value();
        const auto dir = home.path / ".config" / "com.kestrova.sonvia";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.json") << js.dump();
    }

    /// The process-wide configuration set directly (the session core alone reads no file).
    void set_config(bool always_keep_signed_in)
    {
        config_t cfg;
        cfg.host = "localhost";
        cfg.port = coordinator.port();
        cfg.use_https = true;
        cfg.always_keep_signed_in = always_keep_signed_in;
        g_config.set(cfg);
    }

    /// The coordinator's next "login" replies: signed in with the relay's address, or `code`.
    void reply_login(int code)
    {
        nlohmann::json reply = {{"code", code}};
        if (code == 0)
        {
            reply["access_token"] = "test-token";
            reply["token_expires_in"] = 3600;
            reply["connection_info"] = {{"proto", "wss"}, {"host", relay.host()}, {"ws_root", "connections/p2s/"}};
        }
        coordinator.reply_to("login", fake_http_reply_t::json(reply));
    }

    std::vector<fake_http_request_t> logins() const { return coordinator.requests_of("login"); }

    std::filesystem::path log_dir() const { return home.path / "state" / "com.kestrova.sonvia"; }

    /// Text messages of one type the relay received, in order.
    std::vector<nlohmann::json> relay_messages(const std::string& type) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& t : relay.texts())
        {
            const auto js = nlohmann::json::parse(t, nullptr, false);
            if (js.is_object() && js.value("message_type", "") == type)
                out.push_back(js);
        }
        return out;
    }

    /// Polls cond while running queued completions.
    bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return ::eventually(cond, timeout, dispatcher.get());
    }
};
