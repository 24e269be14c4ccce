/*
 * Connects a real client to local servers inside one process. SetUp() installs a process-wide HTTP
 * client whose replies wait in the dispatcher; a test then sets the coordinator's reply, calls
 * make_client() and drives everything with pump_until(), which runs the waiting replies between
 * checks of a condition. The client reports to fake_owner_t, which stores what it is told for the
 * test to compare. The JSON helpers build the discovery reply and the relay messages that match
 * the session made here.
 */
#pragma once
// The receiver client tests' fixture: a loopback fake coordinator that answers discovery, a
// fake relay with a certificate from a test CA the client trusts, a recording owner, short
// reconnect and ping intervals, and discovery replies run on a pumped dispatcher as the
// message thread would run them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <websocketpp/common/network.hpp>

#include "common/http_request.h"
#include "receiver/client/ws_client_recv.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"

namespace rc_client_test
{
using namespace std::chrono_literals;
using nlohmann::json;

// The login and agents URLs name a loopback port, so a request that used them instead of the
// session's link_prefix would stay on this machine.
class test_config_t : public auth_config_it
{
public:
    std::string auc_coordinator_login_url() const override { return "http://127.0.0.1:1/coord/login/"; }
    std::string auc_coordinator_agents_url() const override { return "http://127.0.0.1:1/coord/agents/"; }
    // The hostile test expects this very text in the QV-Machine-Id header the relay receives, so
    // change both together.
    std::string auc_machine_id() const override { return "0123456789ab"; }
    std::string auc_additional_server() const override { return {}; }
    std::string auc_coordinator_endpoint() const override { return "/coord/login/"; }
};

// Records what the client tells its owner.
class fake_owner_t : public ws_client_events_recv_t
{
public:
    // Guards the plain counters and lists up to midi_streams. Callbacks write them while the test
    // thread reads, so a test must hold the lock for direct access. It is mutable so that the
    // const status() can take it.
    mutable std::mutex mx;
    int status_changes = 0;
    int password_requests = 0;
    std::vector<std::string> streams;
    std::vector<std::vector<std::string>> output_lists;
    std::vector<double> latencies;
    std::vector<std::string> errors;
    std::vector<std::vector<uint8_t>> midi;
    std::vector<long double> midi_times;
    std::vector<json> auth_messages;
    std::vector<std::string> midi_streams;

    int status() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return status_changes;
    }

    void connection_status_changed(uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mx);
        ++status_changes;
    }
    void push_error(uint32_t, const std::string&) override {}
    void send_new_streams(uint32_t, const std::vector<std::shared_ptr<shared::output_t>>& outputs) override
    {
        // Only the ids are kept, so the record does not prolong the life of the output objects.
        // They are collected before locking to hold the mutex briefly.
        std::vector<std::string> ids;
        for (const auto& output : outputs)
            ids.push_back(output->id);
        std::lock_guard<std::mutex> lock(mx);
        output_lists.push_back(ids);
    }
    void mute_has_changed(uint32_t, bool) override {}
    void stream_has_changed(uint32_t, const std::string& id, const rc_channel_names_t&) override
    {
        std::lock_guard<std::mutex> lock(mx);
        streams.push_back(id);
    }
    void midi_stream_has_changed(uint32_t, const std::string& id) override
    {
        std::lock_guard<std::mutex> lock(mx);
        midi_streams.push_back(id);
    }
    void request_password(uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mx);
        ++password_requests;
    }
    void latency_has_changed(uint32_t, double seconds) override
    {
        std::lock_guard<std::mutex> lock(mx);
        latencies.push_back(seconds);
    }
    void set_transmission_time(uint32_t, double, const std::optional<shared::timecode_frame_rate_t>&) override {}
    void received_auth_message(uint32_t, json m) override
    {
        std::lock_guard<std::mutex> lock(mx);
        auth_messages.push_back(std::move(m));
    }
    void disable_remote_recorder(uint32_t, bool) override {}
    void channel_names_changed(uint32_t, const rc_channel_names_t&) override {}
    void received_midi_data(uint32_t, const shared::midi_bytes_timed_t& m, const clock_rst_t&, long double) override
    {
        std::lock_guard<std::mutex> lock(mx);
        // Bytes and time are added under one lock, so equal positions in midi and midi_times
        // belong to the same event.
        midi.push_back(m.bytes);
        midi_times.push_back(m.time);
    }
    void video_packet_arrived(uint32_t) override {}
    /// Binary messages the client has taken (decoded, when it has a decoder).
    std::atomic<size_t> binary_messages{0};
    // Each call counts as one message, however many samples it reports.
    void samples_arrived(uint32_t, size_t) override { ++binary_messages; }
    /// Time code positions reported with the blocks (audio thread).
    std::vector<double> mtc_positions;
    void set_mtc_time_for_next_audio_buffer(uint32_t, double position, double) override
    {
        // Written without mx, so a test should read the list only when the audio thread is not
        // adding to it.
        mtc_positions.push_back(position);
    }
    /// Clock resets reported (and each one's offset), and how many of the next ones to refuse
    /// (as a busy time code does).
    std::atomic<int> mtc_resets{0}, refuse_mtc_resets{0};
    std::vector<double> mtc_reset_offsets; ///< audio thread
    bool schedule_mtc_event(uint32_t, bool, bool, double, double, double offset) override
    {
        // The call is counted and its offset kept before the decision, so refused attempts show up
        // too. With refuse_mtc_resets at 2, the first two calls return false and the third returns
        // true, leaving mtc_resets at 3.
        ++mtc_resets;
        mtc_reset_offsets.push_back(offset);
        if (refuse_mtc_resets.load() <= 0)
            return true;
        --refuse_mtc_resets;
        return false;
    }
    void display_s2b_error_message(uint32_t, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mx);
        errors.push_back(text);
    }
};

inline const test_ca_t& trusted_ca()
{
    // One CA serves the whole process. The relay's certificates and the file the client trusts
    // must come from the same instance, or the TLS handshake would fail.
    static const test_ca_t ca;
    return ca;
}

inline const std::string& trusted_ca_file()
{
    // Written once, on first use; later clients share the same file.
    static const std::string file = write_pem_file(trusted_ca().cert_pem(), "rc-client-ca");
    return file;
}

// ws_root is left out as well, so the client requests the default path connections/b2s/.
inline json agent_reply(const fake_relay_t& relay, const std::string& tracker = "trk-1")
{
    // No "proto": a relay is reached over TLS all the same.
    return {{"http_status", 200}, {"host", relay.host()}, {"tracker", tracker}};
}

class ws_client_recv_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // websocketpp finds the byte order on its first 64-bit swap through an unguarded
        // static; with the relay and the client in one process, settle it before both start.
        websocketpp::lib::net::_htonll(1);
        http_client_t::options_t http_options;
        // This shared dispatcher is the link to pump_until(): replies queued on it run on the test
        // thread when run_pending() is called.
        http_options.dispatcher = dispatcher;
        http_client_t::set_process_client(std::make_shared<http_client_t>(http_options));
        coordinator = std::make_unique<fake_coordinator_t>();
    }

    void TearDown() override
    {
        // The client goes first, while the coordinator and the HTTP client it may still be using
        // exist.
        client.reset();
        http_client_t::set_process_client(nullptr);
    }

    // By default the certificate comes from the CA that client_options() trusts; a test can pass
    // another one to see how the client reacts.
    fake_relay_t::options_t relay_options(test_cert_t cert = trusted_ca().issue())
    {
        fake_relay_t::options_t options;
        options.certificate = std::move(cert);
        return options;
    }

    ws_client_recv_t::options_t client_options(double host_rate = 48000)
    {
        ws_client_recv_t::options_t options;
        options.host_rate = host_rate;
        options.ca_file = trusted_ca_file();
        // Well below the 10 s that pump_until() allows by default, so a test can see several
        // reconnects before it times out.
        options.reconnect_delay = 300ms;
        options.ping_interval = 200ms;
        return options;
    }

    // Call this after the coordinator has its reply, since discovery starts here. Audio and MIDI
    // use the same output id.
    void make_client(ws_client_recv_t::options_t options, const std::string& output = "O1")
    {
        ws_client_recv_t::session_t session;
        session.link_prefix = coordinator->base_url();
        session.session_id = "S1";
        session.output_id = output;
        session.midi_output_id = output;
        // The client gets a plain pointer to owner, so owner has to outlive it.
        client = std::make_shared<ws_client_recv_t>(7, config, &owner, session, options);
        client->start_connection();
        client->start_network_thread();
    }

    // Runs the discovery replies as the message thread would, until done() holds.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            dispatcher->run_pending();
            // Checked after the waiting replies have run and before the deadline, so done() is
            // called at least once even with a zero timeout. No lock is held here: a condition
            // that reads the owner's lists must take mx itself.
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Requires every bit of rc_state_connected; a test for nonzero would pass with just one of
    // them set. Before make_client() the answer is false.
    bool connected() const { return client && (client->state_bits.load() & rc_state_connected) == rc_state_connected; }

    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();
    std::unique_ptr<fake_coordinator_t> coordinator;
    test_config_t config;
    fake_owner_t owner;
    // Declared last, hence destroyed first, ahead of the owner and config it was given.
    std::shared_ptr<ws_client_recv_t> client;
};

// The bitrate follows from the arguments: 2 channels at 48000 give 48000 * 16 * 2 = 1536000. The
// output id is the one make_client() asks for by default.
inline json pcm_format(int channels, double rate, double latency)
{
    return {{"message_type", "p2s_audio_format"},
            {"sample_rate", rate},
            {"bit_depth", 16},
            {"is_float", false},
            {"num_channels", channels},
            {"codec", "raw"},
            {"bitrate", rate * 16 * channels},
            {"latency_sec", latency},
            {"output_id", "O1"}};
}

// Lists the single output O1, the default of make_client(), with two channels.
inline json outputs_message()
{
    return {{"message_type", "s2a_outputs"},
            {"outputs", {{{"id", "O1"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x1"}}}}};
}

} // namespace rc_client_test
