/*
 * Drives the session core straight from a test, with no host or window around it. A test builds a
 * processor, hands it to sign_in(), which pumps the dispatcher until the login callback has run,
 * and then to wait_connected(), which waits for the client and the relay to agree that the
 * connection is up. Events can be tallied meanwhile by the listener, whose counters are atomic so
 * that one thread may count while another reads.
 */
#pragma once
// A transmitter session core without the plug-in wrapper, on the common transmitter
// fixture (fake coordinator and relay, temporary HOME).

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/tr_fixture.h"
#include "transmitter/core/base_tr_processor.h"

class test_processor_t : public base_tr_processor_t
{
public:
    // The certificate file, the short 100 ms delays and the talkback path are all in place before
    // init_base() runs, so a new setting belongs above that call.
    explicit test_processor_t(const std::string& ca_file, int num_inputs = 2) : inputs(num_inputs)
    {
        client_options.ca_file = ca_file;
        client_options.reconnect_delay = std::chrono::milliseconds(100);
        client_options.close_grace = std::chrono::milliseconds(100);
        talkback_socket_path = "/nonexistent/sonvia-talkback-test";
        init_base();
    }
    // As the plug-in does: the client's network thread calls this object through its virtual
    // table, which the destructors rewrite, so the client goes first.
    ~test_processor_t() override { delete_ws(false); }
    int getTotalNumInputChannels() const override { return inputs; }
    double getSampleRate() const override { return rate; }
    uint64_t get_channel_mask() const override { return 0; }

    size_t parked() const { return del_clients.parked(); }
    bool dirty() const { return format_dirty.load(); }
    void set_dirty(bool d) { format_dirty.store(d); }
    void set_relogin_interval(std::chrono::milliseconds ms) { relogin_min_interval = ms; }

    // The constructor's num_inputs replaces this default; rate keeps 48000 until a test assigns
    // it.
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

struct tr_core_fixture_t : tr_fixture_t
{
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
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function and this
        // one returns a value. If the wait runs out, the caller gets a default-made result along
        // with the failure.
        EXPECT_TRUE(dispatcher->pump_until([&] { return done; }));
        return result;
    }

    bool wait_connected(test_processor_t& p)
    {
        return relay.wait_until(
            [&](const fake_relay_t&)
            {
                // Held in a local so that the null test and the connected test look at the same
                // client.
                const auto c = p.client();
                // The client's own flag is not enough: the relay must also have recorded a mute
                // message, so a caller can go on to check what the relay received.
                return c && c->connected.load() && !relay_messages("p2s_mute").empty();
            });
    }
};
