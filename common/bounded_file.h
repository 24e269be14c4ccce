#pragma once
// Reading a small settings file whole, whatever sits at its place.
//
// Settings files are read while a host loads a plug-in. A FIFO in their place would block the
// open for ever, an endless device or a huge file would take all memory. So only regular files
// are read, the open never waits, at most a cap of bytes is taken, and running out of memory
// is a result like any other. Nothing here throws.

#include <cstddef>
#include <string>

/// Largest settings file read; real ones are a few kilobytes.
constexpr std::size_t c_max_settings_file_bytes = 1024 * 1024;

enum class bounded_read_e
{
    ok,          ///< `text` holds the whole file
    missing,     ///< nothing at the path, or a folder
    unopenable,  ///< a regular file that cannot be opened (permissions)
    not_regular, ///< a FIFO, device, socket or the like: never opened
    too_large,   ///< more bytes than the cap
    failed,      ///< a read error, or no memory for the text
};

struct bounded_read_t
{
    bounded_read_e result = bounded_read_e::failed;
    std::string text;
    /// Why it was not read, for a log line; never quotes the file.
    std::string why;
};

/// Reads the regular file at `path` (links followed) when it holds at most `max_bytes`.
bounded_read_t read_bounded_file(const std::string& path, std::size_t max_bytes = c_max_settings_file_bytes);
