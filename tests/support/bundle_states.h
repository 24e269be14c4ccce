#pragma once
// Saved settings and host states that tests hand built transmitter bundles, so that a bundle
// comes up signed in, and streaming, as a user left it.

#include "common/credentials.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace sonvia::test
{
/// The transmitters' settings with a stored sign-in that signs in at start and stays signed in;
/// `enc_password` as the settings file keeps it (empty: no stored password).
inline tr_settings_t stored_sign_in(const std::string& user, const std::string& enc_password)
{
    tr_settings_t s;
    s.creds.username = user;
    s.creds.enc_password = enc_password;
    s.creds.keep_signed_in = true;
    s.creds.auto_login = true;
    return s;
}

/// A transmitter's host state saved `age_s` seconds ago while signed in and streaming `format`
/// with `latency` seconds on output `output_id` ("Main", first channel 1) of `session`.
inline tr_host_state_t streaming_transmitter_state(const std::string& session, const shared::audio_format& format,
                                                   double latency, const std::string& output_id, int64_t age_s)
{
    tr_host_state_t s;
    s.session_name = session;
    s.format = format;
    s.latency = latency;
    s.output_id = output_id;
    s.output_base_num = 1;
    s.output_name = "Main";
    s.has_connection_state = true;
    s.is_logged_in = true;
    s.transmits = true;
    s.save_time = int64_t(std::time(nullptr)) - age_s;
    return s;
}
} // namespace sonvia::test
