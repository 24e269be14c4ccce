#pragma once
// Value records exchanged by the transmitter, the receiver and their windows,
// with the codec-name and channel-mask conversions of their JSON forms.
// All are plain values: copied whole, holding no pointers.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/text_limits.h"
#include "common/wire_constants.h"

namespace shared
{
/// Format of one audio stream. Every creator fills every field (the zero
/// defaults only keep a forgotten field defined).
struct audio_format
{
    double sample_rate = 0;    ///< samples per second as sent
    int32_t bit_depth = 0;     ///< 16/24 integer PCM or 32 float for codec 0; 0 for compressed codecs
    bool is_float = false;     ///< source samples are floating point
    int32_t num_channels = 0;  ///< a receiver never uses more than 16
    int32_t codec = 0;         ///< 0 raw, 1 mp3, 2 aac, 3 opus
    double bitrate = 0;        ///< bit/s: encoder target (opus: per channel) or raw data rate
    uint64_t channel_mask = 0; ///< bit n-1 set for channel type n of the host layout; 0 discrete
};

/// One output (stream) of a transmitter as the server lists it.
struct output_t
{
    std::string id;
    std::string name;
    int32_t base_num = -1;    ///< -1: not set
    int32_t num_channels = 1; ///< -1 marks an invalid entry
    uint32_t flags = 0;       ///< bit 0: carries audio; bit 1: carries MIDI. JSON text "0x%llx"
};

/// The transmitter's host transport as listeners see and steer it.
struct transport_state
{
    bool is_transport_control_allowed = false;
    bool is_transport_started = false;
    double transport_pos = 0.0; ///< seconds
};

/// Session-password proof: lower-case hex SHA-256 of the password followed by
/// the session id; empty when the session has no password.
struct sess_pwd_t
{
    std::string enc_pwd;
};

/// Frame rate of a time code ("b", "d", "p" of an "frate" object).
struct timecode_frame_rate_t
{
    double rate = 0.0; ///< frames per second; 1000 makes frames count milliseconds
    bool drop_frame = false;
    bool pull_down = false; ///< the time runs 1.001 times slower
};

/// One time-code value.
struct timecode_t
{
    uint8_t hours = 0; ///< 0-23
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    uint16_t frames = 0;  ///< frame number, or milliseconds when separator is '.'
    char separator = ':'; ///< '.' when the rate is 1000
};

/// Where received MIDI goes; the receiver can use both at once.
enum midi_out_type_t : int32_t
{
    midi_out_virtual_port = 0, ///< the receiver's own virtual MIDI port
    midi_out_daw = 1,          ///< the host's MIDI buffer
};

/// Codec number to name: 0 "raw", 1 "mp3", 2 "aac", 3 "opus". Any other number
/// writes an error to stderr and gives "raw".
std::string get_codec_int_name(int32_t codec);

/// Exact lower-case codec name to number; any other text writes an error line
/// to stderr and gives 0 (raw).
int32_t codec_from_int_name(const std::string& name);

/// "0x%llx" of the mask.
std::string channel_mask_to_string(uint64_t mask);

/// The mask under `key` of a JSON object, read with "0x%llx". An absent key, a
/// value that is not a string, or an empty string give 0; a text that does not
/// read as a number writes an error line to stderr and gives 0.
uint64_t channel_mask_from_json(const nlohmann::json& object, const std::string& key = "channel_mask");
} // namespace shared
