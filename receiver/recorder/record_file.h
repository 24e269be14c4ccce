#pragma once
// Where takes are recorded and how a new take's file is named.
//
// A take is named after what the receiver plays when it starts:
//   <session name> " stream" <output> " " <local time "%F %H-%M-%S"> ".wav"
// in the folder "Sonvia Recordings" of the user's documents. The session and output names come
// from the sender, so both are filtered and the result must be a direct child of that folder.

#include <juce_core/juce_core.h>

#include <ctime>

/// What a new take's name is made from: the session with the lowest index, if there is one.
struct record_source_t
{
    bool has_session = false;
    juce::String session_name; ///< the session's name as the window shows it
    bool connected = false;    ///< the session's client is connected
    /// Name of the output the session plays; empty when it is not among the client's outputs.
    juce::String output_name;
};

/// The user's documents folder / "Sonvia Recordings" (not made here).
juce::File recordings_folder();

/// Removes every one of \ | / * + ! ~ @ $ % ^ & ? : ; ' " < > and the control characters.
juce::String filter_record_name(const juce::String& text);

/// Local time as "%F %H-%M-%S", e.g. "2024-05-01 17-03-09".
juce::String record_time_stamp(std::time_t when);

/// Longest file name the file system takes, in bytes.
constexpr int c_max_record_name_bytes = 255;
/// Bytes every take's name leaves free for the " (n)" of a later take of the same second.
constexpr int c_record_sibling_room = 8; // " (99999)"

/// The file name of a take. Without a session: " stream <stamp>.wav"; not connected: the suffix
/// is "path_thru"; connected: the output's name from its eighth character on ("Output 2" gives
/// "2"). Whatever the names, the result fits c_max_record_name_bytes less
/// c_record_sibling_room: too long a session name or output suffix is cut at a character's
/// end (when both are long, each keeps at least half the room), the rest stays whole.
juce::String record_file_name(const record_source_t& source, const juce::String& stamp);

/// `text` cut, at a character's end, to at most `max_bytes` bytes of UTF-8.
juce::String cut_to_utf8_bytes(const juce::String& text, int max_bytes);

/// Where a take for `target` goes: `target` when nothing is there yet, else the first free
/// "<name> (n)<extension>" beside it, n from 2, its name cut at a character's end as needed to
/// fit c_max_record_name_bytes. An empty juce::File when none is free.
juce::File free_record_file(const juce::File& target);

/// The file for a new take: the folder is made when missing (a failure is logged; the caller's
/// open then fails). Returns an empty juce::File when the name would not be a direct child of
/// the folder. Whether a file of that name exists is not looked at here.
juce::File get_record_file(const record_source_t& source, std::time_t now = std::time(nullptr));

/// The recording `name` inside `folder`, or an empty juce::File when `name` is not a plain
/// child name there (empty, ".", "..", or holding a '/').
juce::File recording_in_folder(const juce::File& folder, const juce::String& name);
