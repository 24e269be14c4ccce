#pragma once
// Checks for texts that become part of a connection URL or a request header.
//
// Such texts come from outside (host states, coordinator and relay replies). A control
// character could end a header line and start another; a '/', '?' or '#' in a path segment
// would send the request elsewhere. Callers refuse the request rather than repair the text.

#include <string_view>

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
} // namespace shared
