#include "receiver/recorder/record_file.h"

#include "common/logger.h"

namespace
{
const char* const c_folder_name = "Sonvia Recordings";
constexpr int c_max_file_name_bytes = 255;

int utf8_bytes(const juce::String& s)
{
    return (int)s.getNumBytesAsUTF8();
}
} // namespace

juce::File recordings_folder()
{
    return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile(c_folder_name);
}

juce::String filter_record_name(const juce::String& text)
{
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const juce::juce_wchar c = *p;
        if (c < 0x20 || c == 0x7f || juce::String("\\|/*+!~@$%^&?:;'\"<>").containsChar(c))
            continue;
        out += juce::String::charToString(c);
    }
    return out;
}

juce::String record_time_stamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%F %H-%M-%S", &local);
    return text;
}

juce::String record_file_name(const record_source_t& source, const juce::String& stamp)
{
    juce::String name, suffix;
    if (source.has_session)
    {
        name = filter_record_name(source.session_name);
        if (source.connected)
            suffix = filter_record_name(source.output_name.substring(7));
        else
            suffix = "path_thru";
    }
    const juce::String tail = " stream" + suffix + " " + stamp + ".wav";

    // A name the file system refuses would fail every block of the take; cut the session's
    // part (never inside a character) so the take is written.
    while (name.isNotEmpty() && utf8_bytes(name) + utf8_bytes(tail) > c_max_file_name_bytes)
        name = name.dropLastCharacters(1);
    return name + tail;
}

juce::File recording_in_folder(const juce::File& folder, const juce::String& name)
{
    if (name.isEmpty() || name == "." || name == ".." || name.containsChar('/'))
        return {};
    const juce::File file = folder.getChildFile(name);
    if (file.getParentDirectory() != folder)
        return {};
    return file;
}

juce::File get_record_file(const record_source_t& source, std::time_t now)
{
    const juce::File folder = recordings_folder();
    if (!folder.isDirectory())
    {
        const juce::Result made = folder.createDirectory();
        if (made.failed())
            lgr_err(lgr_area_audio | lgr_area_fs, "get_record_file - cannot make %s: %s",
                    folder.getFullPathName().toRawUTF8(), made.getErrorMessage().toRawUTF8());
    }
    const juce::String name = record_file_name(source, record_time_stamp(now));
    const juce::File file = recording_in_folder(folder, name);
    if (file == juce::File())
        lgr_err(lgr_area_audio | lgr_area_fs, "get_record_file - refused file name: %s", name.toRawUTF8());
    return file;
}
