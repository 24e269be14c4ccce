#pragma once
// Session naming rules, the session link and the session-password proof of a
// transmitter. Pure functions, except the process-wide "previous session id".

#include <string>
#include <vector>

/// The link listeners open: scheme ("https://" or "http://"), the configured
/// coordinator host exactly as configured (never a port), "/sessions/?sess_id=",
/// the session id, "#", the output id. The receiver parses this form.
std::string tr_session_link(bool use_https, const std::string& host, const std::string& session_id,
                            const std::string& output_id);

/// The session-password proof: lower-case hex SHA-256 of the password's bytes
/// followed by the session id's bytes.
std::string tr_sess_pwd_proof(const std::string& password, const std::string& session_id);

/// True for a name that cannot name a session: empty, or only ASCII white space
/// (space, tab, line feed, vertical tab, form feed, carriage return).
bool tr_is_blank_session_name(const std::string& name);

/// Moves name to the front of list, removing its first earlier occurrence.
void tr_add_to_session_list(std::vector<std::string>& list, const std::string& name);

/// The session id for which a password proof was last considered, shared by all
/// transmitter instances of the process (so alternating instances recompute
/// their proofs). Stores sid and returns whether it differed; thread-safe.
bool tr_exchange_prev_session_id(const std::string& sid);
