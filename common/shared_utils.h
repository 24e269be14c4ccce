#pragma once
// Identifiers and texts the plug-ins have in common.

#include <string>

namespace shared
{
/// "2.136.20250718" ("%d.%02d.%s" of major, minor and build date), made once.
std::string plugin_version_string();

/// Session id: the first 32 digits of the lower-case hex SHA-256 of a + b,
/// lower-cased byte by byte before hashing ("A","BC" equals "a","bc").
std::string gen_session_id(const std::string& a, const std::string& b);

/// DAW tag of clock messages: the first 8 hex digits of the SHA-256 of the
/// machine id followed by pid in decimal. The transmitter passes its process
/// id, the receiver its process id + 114.
std::string make_daw_tag(const std::string& machine_id, long long pid);
} // namespace shared
