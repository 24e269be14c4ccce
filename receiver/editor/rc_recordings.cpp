/*
 * Turns a folder into a sorted list of WAV file names and finds the entry to select in it. The
 * search runs from the end, so an empty wanted name selects the newest take only because the list
 * puts it last.
 */
#include "receiver/editor/rc_recordings.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "receiver/editor/file_birth_time.h"

std::vector<std::string> list_recordings(const juce::File& folder,
                                         const std::function<int64_t(const std::string&)>& birth_ms)
{
    std::vector<std::pair<int64_t, std::string>> takes;
    if (folder.isDirectory())
    {
        // Hidden files are listed too: a take is never hidden from its owner by its name.
        const auto files = folder.findChildFiles(juce::File::findFiles, false, "*.wav");
        for (const juce::File& f : files)
        {
            const std::string path = f.getFullPathName().toStdString();
            takes.emplace_back(birth_ms ? birth_ms(path) : file_birth_ms(path), f.getFileName().toStdString());
        }
    }
    // Pairs compare by time first and by name second: (5, b.wav), (5, a.wav), (3, c.wav) comes out
    // as c, a, b.
    std::sort(takes.begin(), takes.end());
    std::vector<std::string> names;
    names.reserve(takes.size());
    for (auto& t : takes)
        names.push_back(std::move(t.second));
    return names;
}

int pick_recording(const std::vector<std::string>& names, const std::string& wanted)
{
    // An empty list gives 0 - 1 = -1, the same answer as a name that is not found.
    if (wanted.empty())
        return static_cast<int>(names.size()) - 1;
    for (int i = static_cast<int>(names.size()) - 1; i >= 0; --i)
        if (names[static_cast<size_t>(i)] == wanted)
            return i;
    return -1;
}
