#pragma once
// The recordings the window lists: the WAV takes directly in the recordings folder, oldest
// first by the time each file was made.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

/// Names of the "*.wav" files directly in folder (hidden ones included, sub-folders not
/// searched), ordered by birth time and, for takes made in the same millisecond, by name, so
/// that no take is hidden by another. A missing folder gives an empty list. birth_ms reads a
/// file's birth time from its full path (file_birth_ms unless a test gives its own).
std::vector<std::string> list_recordings(const juce::File& folder,
                                         const std::function<int64_t(const std::string&)>& birth_ms = {});

/// Which of names to select after a refresh: with an empty wanted name the last (newest) one,
/// otherwise the last one equal to wanted. -1 when there is none.
int pick_recording(const std::vector<std::string>& names, const std::string& wanted);
