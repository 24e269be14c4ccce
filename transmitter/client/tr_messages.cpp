// Builders of the transmitter's outgoing JSON messages.

#include "transmitter/client/tr_messages.h"

#include <cinttypes>
#include <cstdio>

using nlohmann::json;

namespace shared
{

// The codec is sent as its internal name, and the channel mask as hex text, which keeps all its
// bits even for a reader that holds numbers as doubles.
json json_for_audio_format(const audio_format& format, const channel_names_t& names)
{
    json message = json::object();
    message["message_type"] = "p2s_audio_format";
    message["sample_rate"] = format.sample_rate;
    message["bit_depth"] = format.bit_depth;
    message["is_float"] = format.is_float;
    message["num_channels"] = format.num_channels;
    message["codec"] = get_codec_int_name(format.codec);
    message["bitrate"] = format.bitrate;
    message["channel_mask"] = tr_msg::hex_text(format.channel_mask);
    // Without names the key is left out, not sent as an empty array. Otherwise the second element
    // of each entry is sent, in the list's own order.
    if (!names.empty())
    {
        json list = json::array();
        for (const auto& name : names)
            list.push_back(std::get<1>(name));
        message["channel_names"] = std::move(list);
    }
    return message;
}

} // namespace shared

namespace tr_msg
{

// Names may come from a host or user in any encoding. Invalid UTF-8 is replaced in the output; the
// library's default is to throw. The result is one line, with non-ASCII characters left unescaped.
std::string dump_compact(const json& message)
{
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_pretty(const json& message)
{
    return message.dump(4, ' ', false, json::error_handler_t::replace);
}

std::string hex_text(std::uint64_t value)
{
    // The longest result is "0x" with 16 digits and the closing null, 19 characters, so nothing is
    // cut off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Reads what hex_text() writes, in either letter case. The first two characters are skipped
// without a look, and reading stops at the first character that is no hex digit: "0x1f" gives 31,
// and so does "0x1fz".
std::uint32_t flags_from_text(const std::string& text)
{
    if (text.size() < 3)
        return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 2; i < text.size(); ++i)
    {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Each digit moves the earlier ones up four bits: for "1f", 1 becomes 16 and adding 15
        // gives 31. The value is unsigned, so digits beyond the sixteenth push the top ones out
        // without undefined behaviour.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    // Only the low 32 bits are kept: "0x100000001" gives 1.
    return static_cast<std::uint32_t>(value);
}

json p2s_output(const shared::output_t& output)
{
    json entry = json::object();
    entry["id"] = output.id;
    entry["name"] = output.name;
    entry["base_num"] = output.base_num;
    entry["num_channels"] = output.num_channels;
    // The same text form that flags_from_text() reads when an output comes back from the relay.
    entry["flags"] = hex_text(output.flags);
    return json{{"message_type", "p2s_output"}, {"output", std::move(entry)}};
}

json p2s_transport(const shared::transport_state& state)
{
    return json{{"message_type", "p2s_transport"},
                {"is_transport_control_allowed", state.is_transport_control_allowed},
                {"is_transport_started", state.is_transport_started},
                {"transport_pos", state.transport_pos}};
}

json p2s_session_name(const std::string& session_name)
{
    return json{{"message_type", "p2s_session_name"}, {"session_name", session_name}};
}

// The value is not checked here. JSON has no infinity or NaN, and the library writes either one as
// null.
json p2s_latency(double seconds)
{
    return json{{"message_type", "p2s_latency"}, {"latency", seconds}};
}

json p2s_set_password(const shared::sess_pwd_t& password)
{
    return json{{"message_type", "p2s_set_password"}, {"enc_pwd", password.enc_pwd}};
}

json p2s_chat_request_authorization(bool request_authorization, bool user_initiated)
{
    return json{{"message_type", "p2s_chat_request_authorization"},
                {"request_authorization", request_authorization},
                {"user_initiated", user_initiated}};
}

json p2s_disable_remote_recorder(bool value, bool user_initiated)
{
    return json{{"message_type", "p2s_disable_remote_recorder"}, {"value", value}, {"user_initiated", user_initiated}};
}

json p2s_mute(bool is_muted)
{
    return json{{"message_type", "p2s_mute"}, {"is_muted", is_muted}};
}

// Takes the requester's pair first and this side's pair second. All four are 64-bit integers, so
// swapped arguments would compile without a warning.
json p2s_measure_latency(std::int64_t sec, std::int64_t nsec, std::int64_t plg_sec, std::int64_t plg_nsec)
{
    return json{{"message_type", "p2s_measure_latency"},
                {"sec", sec},
                {"nsec", nsec},
                {"plg_sec", plg_sec},
                {"plg_nsec", plg_nsec}};
}

json a2s_chat_list_users()
{
    // The library turns a list of pairs that start with a string into an object, so even this
    // single pair gives an object, not an array.
    return json{{"message_type", "a2s_chat_list_users"}};
}

json p2s_chat_authorize_user(const std::string& user_web_id, bool allowed)
{
    return json{{"message_type", "p2s_chat_authorize_user"},
                {"user_web_id", user_web_id},
                {"decision", allowed ? "allowed" : "declined"}};
}

// Unlike p2s_clock(), this carries the sample rate and the playing state, and no block size.
json p2s_clock_rst_time(const std::string& daw, std::int64_t smp, std::int64_t sec, std::int64_t nsec,
                        double sample_rate, bool is_playing)
{
    return json{{"message_type", "p2s_clock_rst_time"},
                {"daw", daw},
                {"smp", smp},
                {"sec", sec},
                {"nsec", nsec},
                {"sr", sample_rate},
                {"is_playing", is_playing}};
}

json p2s_clock(const std::string& daw, std::int64_t smp, std::int64_t block_size, std::int64_t sec, std::int64_t nsec)
{
    return json{
        {"message_type", "p2s_clock"}, {"daw", daw}, {"smp", smp}, {"bs", block_size}, {"sec", sec}, {"nsec", nsec}};
}

// An absent optional leaves its key out, so the receiver can tell "not known" from a real zero: a
// `ppq` holding 0.0 is still sent.
json p2s_sync(double seconds, std::optional<double> ppq, std::optional<double> edit_origin,
              std::optional<sync_frame_rate_t> frame_rate)
{
    json message{{"message_type", "p2s_sync"}, {"sec", seconds}};
    if (ppq)
        message["ppq"] = *ppq;
    if (edit_origin)
        message["eo"] = *edit_origin;
    if (frame_rate)
    {
        // "d" and "p" are integers 0/1 on the wire, not booleans.
        message["frate"] =
            json{{"b", frame_rate->base}, {"d", frame_rate->drop_frame ? 1 : 0}, {"p", frame_rate->pull_down ? 1 : 0}};
    }
    return message;
}

// Sends the bytes as lower-case hex text without separators: 0x90, 0x3c, 0x64 become "903c64".
// With size 0 the pointer is not read and the text is empty.
json p2s_midi(const std::uint8_t* bytes, std::size_t size, std::int64_t sec, std::int64_t nsec)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        // The high half of the byte goes first; both halves lie in 0 to 15, so the lookup stays
        // inside the digit table.
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0xf]);
    }
    return json{{"message_type", "p2s_midi"}, {"bytes", std::move(hex)}, {"sec", sec}, {"nsec", nsec}};
}

json n2a_session_id(const std::string& session_id)
{
    return json{{"message_type", "n2a_session_id"}, {"session_id", session_id}};
}

} // namespace tr_msg
