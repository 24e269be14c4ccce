#pragma once
// A transmitter session core without the plug-in wrapper, wired to a fake
// coordinator and a fake relay that trust a test CA, with the settings file in
// a temporary HOME.

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/http_request.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/core/base_tr_processor.h"

class test_processor_t : public base_tr_processor_t
{
public:
    explicit test_processor_t(const std::string& ca_file, int num_inputs = 2) : inputs(num_inputs)
    {
        client_options.ca_file = ca_file;
        client_options.reconnect_delay = std::chrono::milliseconds(100);
        client_options.close_grace = std::chrono::milliseconds(100);
        talkback_socket_path = "/nonexistent/sonvia-talkback-test";
        init_base();
    }
    int getTotalNumInputChannels() const override { return inputs; }
    double getSampleRate() const override { return rate; }
    uint64_t get_channel_mask() const override { return 0; }

    size_t parked() const { return del_clients.parked(); }
    bool dirty() const { return format_dirty.load(); }
    void set_dirty(bool d) { format_dirty.store(d); }
    void set_relogin_interval(std::chrono::milliseconds ms) { relogin_min_interval = ms; }

    int inputs = 2;
    double rate = 48000;
};

// Counts the events a window would receive.
class counting_listener_t : public processor_events_t
{
public:
    std::atomic<int> output_name{0}, status{0}, format_sent{0}, mute{0}, latency{0}, conn_clients{0}, approve{0},
        recorder{0}, restored{0}, creds{0}, password{0}, limit{0}, quality{0}, auth{0};

    void output_name_changed() override { ++output_name; }
    void connection_status_changed() override { ++status; }
    void audio_format_sent(const shared::audio_format&) override { ++format_sent; }
    void mute_state_changed() override { ++mute; }
    void latency_state_changed() override { ++latency; }
    void conn_clients_changed() override { ++conn_clients; }
    void approve_listeners_changed() override { ++approve; }
    void disable_remote_recorder_changed() override { ++recorder; }
    void state_restored() override { ++restored; }
    void credentials_changed(const shared::credentials_t&) override { ++creds; }
    void session_password_changed() override { ++password; }
    void clients_user_limit_changed() override { ++limit; }
    void quality_options_changed(const quality_options_set_t&, const quality_options_set_t&) override { ++quality; }
    void auth_message_received(const nlohmann::json&) override { ++auth; }
};

struct tr_core_fixture_t : ::testing::Test
{
    tr_temp_home_t home;
    test_ca_t ca;
    std::string ca_file = write_pem_file(ca.cert_pem(), "ca");
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue(), "/connections/p2s/", "test-token"}};
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();
    std::shared_ptr<const config_t> old_config = g_config.get();

    void SetUp() override
    {
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = ca_file;
        http_client_t::set_process_client(std::make_shared<http_client_t>(options));
        set_config(true);
        reply_login(0);
    }
    void TearDown() override
    {
        http_client_t::set_process_client(nullptr);
        g_config.set(old_config);
    }

    void set_config(bool always_keep_signed_in)
    {
        config_t cfg;
        cfg.host = "localhost";
        cfg.port = coordinator.port();
        cfg.use_https = true;
        cfg.always_keep_signed_in = always_keep_signed_in;
        g_config.set(cfg);
    }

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

    std::vector<fake_http_request_t> logins() const
    {
        std::vector<fake_http_request_t> out;
        for (const auto& r : coordinator.requests())
            if (r.message_type() == "login")
                out.push_back(r);
        return out;
    }

    // Signs in and pumps until the reply has been handled.
    con_info_t sign_in(test_processor_t& p, const std::string& user, const std::string& password,
                       bool use_stored = false, bool keep_signed_in = true)
    {
        con_info_t result;
        bool done = false;
        p.login(user, password, keep_signed_in, false, use_stored,
                [&](const con_info_t& ci)
                {
                    result = ci;
                    done = true;
                });
        EXPECT_TRUE(dispatcher->pump_until([&] { return done; }));
        return result;
    }

    // Texts of one message type the relay received, in order.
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

    // Polls cond while running queued completions (pump_until only looks after a task).
    bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            dispatcher->run_pending();
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool wait_connected(test_processor_t& p)
    {
        return relay.wait_until(
            [&](const fake_relay_t&)
            {
                const auto c = p.client();
                return c && c->connected.load() && !relay_messages("p2s_mute").empty();
            });
    }
};
