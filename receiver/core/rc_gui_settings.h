#pragma once
// The receiver's GUI settings file: the sessions the listener saved in the
// window (name and link each) and the listener's chat identity. One file per
// user account, shared by every receiver instance; read when an instance
// starts, written when the display name changes and when an instance goes
// away. A write applies the writer's own changes to what the file holds then
// (common/settings_file_update.h), so no instance erases what another saved.
//
// Format: one JSON object written with a 4-space indent, keys in ascending
// byte order, no trailing line feed:
//
//     {
//         "session_list": [["name", "link"], ...],
//         "user_id": "",
//         "user_name": "Unknown"
//     }
//
// Writers, in this process and in others, take turns under a lock; each writes
// a temporary file (0600) next to the file and renames it into place, so a
// reader in another instance sees the old or the new file whole, never a
// missing or half-written one.
//
// Saved sessions and the identity are never lost to a rewrite
// (common/settings_file_guard.h): a file that is there but cannot be read
// (permissions, over the read cap, not a regular file) is never replaced (one
// log line per process); a damaged one (not JSON, values of the wrong type) is
// ignored as a whole when read and kept as "com.kestrova.sonvia-recv.damaged"
// (then "...damaged-1" and so on) before the next write.
//
// The file is bounded by construction, so that every write gives a file the
// next read takes: at most c_max_saved_sessions sessions (the newest; older
// ones are dropped), names of at most c_max_name_bytes and links of at most
// c_max_link_length bytes (longer pairs are left out, like empty ones), a
// user id of at most c_max_id_bytes and a display name of at most
// c_max_name_bytes. A longer identity value is not written: the one the file
// holds stays (without a file, the defaults). Reading applies the same bounds.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>
#include <nlohmann/json_fwd.hpp>

#include "common/text_limits.h"
#include "receiver/core/rc_session_link.h"

/// Saved sessions the file holds, newest first.
constexpr std::size_t c_max_saved_sessions = 32;

struct rc_gui_settings_t
{
    std::vector<std::pair<std::string, std::string>> session_list; ///< (name, link)
    std::string user_id;
    std::string user_name = "Unknown";
};

/// File name of the settings file inside the "Preferences" folder.
extern const char* const c_rc_gui_settings_file_name; // "com.kestrova.sonvia-recv"

/// userApplicationDataDirectory/Preferences/com.kestrova.sonvia-recv; makes
/// "Preferences" (0700) when it is missing.
juce::File gui_settings_path();

/// The file's JSON object within the bounds above: pairs with an empty or too
/// long name or link are left out, then the first c_max_saved_sessions are
/// kept; a too long user id is written empty, a too long name as "Unknown".
nlohmann::json rc_gui_settings_to_json(const rc_gui_settings_t& settings);

/// Reads a parsed file into `settings`; throws on anything but the format
/// above (`settings` is then unchanged). Missing keys keep their values, and
/// so do values beyond the bounds; pairs beyond them are left out.
void rc_gui_settings_from_json(const nlohmann::json& js, rc_gui_settings_t& settings);

/// Gives the settings to write from those the file holds now: null when it
/// holds none (no file, or a damaged one).
using rc_gui_settings_merge_t = std::function<rc_gui_settings_t(const rc_gui_settings_t* stored)>;

/// Rewrites the file with what `merge` makes of its settings, all under the
/// writers' lock (see above); a stored identity stays where the new one is too
/// long to store. `written` runs once the new file is in place, before another
/// writer reads it. False, after a log line, when it failed or the file in its
/// place cannot be read; the previous file then stays as it is.
bool rc_gui_settings_update(const juce::File& file, const rc_gui_settings_merge_t& merge,
                            const std::function<void()>& written = {});

/// Writes these settings whole (rc_gui_settings_update, stored ones aside).
bool rc_gui_settings_write(const juce::File& file, const rc_gui_settings_t& settings);

/// How reading the file went.
enum class rc_gui_settings_read_e
{
    ok,
    missing,    ///< no file (or a folder) in its place
    unreadable, ///< something is there that could not be read whole
    damaged,    ///< read, but not a valid settings document
};

/// Reads the file over `settings`. A missing file returns false silently; an
/// unreadable or damaged one is logged and returns false; `settings` then
/// keeps its values. `outcome`, when given, says which it was.
bool rc_gui_settings_read(const juce::File& file, rc_gui_settings_t& settings,
                          rc_gui_settings_read_e* outcome = nullptr);
