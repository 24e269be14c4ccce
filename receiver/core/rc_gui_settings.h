#pragma once
// The receiver's GUI settings file: the sessions the listener saved in the
// window (name and link each) and the listener's chat identity. One file per
// user account, shared by every receiver instance; read when an instance
// starts, written whole when the display name changes and when an instance
// goes away. The last writer wins.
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
// Writers of this process are serialised; each writes a temporary file (0600)
// next to the file and renames it into place, so a reader in another instance
// sees the old or the new file whole, never a missing or half-written one.
// A damaged file is logged and ignored as a whole.

#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>
#include <nlohmann/json_fwd.hpp>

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

/// The file's JSON object; pairs with an empty name or link are left out.
nlohmann::json rc_gui_settings_to_json(const rc_gui_settings_t& settings);

/// Reads a parsed file into `settings`; throws on anything but the format
/// above (`settings` is then unchanged). Missing keys keep their values.
void rc_gui_settings_from_json(const nlohmann::json& js, rc_gui_settings_t& settings);

/// Writes the file (see above). False, after a log line, when it failed; the previous file stays.
bool rc_gui_settings_write(const juce::File& file, const rc_gui_settings_t& settings);

/// Reads the file over `settings`. A missing file returns false silently; a
/// damaged one is logged and returns false; `settings` then keeps its values.
bool rc_gui_settings_read(const juce::File& file, rc_gui_settings_t& settings);
