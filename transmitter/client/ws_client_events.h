#pragma once

// The transmitter client's view of its owner.
//
// `ws_client_t` never knows the session core's type: everything it needs to build a
// connection, and everything the relay tells it, goes through these two interfaces.
// The client calls them from several threads (noted per operation); the owner guards
// its own state and must not call back into the client in a way that blocks it.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/shared_data.h"
#include "transmitter/client/account_replies.h"

// Events the owner also passes on to its windows.
class ws_client_events
{
public:
    virtual ~ws_client_events() = default;

    // The owner's own event (the client never calls it).
    virtual void output_name_changed() = 0;
    // After every opening, failure and close, and when the relay refuses the token.
    // Network thread.
    virtual void connection_status_changed() = 0;
    // A stream format was announced (the encoder's copy of it). Called on the thread
    // that committed the format, or on the network thread for a pending format.
    virtual void audio_format_sent(const shared::audio_format& format) = 0;
};

// What the client asks of its owner and what it hands to it.
class ws_client_commands : public ws_client_events
{
public:
    // "s2p_mute" (network thread).
    virtual void s2p_mute(bool is_muted) = 0;
    // "s2p_latency" (network thread).
    virtual void s2p_latency(double seconds) = 0;
    // "s2p_connected_clients" (network thread).
    virtual void s2p_conn_clients(double count) = 0;
    // "b2s_transport" (network thread).
    virtual void toggle_transport_start() = 0;
    virtual bool toggle_transport_position(double seconds) = 0;
    // Opening sequence and after a transport command (network thread).
    virtual shared::transport_state transport_state() const = 0;
    // Every connection attempt (starter thread) and every ping (network thread).
    virtual con_info_t auth_con_info() const = 0;
    // After a successful token refresh (HTTP completion context).
    virtual void update_con_info(const token_info_t& info) = 0;
    // "s2p_network_warning" (network thread) and the audio send's too-slow warning
    // (audio thread).
    virtual void display_s2p_error_message(const std::string& text) = 0;
    // "s2c_marketing_message" (network thread).
    virtual void display_s2p_marketing_message(const std::string& html_text) = 0;
    // Every connection attempt (starter thread).
    virtual std::string session_id() const = 0;
    // Connection attempts (starter), opening, "s2a_outputs", "s2p_change_output_id"
    // (network thread).
    virtual shared::output_t output() const = 0;
    virtual void set_output(const shared::output_t& output, bool notify) = 0;
    // Opening sequence (network thread).
    virtual shared::sess_pwd_t enc_sess_password() const = 0;
    // "s2p_set_password" (network thread).
    virtual void set_enc_password(const shared::sess_pwd_t& password) = 0;
    // Opening sequence (network thread).
    virtual bool is_remote_recorder_disabled() const = 0;
    virtual bool is_sending_enabled() const = 0;
    // Chat messages and "s2p_chat_request_authorization" (network thread), and the
    // local "n2a_session_id" after each connection attempt is set up (starter thread).
    virtual void auth_message_received(const nlohmann::json& message) = 0;
    // "s2p_chat_request_authorization" (network thread).
    virtual void s2p_chat_req_auth(bool request_authorization) = 0;
    // "s2a_disable_remote_recorder" (network thread).
    virtual void s2a_disable_remote_recorder(bool disabled) = 0;
    // {user web id, listeners must be approved}: opening sequence and
    // "s2p_chat_request_authorization" (network thread).
    virtual std::pair<std::string, bool> chat_auth_state() const = 0;
    // Opening sequence (network thread).
    virtual std::string session_name() const = 0;
    virtual double latency() const = 0;
    // "s2p_clients_user_limit" (network thread).
    virtual void set_clients_user_limit(int limit) = 0;
};
