#pragma once
// The transmitters' settings and credentials file.
//
// One file per user account, shared by every transmitter instance of both
// builds: the stored sign-in, the recently used session names, three switches
// of the window and the chosen server. It is read once when an instance is
// built and written after each sign-in reply, each host state save and at
// destruction. A write applies the writer's own changes to what the file holds
// then (common/settings_file_update.h), so no instance erases what another
// saved.
//
// Format: one JSON object written with a 4-space indent, keys in ascending
// byte order, no trailing line feed:
//
//     {
//         "approve_listeners": false,
//         "credentials": {
//             "auto_login": true,
//             "enc_password_b64": "<Base64 of the scrambled password>",
//             "keep_signed_in": true,
//             "username": "<user name>"
//         },
//         "disable_remote_recorder": false,
//         "randomize_session_link": false,
//         "server_external_ip": "",
//         "session_list": ["newest", "...", "oldest"]
//     }
//
// "username" and "enc_password_b64" are written empty when keep_signed_in is
// off. Reading also accepts "enc_password" (the scrambled bytes themselves),
// which wins over "enc_password_b64" when not empty; it is never written. The
// password is never stored in clear: only the scrambler's output
// (common/credentials.h) goes into the file.
//
// The file holds a scrambled password, so it is written 0600 into a 0700
// folder, through a temporary file renamed into place: a reader sees the old
// or the new file whole. Writers, in this process and in others, take turns
// under a lock.
//
// Nothing stored is lost by a rewrite: a file that exists but cannot be read
// is never replaced; a damaged one (not JSON, not an object, values of the
// wrong type) is kept beside the new one as "com.kestrova.sonvia.damaged"
// (then "...damaged-1" and so on); keys this version does not know, at the
// top and inside "credentials", are carried over into the new file.

#include <functional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>
#include <nlohmann/json_fwd.hpp>

#include "common/credentials.h"

/// How reading the file went.
enum class tr_settings_read_e
{
    ok,
    missing,    ///< no file (or a folder) in its place
    unreadable, ///< the file exists but could not be read (permissions, I/O)
    damaged,    ///< read, but not a valid settings document
};

struct tr_settings_t
{
    bool approve_listeners = false;
    shared::credentials_t creds;
    bool disable_remote_recorder = false;
    bool randomize_session_link = false;
    std::string server_external_ip;
    std::vector<std::string> session_list; ///< newest first
};

/// File name of the settings file inside the "Preferences" folder.
extern const char* const c_tr_settings_file_name; // "com.kestrova.sonvia"

/// The file's place: userApplicationDataDirectory/Preferences/com.kestrova.sonvia
/// (~/.config/Preferences/... unless $XDG_CONFIG_HOME says otherwise). Creates
/// "Preferences" (mode 0700) when missing, on every call.
juce::File credentials_path();

/// The JSON object of the file for these settings.
nlohmann::json tr_settings_to_json(const tr_settings_t& settings);

/// Reads a parsed file over `settings`: keys that are missing keep the values
/// `settings` holds, except "credentials", whose missing keys take the file's
/// defaults (empty texts, auto_login off, keep_signed_in on). Throws nlohmann
/// exceptions on values of the wrong type; `settings` is then left unchanged.
void tr_settings_from_json(const nlohmann::json& js, tr_settings_t& settings);

/// Gives the settings to write from those the file holds now: null when it
/// holds none (no file, or a damaged one).
using tr_settings_merge_t = std::function<tr_settings_t(const tr_settings_t* stored)>;

/// Rewrites the file at `file` with what `merge` makes of its settings, all
/// under the writers' lock (see the header comment). `written` runs once the
/// new file is in place, before another writer reads it. Returns false, after
/// an error log line, when it was not written: it could not be, or the file in
/// its place cannot be read (it then stays as it is).
bool tr_settings_update(const juce::File& file, const tr_settings_merge_t& merge,
                        const std::function<void()>& written = {});

/// Writes these settings whole (tr_settings_update, stored ones aside).
bool tr_settings_write(const juce::File& file, const tr_settings_t& settings);

/// Reads the file at `file` over `settings`; true when it was read. A missing
/// file returns false silently; an unreadable or damaged one is logged and
/// returns false; in all these cases `settings` keeps its values. `outcome`,
/// when given, says which it was.
bool tr_settings_read(const juce::File& file, tr_settings_t& settings, tr_settings_read_e* outcome = nullptr);
