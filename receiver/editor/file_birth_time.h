#pragma once
// When a file was made, as the file system records it.
//
// JUCE's File::getCreationTime gives the inode change time on Linux, which moves whenever a
// file is renamed or its mode changes, so recordings would reorder themselves. The birth time
// is read with statx instead.

#include <cstdint>
#include <string>

/// The file's birth time in milliseconds since 1970 (seconds * 1000 + nanoseconds / 1000000).
/// A file system that keeps no birth time gives the modification time instead; a file whose
/// status cannot be read gives 0.
int64_t file_birth_ms(const std::string& path);
