#pragma once
// Longest texts kept from a relay, a coordinator or a settings file, in bytes of UTF-8. Real
// ones are far shorter; a longer one is refused where it arrives and never stored, so nothing
// a peer sends can grow a settings file past what its reader takes back.

#include <cstddef>

namespace shared
{
/// Identities and ids: the listener's user id, the output list's ids, a MIDI output id.
constexpr std::size_t c_max_id_bytes = 256;
/// Names and short texts: display names, session and output names, chat user values. Names
/// travel in every opening message and are saved with the project and in settings files.
constexpr std::size_t c_max_name_bytes = 1024;
} // namespace shared
