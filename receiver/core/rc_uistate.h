/*
 * Holds one session's connection, authorization and display values as a plain copyable value; a
 * default one describes a muted, disconnected session.
 */
#pragma once
// The snapshot of one session that the receiver window shows.

#include <optional>
#include <string>

#include "common/shared_data.h"

struct rc_uistate_t
{
    int outputs_count = 1;
    double latency = 0.5; ///< seconds
    bool muted = true;
    bool is_authorized = true;
    bool connecting = false;
    bool connected = false;
    bool remote_recorder_disabled = false;
    bool has_session_name = false;
    bool update_available = false;
    bool is_error = false;
    bool waiting = false;
    bool disconnected = true;
    bool password_required = false;
    bool wrong_password = false;
    std::string session_name;
    std::string update_link;
    std::string status;
    std::string relay_host;
    // Stays empty until a format is filled in, so test it before reading.
    std::optional<shared::audio_format> audio_format;
};
