#pragma once
// The transmitter's host state: the block a host saves with its project and
// hands back to restore an instance.
//
// Block layout: an unsigned 64-bit little-endian length L, then L bytes of
// compact JSON (UTF-8, keys in ascending byte order, no terminating zero).
// The object ("version" 5) holds the session name, the stream format, the
// session password and its switch, the listener latency, the output, the
// transport state, the connection state with the time of saving, the channel
// subset switch and the talkback plug-in id.
//
// "req_password" carries the session password as the window shows it, in
// clear: projects saved so far keep it under that key, and the session must
// come back with its password when the project is opened again.
//
// Reading is all or nothing: the whole document is checked before the
// processor applies any of it, so a broken block restores none of its values.
// A length field beyond the data present, or beyond 2^31, is refused before
// any buffer is made from it. Nothing here throws.
//
// The processor (plugin_processor_t::getStateInformation/setStateInformation)
// gathers and applies the values; this file knows the document, the stream
// format rule and the resume rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/credentials.h"
#include "common/shared_data.h"

/// The values of one host state. Optional members are those whose absence
/// means "keep the current value".
struct tr_host_state_t
{
    std::string session_name;
    /// As "p2s_audio_format" carries it. On reading, only codec, bit rate and
    /// bit depth are used (see tr_restored_format).
    shared::audio_format format;
    /// "codec" named one of the four codecs (an unknown name reads as raw).
    bool codec_known = true;
    std::string req_password;
    bool req_password_on = false;
    std::optional<double> latency;
    std::optional<std::string> output_id;
    std::optional<int32_t> output_base_num;
    std::optional<std::string> output_name;
    /// Written; never read back.
    shared::transport_state transport;
    /// "connection_state" was present.
    bool has_connection_state = false;
    /// "is_logged_in" (absent: empty).
    std::optional<bool> is_logged_in;
    bool transmits = false;
    /// Wall clock at saving, whole seconds since 1970.
    int64_t save_time = 0;
    std::optional<bool> channel_subset;
    /// Present when the state carried a string.
    std::optional<std::string> talkback_plugin_id;
};

/// The version this code writes and accepts.
constexpr int64_t c_tr_host_state_version = 5;
/// Length fields beyond this (2^31 bytes) are refused as invalid.
constexpr uint64_t c_tr_host_state_max_text = uint64_t(1) << 31;
/// Longest JSON text parsed. A real state is about a kilobyte; parsing costs many times the
/// text's size in memory, so anything near the length limit is refused unread.
constexpr uint64_t c_tr_host_state_max_parsed = 1024 * 1024;
/// A state saved at most this many seconds ago resumes the session.
constexpr int64_t c_tr_host_state_resume_window_s = 4;

/// The compact JSON text of a state (invalid UTF-8 in a string is replaced).
std::string tr_host_state_text(const tr_host_state_t& state);

/// The whole block: 8-byte length and text.
std::string tr_host_state_block(const tr_host_state_t& state);

enum class tr_host_state_read_e
{
    ok,
    too_long,      ///< the length field exceeds 2^31, or the text the parse limit
    truncated,     ///< the length field exceeds the bytes present
    wrong_version, ///< a JSON object whose "version" is not 5 (or absent)
    broken,        ///< not JSON, not an object, a wrong type or a missing member
};

struct tr_host_state_read_t
{
    tr_host_state_read_e result = tr_host_state_read_e::broken;
    tr_host_state_t state; ///< meaningful when result is ok
};

/// Reads a block as a host hands it over (data may be null when size <= 0).
/// Every outcome but ok is logged (error, areas 0x11).
tr_host_state_read_t tr_host_state_read(const void* data, int size);

/// The stream format after a restore: codec, bit rate and bit depth from the
/// state, except that a mono-output host keeps its current ones instead of
/// AAC at 256000 bit/s or more; sample rate, channel count (1..16) and mask
/// from the host; AAC above 256000 bit/s limited to that unless the stream
/// has 2 channels; is_float unchanged. A host without a sample rate yet (0)
/// keeps the current rate until its format check sets the real one.
/// A stored codec, bit depth and bit rate that the encoders do not offer (see
/// tr_quality_is_offered), or a codec name that was not known, would be
/// announced as one thing while another goes out: the current ones stay, and
/// the refusal is logged.
shared::audio_format tr_restored_format(const shared::audio_format& current, const shared::audio_format& stored,
                                        int host_output_channels, int host_input_channels, double host_sample_rate,
                                        uint64_t host_channel_mask, bool stored_codec_known = true);

/// Whether restoring `state` at wall-clock second `now` signs in again: a
/// password is stored, the state was saved signed in and at most 4 seconds
/// before now (a save time in the future counts as recent).
bool tr_host_state_resumes(const tr_host_state_t& state, const shared::credentials_t& stored, int64_t now);
