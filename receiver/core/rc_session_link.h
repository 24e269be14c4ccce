#pragma once
// Session links as the transmitter writes them and the listener pastes them:
//
//     https://host/sessions/?sess_id=<session id>#<output id>
//
// Text before "http" is allowed (a link pasted with a sentence around it),
// trailing white space too, anything else after the link is not. The scheme
// and the path words are matched without regard to case.

#include <cstddef>
#include <string>

struct rc_link_t
{
    std::string coordinator_base; ///< "http://" or "https://" followed by the link's host
    std::string sess_id;
    std::string output_id; ///< the word after "#", empty without one
};

/// Longer texts are refused before the pattern is tried: the regular
/// expression engine recurses per character and would exhaust the stack.
constexpr size_t c_max_link_length = 4096;

/// Parses `text`; returns false (and leaves `out` empty) when it is no link.
bool rc_parse_session_link(const std::string& text, rc_link_t& out);

/// The link of a session's output, in the transmitter's form; empty when the
/// host or the session id is missing.
std::string rc_make_session_link(const std::string& coordinator_base, const std::string& sess_id,
                                 const std::string& output_id);
