#pragma once
// Rewriting a per-user settings file without losing what it holds.
//
// Settings files are rewritten whole, often with what an instance holds in memory. When the
// instance could not read the file, that is its defaults: so a file that is there but cannot be
// read (permissions, over the read cap, not a regular file, an I/O error) is never replaced,
// and a damaged one (read, but not a valid document) is kept beside the new one under its own
// name before the rewrite. Both settings files, the transmitters' and the receivers', go
// through these steps.

#include <string>

/// What a writer finds at the file's place before it rewrites it.
enum class settings_text_e
{
    ok,         ///< the whole text was read
    missing,    ///< nothing, or a folder, is there: a write may replace it
    unreadable, ///< something is there that could not be read whole: never replace it
};

/// Reads the text at `path` within the bounds of common/bounded_file.h (regular files, at most
/// c_max_settings_file_bytes). `why`, when given, says why it was not read; never quotes the file.
settings_text_e read_settings_text(const std::string& path, std::string& text, std::string* why = nullptr);

/// Keeps the damaged file at `path` under the first free name "<path>.damaged[-n]". It stays
/// at `path` too, so the new file is then renamed over it. False when no name could be made.
bool keep_damaged_settings_file(const std::string& path);

/// keep_damaged_settings_file with its log line, in the words of `who` (the writer's name):
/// that the file was damaged (`what`) and kept aside, or that it could not be kept, in which
/// case the writer must not replace it and this returns false.
bool keep_damaged_settings_file_logged(const char* who, const std::string& path, const char* what);
