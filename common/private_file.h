#pragma once
// Writing a file that holds the user's settings or credentials: mode 0600, written whole to a
// temporary file next to it and renamed into place, so a reader (or a crash) never sees half a
// file and another process's writer never mixes its bytes in.

#include <string>

namespace shared
{
/// Writes `text` to `path` as described above. An empty folder in the file's place gives way;
/// anything else there stays. False with `error` set (errno's text) when it failed; the
/// temporary file is then removed.
bool write_private_file(const std::string& path, const std::string& text, std::string& error);
} // namespace shared
