#pragma once
// Rewriting a settings file that several plug-in instances share, in one host process and in
// others.
//
// Every instance reads the file once, at start, and later writes it again. Writing what it
// holds in memory would erase whatever another instance saved in between, so a rewrite reads
// the file again and applies only the writer's own changes to what it holds now. Reading and
// replacing are one step for all writers: each takes an exclusive lock (flock) on a lock file
// beside the settings file, "<file>.lock" (mode 0600, never removed, since removing it would let
// two writers lock two different files). Writers of this process are serialised as well.
//
// The rules of common/settings_file_guard.h hold: a file that is there but cannot be read is
// never replaced, and a damaged one is kept beside the new one. The new text goes in through
// common/private_file.h (0600, temporary file renamed into place).

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

/// Thrown by a merge when the file's text is not a valid settings document.
struct settings_damaged_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/// Builds the new text of the file from the text it holds now: `current` is null when there is
/// no file (or only blanks), and when it was damaged (it is kept aside first, then the merge is
/// asked again with null). Throws settings_damaged_error for a damaged text.
using settings_merge_t = std::function<std::string(const std::string* current)>;

enum class settings_update_e
{
    written,
    unreadable,  ///< a file is there that could not be read: left alone, not logged here
    not_written, ///< a damaged file could not be kept aside, or the write failed: logged
};

/// Longest wait for another writer's lock. One holds it for a read and a write of a few
/// kilobytes; a writer stopped while holding it (a host paused in a debugger) must not keep
/// this one waiting for ever, so after this wait the rewrite goes ahead without it, logged.
constexpr std::chrono::milliseconds c_settings_lock_wait{1000};

/// Rewrites the file at `path` as described above. `merge` runs while the lock is held, so what
/// it reads of its instance is what reaches the file in this order; `written`, when given, runs
/// after the new text is in place, still under the lock. `who` names the writer in log lines;
/// `why`, when given, says why an unreadable file could not be read.
settings_update_e update_settings_file(const std::string& path, const char* who, const settings_merge_t& merge,
                                       const std::function<void()>& written = {}, std::string* why = nullptr,
                                       std::chrono::milliseconds lock_wait = c_settings_lock_wait);
