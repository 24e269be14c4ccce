// Dispatcher of the messages the relay sends to the transmitter.
//
// Everything here runs on the client's network thread with text that came from the
// network: every key is read with its type checked, and any problem with one message is
// logged and the message dropped, so a bad frame can never end the network thread.

#include "transmitter/client/tr_messages.h"
#include "common/wire_constants.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/logger.h"
#include "common/url_text.h"
#include "transmitter/client/ws_client_events.h"

using nlohmann::json;

namespace
{

// A message that parses but is unusable (missing required key, bad entry).
struct malformed_message_t : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Booleans and strings are never converted from other JSON types; numbers are numbers.
bool bool_or(const json& message, const char* key, bool fallback)
{
    // A missing key gives the fallback, but a key that is present with the wrong type, null
    // included, throws and so drops the whole message. The string and number readers below follow
    // the same rule.
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    if (!it->is_boolean())
        throw malformed_message_t(std::string("\"") + key + "\" is not a boolean");
    return it->get<bool>();
}

std::string string_or(const json& message, const char* key, const std::string& fallback)
{
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    if (!it->is_string())
        throw malformed_message_t(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

double number_or(const json& message, const char* key, double fallback)
{
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    if (!it->is_number())
        throw malformed_message_t(std::string("\"") + key + "\" is not a number");
    return it->get<double>();
}

int int_or(const json& message, const char* key, int fallback)
{
    // The fallback takes the same path, as a double holds an int exactly. The negated range test
    // also refuses NaN, which fails both comparisons. A fraction is cut towards zero: 2.9 gives 2,
    // while 3000000000 throws.
    const double value = number_or(message, key, fallback);
    // Clamp before converting: a float far outside int would be undefined behaviour.
    if (!(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()))
        throw malformed_message_t(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(value);
}

// The leading decimal number of `text` as the C library would read it, but independent of
// the host's locale (a DAW may run with a decimal comma). Anything that does not start with
// a finite number gives 0.
double leading_decimal(const std::string& text)
{
    // Text after the number is ignored: "12.5 s" gives 12.5 and "12,5" gives 12, since only a
    // point separates decimals here.
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars skips neither white space nor a leading plus sign, so both are stepped over
    // first. The range from tab to carriage return covers the other C white space characters.
    while (begin != end && (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')))
        ++begin;
    if (begin != end && *begin == '+')
        ++begin;
    double value = 0.0;
    const auto result = std::from_chars(begin, end, value);
    // Text without a number and values too large for a double set an error; "inf" and "nan" parse
    // without one, so they need the finite test.
    if (result.ec != std::errc() || !std::isfinite(value))
        return 0.0;
    return value;
}

constexpr std::uint32_t c_area = lgr_area_websocket;

void on_msg_s2p_auth(const json& message, ws_client_commands& owner, tr_message_client_it& client)
{
    // A message without "code" counts as signed out by the server, so access is not granted by
    // omission.
    const int code = int_or(message, "code", shared::c_code_signed_out_by_server);
    if (code == shared::c_code_signed_in)
    {
        client.set_authorised(true);
        return;
    }
    lgr_dbg(c_area, "ws_client_t::on_msg_s2p_auth - login code: %d, != login_code::access_granged", code);
    // The authorised flag is cleared before the owner is told, so an owner that looks at the
    // client during the call finds it already signed out.
    client.set_authorised(false);
    owner.connection_status_changed();
}

// Applies the entry whose "id" equals the current output's id. If no entry matches, the output
// stays as it is. The search ends at the match, so later entries are not even checked.
void on_msg_s2a_outputs(const json& message, ws_client_commands& owner)
{
    const shared::output_t current = owner.output();
    const auto outputs = message.find("outputs");
    if (outputs == message.end() || !outputs->is_array())
        throw malformed_message_t("\"outputs\" is missing or not an array");

    for (const auto& entry : *outputs)
    {
        if (!entry.is_object() || !entry.contains("id"))
            throw malformed_message_t("an entry of \"outputs\" is not an object with an \"id\"");
        if (string_or(entry, "id", {}) != current.id)
            continue;

        // Changes go into a copy, so a key of the wrong type further down throws before the
        // owner's output has been touched.
        shared::output_t updated = current;
        // Missing keys are not treated alike: a missing name becomes empty and a missing base
        // number -1, while the channel count and the flags keep their current values.
        updated.name = string_or(entry, "name", {});
        updated.base_num = int_or(entry, "base_num", -1);
        const int channels = int_or(entry, "num_channels", current.num_channels);
        if (channels >= 1 && channels <= 16)
            updated.num_channels = channels;
        else
            lgr_err(c_area, "ws_client_t::on_msg_s2a_outputs - channel count %d out of range, kept %d\n", channels,
                    current.num_channels);
        // The fallback goes through text and back: current flags of 5 become "0x5" and are read as
        // 5 again.
        updated.flags = tr_msg::flags_from_text(string_or(entry, "flags", tr_msg::hex_text(current.flags)));
        owner.set_output(updated, true);
        return;
    }
}

void on_msg_b2s_transport(const json& message, ws_client_commands& owner, tr_message_client_it& client)
{
    const std::string command = string_or(message, "command", {});
    if (command == "toggle_transport_start")
    {
        owner.toggle_transport_start();
    }
    else if (command == "toggle_transport_position")
    {
        // The position travels as a string; a JSON number here would throw. A missing or
        // unreadable value means position 0.
        owner.toggle_transport_position(leading_decimal(string_or(message, "value", {})));
    }
    else
    {
        return;
    }
    // Reached by the two known commands only. The state is asked for after the command was passed
    // on; an unknown command has already returned without an answer.
    client.send_transport_state(owner.transport_state());
}

void on_msg_s2p_measure_latency(const json& message, tr_message_client_it& client)
{
    const auto sec = message.find("sec");
    const auto nsec = message.find("nsec");
    // Accepts a number that fits a signed 64-bit integer. The limits lie just inside that range,
    // about 9.22e18, so rounding to double cannot let a value slip past. An unsigned 1e19 is
    // refused as well.
    const auto usable = [&](json::const_iterator it)
    {
        if (it == message.end() || !it->is_number())
            return false;
        // A float is truncated; one beyond the 64-bit range cannot be.
        const double value = it->get<double>();
        return value > -9.2e18 && value < 9.2e18;
    };
    if (!usable(sec) || !usable(nsec))
    {
        lgr_err(c_area, "ws_client_t::on_msg_s2p_measure_latency - bad json: %s\n",
                tr_msg::dump_compact(message).c_str());
        return;
    }
    // Integers are read directly, not through double, which is exact only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    const auto as_int64 = [](const json& value)
    { return value.is_number_float() ? static_cast<std::int64_t>(value.get<double>()) : value.get<std::int64_t>(); };

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Joined into one nanosecond count and split again: 5 s and 250 ns give 5000000250, then 5 and
    // 250.
    const std::int64_t t = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const std::int64_t plg_sec = t / 1000000000;
    const std::int64_t plg_nsec = t - plg_sec * 1000000000;
    // The sender's two values go back unchanged beside this side's clock reading, so the sender
    // can match the reply to its request.
    client.send_measure_latency_reply(tr_msg::p2s_measure_latency(as_int64(*sec), as_int64(*nsec), plg_sec, plg_nsec));
}

void on_msg_s2p_chat_request_authorization(const json& message, ws_client_commands& owner, tr_message_client_it& client)
{
    // Must be read before s2p_chat_req_auth() passes on the new value, or the change from off to
    // on could no longer be seen.
    const bool was_on = owner.chat_auth_state().second;
    const bool on = bool_or(message, "request_authorization", false);
    owner.s2p_chat_req_auth(on);
    owner.auth_message_received(message);
    // The user list is requested only when authorization turns on; a repeated "on" does not ask
    // again.
    if (on && !was_on)
        client.a2s_chat_list_users();
}

// Picks the handler by the message type. A missing type arrives here as an empty string and ends
// in the unknown branch. `text` is used only to log such a message.
void dispatch(const std::string& type, const json& message, ws_client_commands& owner, tr_message_client_it& client,
              const std::string& text)
{
    if (type == "s2p_auth")
    {
        on_msg_s2p_auth(message, owner, client);
    }
    else if (type == "s2p_mute")
    {
        // A mute message without the key means mute, not unmute.
        owner.s2p_mute(bool_or(message, "is_muted", true));
    }
    else if (type == "s2a_outputs")
    {
        on_msg_s2a_outputs(message, owner);
    }
    else if (type == "s2p_latency")
    {
        const double latency = number_or(message, "latency", 0.25);
        // Zero is refused and 10 seconds is still accepted; a missing key gives 0.25.
        if (latency > 0.0 && latency <= 10.0)
            owner.s2p_latency(latency);
        else
            lgr_err(c_area, "ws_client_t::on_msg_s2p_latency - latency %g s out of range, ignored\n", latency);
    }
    else if (type == "b2s_transport")
    {
        on_msg_b2s_transport(message, owner, client);
    }
    else if (type == "s2p_set_password")
    {
        owner.set_enc_password(shared::sess_pwd_t{string_or(message, "enc_pwd", {})});
    }
    else if (type == "s2p_change_output_id")
    {
        shared::output_t output = owner.output();
        const std::string new_id = string_or(message, "new_id", output.id);
        // Checked before the output is set, so a bad id leaves the owner unchanged. A missing
        // "new_id" stands for the current id, which goes through the same check.
        if (!shared::is_usable_output_id(new_id))
            throw malformed_message_t("\"new_id\" is not an output id");
        output.id = new_id;
        owner.set_output(output, true);
    }
    else if (type == "s2p_clines_user_limit" || type == "s2p_clients_user_limit")
    {
        // Both spellings of the type are accepted. With "default", also assumed when the command
        // is missing, the limit is 0 and "limit" is not read, so even a wrongly typed one does no
        // harm.
        const std::string command = string_or(message, "command", "default");
        owner.set_clients_user_limit(command == "default" ? 0 : int_or(message, "limit", 0));
    }
    else if (type == "s2p_connected_clients")
    {
        const double count = number_or(message, "connected_clients", 0.0);
        // A negative count becomes 0; a fraction is passed on as it is.
        owner.s2p_conn_clients(count < 0.0 ? 0.0 : count);
    }
    else if (type == "s2p_measure_latency")
    {
        on_msg_s2p_measure_latency(message, client);
    }
    else if (type == "a2s_chat_new_message" || type == "s2a_chat_alter_user" || type == "s2a_chat_introduce" ||
             type == "s2a_chat_new_user" || type == "s2a_chat_user_disconnected" || type == "s2a_chat_list_users")
    {
        // These go to the owner whole; their keys are not checked here.
        owner.auth_message_received(message);
    }
    else if (type == "s2p_chat_request_authorization")
    {
        on_msg_s2p_chat_request_authorization(message, owner, client);
    }
    else if (type == "s2p_network_warning")
    {
        owner.display_s2p_error_message("Some Listeners might experience internet connection issues");
    }
    else if (type == "s2a_disable_remote_recorder")
    {
        owner.s2a_disable_remote_recorder(bool_or(message, "value", false));
    }
    else if (type == "s2c_marketing_message")
    {
        const auto html = message.find("html_text");
        if (html == message.end() || !html->is_string())
            throw malformed_message_t("\"html_text\" is missing or not a string");
        owner.display_s2p_marketing_message(html->get<std::string>());
    }
    else
    {
        lgr_dbg(c_area, "ws_client_t::on_message - warning: Unknown message gotten: %s\n", text.c_str());
    }
}

} // namespace

// The catch also covers exceptions thrown by the owner or the client while a message is handled. A
// handler that has already made some of its calls is not rolled back, so a dropped message may be
// partly applied.
void dispatch_server_message(const std::string& text, ws_client_commands& owner, tr_message_client_it& client)
{
    try
    {
        const json message = json::parse(text);
        if (!message.is_object())
            throw malformed_message_t("not a JSON object");
        dispatch(string_or(message, "message_type", {}), message, owner, client, text);
    }
    catch (const std::exception& e)
    {
        // Parse, type and range errors of one message: the connection carries on.
        // The text itself is not logged: it may carry a password proof.
        lgr_err(c_area, "ws_client_t::on_message - dropped malformed message of %zu bytes: %s\n", text.size(),
                e.what());
    }
}
