/*
 * Turns a session's stream list, audio format and rates into the drop-down items and texts the
 * window shows. The functions keep no state between calls. The quality and rate texts replace NaN
 * and infinity by 0 before printing, mostly through the shared helper that cuts a double to a
 * whole number.
 */
#include "receiver/editor/rc_stream_choices.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

rc_stream_items_t make_stream_items(const std::vector<std::shared_ptr<shared::output_t>>& outputs,
                                    const std::string& output_id, const std::string& midi_output_id)
{
    rc_stream_items_t items;
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        const shared::output_t* out = outputs[i].get();
        if (out == nullptr)
            continue;
        // Taken from the list position, not from the number of items added so far: with a null
        // entry at position 1 of three, the items get the ids 1 and 3.
        const int id = static_cast<int>(i) + 1;
        if (out->id == output_id)
            items.stream_pos = static_cast<int>(i);
        if (out->id == midi_output_id)
            items.midi_pos = static_cast<int>(i);
        items.stream.emplace_back(id, out->name);
        if (out->flags & c_output_flag_midi)
            items.midi_stream.emplace_back(id, "MIDI Stream " + std::to_string(id));
    }
    items.midi_stream.emplace_back(c_midi_stream_none_id, "None");
    return items;
}

std::string codec_display_name(int32_t codec)
{
    switch (codec)
    {
    case 0:
        return "PCM";
    case 1:
        return "MP3";
    case 2:
        return "AAC";
    case 3:
        return "OPUS";
    default:
        return std::to_string(codec);
    }
}

namespace
{
/// Truncates toward zero; a value that is not finite or does not fit reads as 0.
long long whole(double v)
{
    // Casting a double outside the range of long long is undefined behaviour; this limit lies a
    // little below the type's maximum of about 9.22e18.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e18)
        return 0;
    return static_cast<long long>(v);
}
} // namespace

std::string stream_quality_text(const shared::audio_format& format)
{
    const long long n = format.codec == 0 ? format.bit_depth : whole(format.bitrate / 1000.0);
    return "streaming quality " + codec_display_name(format.codec) + " " + std::to_string(n);
}

std::string stream_rate_text(double sample_rate)
{
    const double khz = std::isfinite(sample_rate) ? sample_rate / 1000.0 : 0.0;
    // Printed in the C locale: a host may have set one with a decimal comma.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(6) << khz;
    std::string s = os.str();
    // 44100 prints as 44.100000 and ends as 44.1. For 48000 this loop stops at the point, so the
    // zeros of a whole number such as 10 survive, and the next loop removes the point.
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return "stream sample rate " + s + " kHz";
}

std::string host_rate_text(double sample_rate)
{
    // NaN fails the comparison and gives 0 like a negative rate; infinity passes it and becomes 0
    // in whole.
    const long long hz = sample_rate > 0 ? whole(sample_rate) : 0;
    return std::to_string(hz) + " Hz";
}

double midi_latency_from_text(const juce::String& text)
{
    return text.removeCharacters(" sec").getDoubleValue();
}

std::string midi_latency_item_text(double seconds)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << seconds; // default precision: six significant digits, no trailing zeros
    return os.str() + " sec";
}
