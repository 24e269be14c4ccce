#pragma once
// What the receiver's session client exchanges with the relay: the readers of
// the messages it receives and the builders of those it sends, with the state
// bits the handlers set.
//
// Every reader takes a parsed JSON object and throws nlohmann::json
// exceptions when a required key is missing or of another type; the message
// handler catches them and drops the message. Values the relay sends are
// bounded here (rates, channel counts, latencies, clock fields, channel-name
// indices): a value out of bounds makes the reader throw rc_msg::bad_value_t,
// so the handler keeps its previous state.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shared_data.h"

/// The client's state bits (a 32-bit atomic word).
enum rc_state_bit_e : uint32_t
{
    rc_state_open = 1u << 0,           ///< WebSocket open
    rc_state_format = 1u << 1,         ///< stream format received (a decoder exists)
    rc_state_outputs = 1u << 2,        ///< output list received
    rc_state_session_name = 1u << 3,   ///< session name received
    rc_state_pwd_required = 1u << 4,   ///< the relay requires a password
    rc_state_pwd_rejected = 1u << 5,   ///< the password proof was rejected
    rc_state_pwd_accepted = 1u << 6,   ///< the password proof was accepted
    rc_state_listener_limit = 1u << 7, ///< the relay refused: listener limit reached
    rc_state_connected = rc_state_open | rc_state_format | rc_state_outputs,
    rc_state_connection_bits = 0x7f, ///< bits 0 to 6, cleared when a connection ends
};

/// (index, name) pairs of a stream's channels.
using rc_channel_names_t = std::vector<std::pair<int, std::string>>;

/// A sender's clock reset point.
struct clock_rst_t
{
    std::string daw; ///< the sender's DAW tag
    double sr = 0;   ///< sample rate
    int64_t smp = 0; ///< sample position
    int64_t sec = 0; ///< the sender's wall clock
    int64_t nsec = 0;
    bool valid = false;
    double net_latency = 0; ///< seconds
};

/// The session's outputs, indexed three ways. Built whole and replaced whole.
struct stream_db_t
{
    std::map<std::string, std::shared_ptr<shared::output_t>> by_name;
    std::map<std::string, std::shared_ptr<shared::output_t>> by_id;
    std::map<int32_t, std::shared_ptr<shared::output_t>> by_base_num;

    /// The outputs in ascending base number (among equal base numbers the last read).
    std::vector<std::shared_ptr<shared::output_t>> ordered() const;
};

namespace rc_msg
{
/// A relay value outside what any sender produces.
class bad_value_t : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Most relay values the client takes.
constexpr int32_t c_max_channels = 16;
constexpr double c_min_rate = 8000.0;
constexpr double c_max_rate = 384000.0;
constexpr double c_max_latency = 10.0; ///< seconds; a latency must also be above 0
/// Most clock seconds taken (year 10000); keeps microsecond sums far from overflow.
constexpr int64_t c_max_clock_sec = 253402300800LL;
/// Largest block size a clock may name.
constexpr int64_t c_max_block_size = 1 << 20;
/// Longest id and name taken (common/text_limits.h): such values end up in windows and in the
/// settings file.
using shared::c_max_id_bytes;
using shared::c_max_name_bytes;

/// A stream format as the relay forwards it ("p2s_audio_format").
struct audio_format_msg_t
{
    shared::audio_format format;          ///< channel count capped at 16
    rc_channel_names_t names;             ///< "channel_names" paired with their positions, at most the channel count
    std::optional<double> latency_sec;    ///< added by the relay
    std::optional<std::string> output_id; ///< added by the relay
};

/// Reads "p2s_audio_format". Throws on a missing or mistyped required key and
/// on a rate outside 8000..384000, a channel count below 1, a non-finite bit
/// rate or a latency outside (0, 10] s.
audio_format_msg_t read_audio_format(const nlohmann::json& message);

/// Reads the "outputs" of "s2a_outputs" (missing or null: empty). Entries
/// with base number -1, channel count -1, or an empty name or id are dropped;
/// an id longer than 256 bytes or a name longer than 1 KiB refuses the list.
stream_db_t read_outputs(const nlohmann::json& message);

/// The "session_name" of "s2b_session_name" (missing: empty); throws when it is
/// longer than 1 KiB.
std::string read_session_name(const nlohmann::json& message);

/// The "new_output_id" of "s2b_midi_output_changed"; throws when it is not a
/// text or longer than 256 bytes.
std::string read_midi_output_id(const nlohmann::json& id);

/// Throws bad_value_t, naming the key, when a chat message's "user_web_id" or
/// "new_user_web_id" is longer than 256 bytes, or another of its texts (top
/// level, or in "user_meta" such as "display_name") longer than 1 KiB.
void check_chat_message(const nlohmann::json& message);

/// Reads an output's "flags" text: "0x" and hexadecimal digits; shorter than
/// 3 characters, or not a number: 0.
uint32_t read_flags(const std::string& text);

/// A latency in seconds: finite and within (0, 10]; otherwise throws.
double checked_latency(double seconds);

/// The frame rate of an "s2b_sync" "frate" object: none when it is missing,
/// not an object or without "b"; throws when "b" is not a finite rate in (0, 1000].
std::optional<shared::timecode_frame_rate_t> read_frame_rate(const nlohmann::json& message);

/// "channel_names" of "s2b_channel_names": objects {"index", "name"}, in
/// order. Entries whose index lies outside 0..15 are left out and counted in
/// `dropped`; at most 16 entries are kept.
rc_channel_names_t read_channel_names(const nlohmann::json& list, size_t& dropped);

/// The MIDI bytes of a "bytes" text: two hexadecimal digits a byte, high
/// nibble first, any other character skipped; at most length / 2 bytes.
std::vector<uint8_t> decode_midi_hex(const std::string& text);

/// Seconds of a "p2s_midi" time: nsec / 1e9 + sec; 0 when either is missing or -1.
long double midi_time(const nlohmann::json& message);

/// True when a binary frame is a video packet: at least 6 bytes, "!vid" at
/// n-6..n-3 and 'e' at n-2.
bool is_video_frame(const void* data, size_t bytes);

/// An integer clock field within [low, high]; throws when absent, not a
/// number or out of range.
int64_t clock_field(const nlohmann::json& message, const char* key, int64_t low, int64_t high);

// ---- Sent messages (keys in ascending order) ----------------------------------------
nlohmann::json b2s_telemetry(const std::string& login_tracker, const nlohmann::json& telemetry);
nlohmann::json b2s_change_midi_output(const std::string& id);
nlohmann::json b2s_session_verify_password(const std::string& enc_pwd);
/// Sent pretty-printed (indent 4).
nlohmann::json b2s_measure_latency(int64_t sec, int64_t nsec, int64_t br_sec, int64_t br_nsec);
nlohmann::json b2s_change_output(const std::string& id);

/// The password proof: lower-case hex SHA-256 of the password followed by the session id.
std::string password_proof(const std::string& password, const std::string& session_id);

/// The "telemetry" object of "b2s_telemetry": the host's description (left
/// out when "Unknown"), "plugin_type" "vst3" when loaded as VST3, "os" and "os_kind".
nlohmann::json make_telemetry();
nlohmann::json make_telemetry(const std::string& host_description, bool runs_as_vst3, const std::string& os_text);
} // namespace rc_msg
