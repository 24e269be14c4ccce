#pragma once
// The receiver's host state: the block a host saves with its project and hands
// back to restore an instance.
//
// Block layout: an unsigned 64-bit little-endian length N, then N bytes of
// compact JSON (UTF-8, keys in ascending byte order, no terminating zero).
// The object ("version" 1) names the session to play (its link), the
// session's password in scrambled form ("enc_password"), whether the instance
// was connecting or connected and when it was saved, the sync switch, the MIDI
// output settings, the talkback plug-in id and the MIDI time code settings.
//
// "enc_password" keeps the scrambled form projects saved so far carry: the
// phrase number byte (0..6) and the scrambled bytes. A password with
// non-ASCII characters can scramble into bytes that are not UTF-8, which JSON
// cannot hold; such a text is written with its phrase number plus 16 and each
// byte as the character of the same number (U+0000..U+00FF), and read back to
// the same bytes. Older readers see a phrase number of 7 or more and restore
// an empty password, as they would have anyway.
//
// Reading is all or nothing: the whole document is checked before the
// processor applies any of it, so a broken block restores none of its values.
// A length field beyond the data present, or beyond 2^31, is refused before
// any buffer is made from it. Nothing here throws, and no error line quotes a
// value (the state holds the password): they name the key only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

/// The time-code generator's settings as the state carries them. The codes are
/// those of mtc_settings_t (rate 0 "24", 1 "25", 2 "30d", 3 "30"; output 0
/// "mtc_out_daw", 1 "mtc_out_int_device", 2 "mtc_out_ext_device"). On reading,
/// an absent member (or an unknown rate or output name) keeps the current value.
struct rc_host_state_mtc_t
{
    std::optional<bool> is_on;
    std::optional<int32_t> fps;
    std::optional<int64_t> offset_frames;
    std::optional<int32_t> output;
    std::optional<std::string> output_device_id;
    std::optional<std::string> output_device_name;
};

/// The values of one host state. Optional members are those whose absence
/// means "keep the current value".
struct rc_host_state_t
{
    std::string link;
    /// Scrambled password bytes (credentials_t::encode_password); empty: none.
    std::string enc_password;
    bool connecting = false;
    bool connected = false;
    /// Wall clock at saving, whole seconds since 1970.
    int64_t save_time = 0;
    std::optional<bool> sync;
    int32_t midi_port_num = 1;
    std::string midi_stream_id;
    std::optional<bool> enable_midi_out;
    std::optional<bool> virtual_midi_out;
    std::optional<bool> daw_midi_out;
    std::optional<double> midi_user_latency;
    /// Written only when set; read only when "mtc" is an object.
    std::optional<rc_host_state_mtc_t> mtc;
    /// Read only when the state carries a string.
    std::optional<std::string> talkback_plugin_id;
};

/// The version this code writes and accepts.
constexpr int64_t c_rc_host_state_version = 1;
/// Length fields beyond this (2^31 bytes) are refused as invalid.
constexpr uint64_t c_rc_host_state_max_text = uint64_t(1) << 31;
/// Longest JSON text parsed. A real state is well under a kilobyte; parsing
/// costs many times the text's size in memory, so anything larger is refused unread.
constexpr uint64_t c_rc_host_state_max_parsed = 1024 * 1024;
/// A state saved at most this many seconds ago reconnects.
constexpr int64_t c_rc_host_state_reconnect_window_s = 4;

/// The compact JSON text of a state.
std::string rc_host_state_text(const rc_host_state_t& state);

/// The whole block: 8-byte length and text.
std::string rc_host_state_block(const rc_host_state_t& state);

enum class rc_host_state_read_e
{
    ok,
    too_long,      ///< the length field exceeds 2^31, or the text the parse limit
    truncated,     ///< the length field exceeds the bytes present
    wrong_version, ///< a JSON object whose "version" is not 1 (or absent)
    broken,        ///< not JSON, not an object, a wrong type or a missing member
};

struct rc_host_state_read_t
{
    rc_host_state_read_e result = rc_host_state_read_e::broken;
    rc_host_state_t state; ///< meaningful when result is ok
};

/// Reads a block as a host hands it over (data may be null when size <= 0).
/// The length and version refusals print the processor's messages on the
/// standard error stream; every outcome but ok is also logged (error, areas 0x11).
rc_host_state_read_t rc_host_state_read(const void* data, int size);

/// Whether restoring `state` at wall-clock second `now` connects at once: the
/// instance was connecting or connected and saved at most 4 seconds before now
/// (a save time in the future counts as recent).
bool rc_host_state_reconnects(const rc_host_state_t& state, int64_t now);
