#pragma once
// Checks for texts that become part of a connection URL or a request header.
//
// Such texts come from outside (host states, session links, coordinator and relay replies). A
// control character could end a header line or the request line and start another; a '/',
// '?' or '#' in a path segment, or a ".." segment, would send the request elsewhere; a scheme
// or host holding "/" or "@" would name another server. Callers refuse the request rather
// than repair the text, and log which value they refused, never the value itself (it may
// hold the very line breaks refused, or a token).

#include <string_view>
#include <utility>
#include <vector>

namespace shared
{
/// Longest output id taken from anywhere.
constexpr size_t c_max_output_id_length = 64;

/// Whether `text` holds a C0 control character (CR and LF included) or DEL.
bool has_control_chars(std::string_view text);

/// Whether `id` can name an output: 1..64 ASCII letters, digits, '_' and '-'. The output id is
/// a segment of the connection URL and the fragment of the session link (read back as word
/// characters); ids made here are lower-case hexadecimal, relays may use the wider set.
bool is_usable_output_id(std::string_view id);

/// Whether `proto` can be a URL scheme: an ASCII letter, then letters, digits, '+', '-', '.'.
bool is_usable_scheme(std::string_view proto);

/// Whether `host` names a host and nothing else: a host name or IPv4 address (ASCII letters,
/// digits, '-', '_', '.') or an IPv6 address in brackets, optionally followed by ':' and a
/// port 1..65535; at most 255 bytes.
bool is_usable_host(std::string_view host);

/// Whether `segment` is one plain path segment: not empty, not "." or "..", only ASCII
/// letters, digits and "-._~!$&'()*+,;=:@". '%' is refused too: a server that decodes
/// "%2e%2e" or "%2f" would see a segment other than the one checked.
bool is_usable_path_segment(std::string_view segment);

/// Whether `root` is a relative path of plain segments, each followed by '/' except perhaps
/// the last ("connections/b2s/"); empty is allowed. No leading '/', no empty segment, no
/// query or fragment.
bool is_usable_path_root(std::string_view root);

/// What a relay connection request is built from: the URL
/// proto "://" host "/" ws_root session_id "/" output_id, and header values.
struct relay_request_values_t
{
    std::string_view proto;
    std::string_view host;
    std::string_view ws_root;
    std::string_view session_id;
    std::string_view output_id;
    /// A receiver's session link may name no output ("#" with nothing after it, or no "#"):
    /// its request then carries an empty output segment, which the relay answers itself.
    bool output_id_may_be_empty = false;
    /// (name for the log, value) of every header value taken from outside.
    std::vector<std::pair<const char*, std::string_view>> header_values;
};

/// The first of the relay's address values not fit for a request: "proto", "host" or
/// "ws_root" (the coordinator's names for them); null when all three are fit.
const char* unfit_relay_address(std::string_view proto, std::string_view host, std::string_view ws_root);

/// The name of the first value not fit for a relay request ("proto", "host", "ws_root",
/// "session id", "output id", or a header value's own name); null when all are fit. Header
/// values may hold anything but control characters.
const char* unfit_relay_request_value(const relay_request_values_t& values);
} // namespace shared
