#pragma once
// What the receiver window shows of the streams a session offers: the items of the audio and
// MIDI stream drop-downs, the stream description lines and the MIDI latency texts. Plain
// functions, so that the window's handlers stay thin and the rules are checked without a window.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

#include "common/shared_data.h"

/// Flag bit of shared::output_t::flags: the output carries MIDI.
constexpr uint32_t c_output_flag_midi = 2;

/// Id of the "None" item of the MIDI stream drop-down.
constexpr int c_midi_stream_none_id = -2;

/// The two stream drop-downs for one offered list. Item ids are positions in the list + 1.
struct rc_stream_items_t
{
    std::vector<std::pair<int, std::string>> stream; ///< (id, output name), one per output
    /// (id, "MIDI Stream <id>") for each output carrying MIDI, then (-2, "None")
    std::vector<std::pair<int, std::string>> midi_stream;
    int stream_pos = -1; ///< last position whose id is the session's output id, -1 when none
    int midi_pos = -1;   ///< last position whose id is the session's MIDI output id, -1 when none
};

/// Builds both lists; null entries are skipped (they keep their position).
rc_stream_items_t make_stream_items(const std::vector<std::shared_ptr<shared::output_t>>& outputs,
                                    const std::string& output_id, const std::string& midi_output_id);

/// "PCM", "MP3", "AAC", "OPUS" for codecs 0 to 3; the number as text for any other.
std::string codec_display_name(int32_t codec);

/// "streaming quality <codec> <n>": n is the bit depth for PCM, else the bit rate in kbit/s
/// (truncated). A value that is not finite reads as 0.
std::string stream_quality_text(const shared::audio_format& format);

/// "stream sample rate <kHz> kHz" with the kHz value printed with six decimals, then stripped
/// of trailing zeros and of a trailing point (48, 44.1).
std::string stream_rate_text(double sample_rate);

/// The host rate truncated to whole Hz followed by " Hz" (0 when not finite or negative).
std::string host_rate_text(double sample_rate);

/// The seconds of a MIDI latency item ("0.05 sec" -> 0.05): blanks, 's', 'e' and 'c' removed,
/// the rest read as a decimal; anything that is no number reads as 0.
double midi_latency_from_text(const juce::String& text);

/// The item text of a MIDI latency: the value with six significant digits and no trailing
/// zeros (1 -> "1", 0.05 -> "0.05"), then " sec".
std::string midi_latency_item_text(double seconds);
