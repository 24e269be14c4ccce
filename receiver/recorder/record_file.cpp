/*
 * Builds the file path for a new recording from the sender's names and the local time.
 * get_record_file runs the chain: it makes the folder if needed, stamps the time, has
 * record_file_name filter and shorten the names, and has recording_in_folder refuse a result that
 * is not directly in the folder. free_record_file is a separate step for a target that already
 * exists, and uses the bytes record_file_name leaves spare. No state is kept between calls.
 */
#include "receiver/recorder/record_file.h"

#include "common/logger.h"

#include <algorithm>

namespace
{
const char* const c_folder_name = "Sonvia Recordings";
constexpr int c_max_siblings = 99999; // what c_record_sibling_room leaves room for

// Name limits count bytes, not characters: "é" counts as 2. The terminating null is not included.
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
    // Steps by character, so a multi-byte one is kept or dropped whole. With '/' gone, neither
    // name can add a folder level; a name made only of refused characters comes out empty.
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

juce::String cut_to_utf8_bytes(const juce::String& text, int max_bytes)
{
    int used = 0;
    auto p = text.getCharPointer();
    const auto start = p;
    for (; !p.isEmpty(); ++p)
    {
        // The size is tested before the character is taken, so none is split: "aé" cut to 2 bytes
        // gives "a".
        const int n = (int)juce::CharPointer_UTF8::getBytesRequiredFor(*p);
        if (used + n > max_bytes)
            break;
        used += n;
    }
    return juce::String(start, p);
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
    const juce::String tail = " " + stamp + ".wav";

    // A name the file system refuses would fail every block of the take. The sender's two
    // names share what the fixed parts leave; the stamp and extension always stay whole.
    const int room =
        std::max(0, c_max_record_name_bytes - c_record_sibling_room - utf8_bytes(" stream") - utf8_bytes(tail));
    // With a 19-byte stamp the tail takes 24 bytes, so room is 255 - 8 - 7 - 24 = 216.
    const int name_bytes = utf8_bytes(name), suffix_bytes = utf8_bytes(suffix);
    if (name_bytes + suffix_bytes > room)
    {
        // The shorter part stays whole if it fits in half: with room 216, a 300-byte name and a
        // 50-byte suffix leave the name 166 bytes.
        const int half = room / 2;
        if (name_bytes <= half)
            suffix = cut_to_utf8_bytes(suffix, room - name_bytes);
        else if (suffix_bytes <= half)
            name = cut_to_utf8_bytes(name, room - suffix_bytes);
        else
        {
            // The name is cut first and then measured, so bytes it loses at a character's end go
            // to the suffix.
            name = cut_to_utf8_bytes(name, half);
            suffix = cut_to_utf8_bytes(suffix, room - utf8_bytes(name));
        }
    }
    return name + " stream" + suffix + tail;
}

juce::File free_record_file(const juce::File& target)
{
    if (target == juce::File() || !target.exists())
        return target;
    const juce::String extension = target.getFileExtension();
    const juce::String base = target.getFileNameWithoutExtension();
    for (int n = 2; n <= c_max_siblings; ++n)
    {
        const juce::String number = " (" + juce::String(n) + ")" + extension;
        // The number takes its bytes from the base, never from the extension. A 247-byte name from
        // record_file_name has a 243-byte base, which still fits whole with " (99999).wav".
        const juce::String name = cut_to_utf8_bytes(base, c_max_record_name_bytes - utf8_bytes(number)) + number;
        const juce::File sibling = target.getSiblingFile(name);
        if (!sibling.exists())
            return sibling;
    }
    return {};
}

juce::File recording_in_folder(const juce::File& folder, const juce::String& name)
{
    if (name.isEmpty() || name == "." || name == ".." || name.containsChar('/'))
        return {};
    const juce::File file = folder.getChildFile(name);
    // Compares the resolved path, so a name that getChildFile takes elsewhere is refused too.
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
