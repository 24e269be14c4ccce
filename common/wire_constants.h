#pragma once
// The numbers that cross a boundary (the wire, the coordinator's replies, the log's area
// bits), named once. Peers and stored log masks rely on the values: never renumber.

#include <cstdint>

namespace shared
{
/// Codec numbers of `audio_format::codec` ("raw", "mp3", "aac", "opus" on the wire).
constexpr int32_t c_codec_raw = 0;
constexpr int32_t c_codec_mp3 = 1;
constexpr int32_t c_codec_aac = 2;
constexpr int32_t c_codec_opus = 3;

/// Sign-in result codes (`con_info_t::code`): the coordinator's "code" where it sent one,
/// else one of the local codes 768-770.
constexpr int32_t c_code_signed_in = 0;
constexpr int32_t c_code_not_signed_in = 1; ///< no sign-in yet, or signed out
constexpr int32_t c_code_wrong_credentials = 2;
constexpr int32_t c_code_signed_out_by_server = 4; ///< the relay withdrew the authorisation
constexpr int32_t c_code_update_offer = 5;
constexpr int32_t c_code_connection_error = 9; ///< the session connection failed; text in "message"
constexpr int32_t c_code_no_connection = 768;  ///< no JSON came back: transport failure
constexpr int32_t c_code_server_error = 769;   ///< no JSON, or no "code" in it
constexpr int32_t c_code_other_failure = 770;

/// Bits of `output_t::flags`.
constexpr uint32_t c_output_flag_audio = 0x1;
constexpr uint32_t c_output_flag_midi = 0x2;

/// Largest message a transmitter accepts from a relay; a larger one closes the connection
/// (1009, message too big). What a relay sends a transmitter is small JSON objects; the
/// library's own default (32 MB) would let one message hold up the sender thread, which
/// serves every instance, for as long as its parse takes. A receiver keeps the library's
/// default: its audio messages carry a whole host block of up to 16 channels, which a
/// host rendering with large blocks takes past a megabyte.
constexpr uint64_t c_max_relay_message_bytes = uint64_t(1) << 20;
} // namespace shared

/// Area bits; a line may carry several.
enum lgr_area_e : uint32_t
{
    lgr_area_info = 0x1,
    lgr_area_curl = 0x2,
    lgr_area_websocket = 0x4,
    lgr_area_audio = 0x8,
    lgr_area_ui = 0x10,
    lgr_area_posix = 0x20,
    lgr_area_exception = 0x40,
    lgr_area_fcgi = 0x80,
    lgr_area_coord = 0x100,
    lgr_area_server = 0x200,
    lgr_area_broadcaster = 0x400,
    lgr_area_balancer = 0x800,
    lgr_area_geoip = 0x1000,
    lgr_area_fs = 0x2000,
    lgr_area_db = 0x4000,
    lgr_area_chat = 0x10000,
    lgr_area_br_console = 0x20000,
    lgr_area_br_js_error = 0x40000,
    lgr_area_global_event = 0x80000,
    lgr_area_midi = 0x100000,
    lgr_area_sync = 0x200000,
    lgr_area_user_auth = 0x400000,
    lgr_area_api_auth = 0x800000,
    lgr_area_rpc = 0x1000000,
    lgr_area_win_service = 0x2000000,
    lgr_area_talkback = 0x4000000,
    lgr_area_video = 0x8000000,
    lgr_area_udp = 0x10000000,
    lgr_area_av = 0x8000008,
    lgr_area_all = 0xffffffff,
};
