#pragma once

// The JSON text messages of the transmitter's relay connection.
//
// Outgoing: one builder per message type. Each returns the object only; the sender
// chooses the serialisation (compact, or "pretty" with an indent of 4) and sends it.
// nlohmann-json keeps object keys sorted, so every message comes out in ascending key
// order whatever order it is built in.
//
// Incoming: `dispatch_server_message` parses one received text frame and turns it into
// calls on the owner (`ws_client_commands`) and, for the few messages that need it, on
// the client (`tr_message_client_it`). A malformed message is logged and dropped; it
// never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shared_data.h"

class ws_client_commands;

namespace shared
{

// Channel names of a stream format: (channel index, name). Only the names are sent.
using channel_names_t = std::vector<std::tuple<int, std::string>>;

// The "p2s_audio_format" object for `format` ("channel_names" only when `names` is not
// empty). Pure; the caller serialises it compactly.
nlohmann::json json_for_audio_format(const audio_format& format, const channel_names_t& names);

} // namespace shared

namespace tr_msg
{

// Serialisations used on the wire. Invalid UTF-8 in a string is replaced rather than
// thrown, so an odd session or output name can never break a send.
std::string dump_compact(const nlohmann::json& message);
std::string dump_pretty(const nlohmann::json& message);

// "0x%llx" form used for masks and flags.
std::string hex_text(std::uint64_t value);

// Reads a "0x..." flags text the way the relay writes it: the characters after the first
// two are hexadecimal digits up to the first non-hex character; shorter texts give 0.
// The result is truncated to 32 bits.
std::uint32_t flags_from_text(const std::string& text);

// Messages the transmitter sends (serialisation in brackets is what the senders use).
nlohmann::json p2s_output(const shared::output_t& output);           // compact
nlohmann::json p2s_transport(const shared::transport_state& state);  // pretty, or compact from the audio thread
nlohmann::json p2s_session_name(const std::string& session_name);    // compact
nlohmann::json p2s_latency(double seconds);                          // compact
nlohmann::json p2s_set_password(const shared::sess_pwd_t& password); // pretty
nlohmann::json p2s_chat_request_authorization(bool request_authorization,
                                              bool user_initiated);          // pretty
nlohmann::json p2s_disable_remote_recorder(bool value, bool user_initiated); // pretty
nlohmann::json p2s_mute(bool is_muted);                                      // pretty
nlohmann::json p2s_measure_latency(std::int64_t sec, std::int64_t nsec, std::int64_t plg_sec,
                                   std::int64_t plg_nsec);                            // pretty
nlohmann::json a2s_chat_list_users();                                                 // compact
nlohmann::json p2s_chat_authorize_user(const std::string& user_web_id, bool allowed); // compact
nlohmann::json p2s_clock_rst_time(const std::string& daw, std::int64_t smp, std::int64_t sec, std::int64_t nsec,
                                  double sample_rate, bool is_playing); // compact
nlohmann::json p2s_clock(const std::string& daw, std::int64_t smp, std::int64_t block_size, std::int64_t sec,
                         std::int64_t nsec); // compact

// Host frame rate as "p2s_sync" carries it.
struct sync_frame_rate_t
{
    int base = 0;
    bool drop_frame = false;
    bool pull_down = false;
};
nlohmann::json p2s_sync(double seconds, std::optional<double> ppq, std::optional<double> edit_origin,
                        std::optional<sync_frame_rate_t> frame_rate); // compact
// `bytes` are written as lower-case hex, two digits per byte.
nlohmann::json p2s_midi(const std::uint8_t* bytes, std::size_t size, std::int64_t sec,
                        std::int64_t nsec); // compact

// Local message handed to the owner after each connection attempt is set up; never sent.
nlohmann::json n2a_session_id(const std::string& session_id);

} // namespace tr_msg

// What the dispatcher of received messages needs of the client besides its owner.
class tr_message_client_it
{
public:
    virtual ~tr_message_client_it() = default;
    // "s2p_auth": the relay accepted (true) or refused (false) the token.
    virtual void set_authorised(bool authorised) = 0;
    // Answer to "b2s_transport" (sent only while connected).
    virtual void send_transport_state(const shared::transport_state& state) = 0;
    // After listener approval turns on.
    virtual void a2s_chat_list_users() = 0;
    // Answer to "s2p_measure_latency", to be sent pretty at once.
    virtual void send_measure_latency_reply(const nlohmann::json& reply) = 0;
};

// Parses one received text frame and acts on it. Never throws: bad JSON, a top-level value
// that is not an object, a key of the wrong type, a missing required key or a value out of
// bounds is logged and the message (or the value) is dropped.
void dispatch_server_message(const std::string& text, ws_client_commands& owner, tr_message_client_it& client);
