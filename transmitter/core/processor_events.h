#pragma once
// What a transmitter session core tells its windows.
//
// A window implements this interface and joins the session core's listener
// set when it is built (base_tr_processor_t::add_listener) and leaves it when
// it is destroyed. Events arrive on the thread that caused them: the message
// thread, a session client's network thread or the host's audio thread. An
// implementation copies what it needs, hands the work to its own thread and
// returns at once; it must not block and must not add or remove listeners from
// inside an event.

#include <string>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "transmitter/core/quality_options.h"
#include "transmitter/client/ws_client_events.h"

class processor_events_t : public ws_client_events
{
public:
    ~processor_events_t() override = default;

    // output_name_changed, connection_status_changed and audio_format_sent come
    // from ws_client_events.

    /// The relay muted or unmuted the stream ("s2p_mute"), and the switch changed.
    virtual void mute_state_changed() = 0;
    /// The relay set another listener latency.
    virtual void latency_state_changed() = 0;
    /// The relay reported the number of connected listeners (always, even unchanged).
    virtual void conn_clients_changed() = 0;
    /// The relay set the listener-approval switch.
    virtual void approve_listeners_changed() = 0;
    /// The relay set the remote-recorder switch.
    virtual void disable_remote_recorder_changed() = 0;
    /// The host restored a saved state; refresh every control.
    virtual void state_restored() = 0;
    /// Sign-out, or the settings file read at start-up.
    virtual void credentials_changed(const shared::credentials_t& creds) = 0;
    /// The session password proof changed on the server's word.
    virtual void session_password_changed() = 0;
    /// The relay set the listener limit.
    virtual void clients_user_limit_changed() = 0;
    /// The quality list was rebuilt (previous list, new list).
    virtual void quality_options_changed(const quality_options_set_t& previous,
                                         const quality_options_set_t& current) = 0;
    /// A chat or listener-approval message from the relay, or the local
    /// "n2a_session_id" of a connection attempt.
    virtual void auth_message_received(const nlohmann::json& message) = 0;
    /// The play position as text (audio thread).
    virtual void time_changed(const std::string& /*text*/) {}
};
