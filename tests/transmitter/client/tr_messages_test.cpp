// The transmitter's message catalogue: outgoing builders and the dispatcher of what the
// relay sends.

#include <ctime>

#include <gtest/gtest.h>

#include "tests/transmitter/client/fake_ws_owner.h"
#include "transmitter/client/tr_messages.h"

using nlohmann::json;

namespace
{

// Records the dispatcher's calls on the client.
class fake_client_t : public tr_message_client_it
{
public:
    // Kept without a lock: the tests call the dispatcher directly and read this once it has
    // returned, on the same thread.
    std::vector<std::string> calls;
    // Stays null until a latency reply has been sent.
    json last_reply;

    void set_authorised(bool on) override { calls.push_back(std::string("set_authorised ") + (on ? "1" : "0")); }
    void send_transport_state(const shared::transport_state& state) override
    {
        // Logs the state through the real p2s_transport builder, so the expected texts of the
        // transport cases pin its wire form as well.
        calls.push_back("send_transport_state " + tr_msg::dump_compact(tr_msg::p2s_transport(state)));
    }
    void a2s_chat_list_users() override { calls.push_back("a2s_chat_list_users"); }
    void send_measure_latency_reply(const json& reply) override
    {
        // The body is left out of the log because it holds clock readings that differ from run to
        // run; the test that needs it looks at last_reply.
        calls.push_back("measure_latency_reply");
        last_reply = reply;
    }
};

// One row of the dispatch table: a message and the complete list of calls it must cause on each
// side. An empty list means that no call is allowed, not that calls are ignored.
struct dispatch_case_t
{
    const char* text;
    std::vector<std::string> owner_calls;
    std::vector<std::string> client_calls;
    // Comes last with a default so that rows may leave it out; only the row where approval was
    // already on sets it.
    bool approval_on = false; // the owner's listener-approval flag before the message
};

} // namespace

// Table-driven: a new message type or edge case needs only a new row, as the loop at the end
// treats all rows alike.
TEST(tr_message_dispatch, turns_each_message_into_owner_calls_and_replies)
{
    // Rows do not build on each other; each starts from the fake owner's defaults, output
    // O|Main|1|2|1 among them. So {"id":"O"} gives "set_output O||-1|2|1|1": name and base_num
    // reset, channels 2 and flags 1 kept, notify on. A position given as text is read up to where
    // the number ends: "7s later" gives 7 and "abc" gives 0. A malformed output list is refused as
    // a whole: in [7,{"id":"O"}] the second entry would match, yet no call follows.
    const std::vector<dispatch_case_t> cases = {
        // Authorisation: a missing code counts as refused.
        {R"({"message_type":"s2p_auth","code":0})", {}, {"set_authorised 1"}},
        {R"({"message_type":"s2p_auth"})", {"connection_status_changed"}, {"set_authorised 0"}},
        {R"({"message_type":"s2p_mute"})", {"s2p_mute 1"}, {}},
        {R"({"message_type":"s2p_mute","is_muted":false})", {"s2p_mute 0"}, {}},
        // Outputs: the first entry with the current id wins; missing name/base_num reset,
        // missing channels/flags keep the current values; short flag texts give 0.
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"X","name":"n"},{"id":"O"},{"id":"O","name":"second"}]})",
         {"set_output O||-1|2|1|1"},
         {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"O","name":"A","base_num":3,"num_channels":4,"flags":"0x"}]})",
         {"set_output O|A|3|4|0|1"},
         {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"O","flags":"0x3"}]})", {"set_output O||-1|2|3|1"}, {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"Y"}]})", {}, {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"O","num_channels":500}]})", {"set_output O||-1|2|1|1"}, {}},
        // Latency: default 0.25 s; a value out of bounds is ignored.
        {R"({"message_type":"s2p_latency"})", {"s2p_latency 0.25"}, {}},
        {R"({"message_type":"s2p_latency","latency":1.5})", {"s2p_latency 1.5"}, {}},
        {R"({"message_type":"s2p_latency","latency":1e300})", {}, {}},
        // Transport commands are answered with the new state.
        {R"({"message_type":"b2s_transport","command":"toggle_transport_position","value":"12.5"})",
         {"toggle_transport_position 12.5"},
         {R"(send_transport_state {"is_transport_control_allowed":false,"is_transport_started":false,"message_type":"p2s_transport","transport_pos":12.5})"}},
        {R"({"message_type":"b2s_transport","command":"toggle_transport_position","value":"7s later"})",
         {"toggle_transport_position 7"},
         {R"(send_transport_state {"is_transport_control_allowed":false,"is_transport_started":false,"message_type":"p2s_transport","transport_pos":7.0})"}},
        {R"({"message_type":"b2s_transport","command":"toggle_transport_position","value":"abc"})",
         {"toggle_transport_position 0"},
         {R"(send_transport_state {"is_transport_control_allowed":false,"is_transport_started":false,"message_type":"p2s_transport","transport_pos":0.0})"}},
        {R"({"message_type":"b2s_transport","command":"toggle_transport_start","value":5})",
         {"toggle_transport_start"},
         {R"(send_transport_state {"is_transport_control_allowed":false,"is_transport_started":true,"message_type":"p2s_transport","transport_pos":0.0})"}},
        {R"({"message_type":"b2s_transport","command":"Toggle_transport_start"})", {}, {}},
        {R"({"message_type":"s2p_set_password"})", {"set_enc_password "}, {}},
        {R"({"message_type":"s2p_set_password","enc_pwd":"ab12"})", {"set_enc_password ab12"}, {}},
        {R"({"message_type":"s2p_change_output_id","new_id":"N"})", {"set_output N|Main|1|2|1|1"}, {}},
        {R"({"message_type":"s2p_change_output_id"})", {"set_output O|Main|1|2|1|1"}, {}},
        // The id goes into the connection URL: anything but a plain id is dropped.
        {R"({"message_type":"s2p_change_output_id","new_id":"a-b_9"})", {"set_output a-b_9|Main|1|2|1|1"}, {}},
        {R"({"message_type":"s2p_change_output_id","new_id":"../x"})", {}, {}},
        {R"({"message_type":"s2p_change_output_id","new_id":"a?b#c"})", {}, {}},
        {R"({"message_type":"s2p_change_output_id","new_id":""})", {}, {}},
        // Listener limit: both spellings; the command defaults to "default" (limit 0).
        {R"({"message_type":"s2p_clients_user_limit","command":"set","limit":12})", {"set_clients_user_limit 12"}, {}},
        {R"({"message_type":"s2p_clients_user_limit","limit":12})", {"set_clients_user_limit 0"}, {}},
        {R"({"message_type":"s2p_clines_user_limit","command":"set","limit":12})", {"set_clients_user_limit 12"}, {}},
        {R"({"message_type":"s2p_connected_clients","connected_clients":3})", {"s2p_conn_clients 3"}, {}},
        {R"({"message_type":"s2p_connected_clients"})", {"s2p_conn_clients 0"}, {}},
        // Latency measurement: both numbers required.
        {R"({"message_type":"s2p_measure_latency","sec":5,"nsec":7})", {}, {"measure_latency_reply"}},
        {R"({"message_type":"s2p_measure_latency","sec":5})", {}, {}},
        {R"({"message_type":"s2p_measure_latency","sec":5,"nsec":"7"})", {}, {}},
        // Chat messages go to the owner whole.
        {R"({"message_type":"a2s_chat_new_message","text":"hi"})", {"auth_message_received a2s_chat_new_message"}, {}},
        {R"({"message_type":"s2a_chat_introduce","user_web_id":"u"})",
         {"auth_message_received s2a_chat_introduce"},
         {}},
        {R"({"message_type":"s2a_chat_list_users"})", {"auth_message_received s2a_chat_list_users"}, {}},
        // Listener approval turning on asks for the listener list once.
        {R"({"message_type":"s2p_chat_request_authorization","request_authorization":true})",
         {"s2p_chat_req_auth 1", "auth_message_received s2p_chat_request_authorization"},
         {"a2s_chat_list_users"}},
        {R"({"message_type":"s2p_chat_request_authorization","request_authorization":true})",
         {"s2p_chat_req_auth 1", "auth_message_received s2p_chat_request_authorization"},
         {},
         true},
        {R"({"message_type":"s2p_chat_request_authorization"})",
         {"s2p_chat_req_auth 0", "auth_message_received s2p_chat_request_authorization"},
         {}},
        {R"({"message_type":"s2p_network_warning"})",
         {"display_s2p_error_message Some Listeners might experience internet connection issues"},
         {}},
        {R"({"message_type":"s2a_disable_remote_recorder"})", {"s2a_disable_remote_recorder 0"}, {}},
        {R"({"message_type":"s2c_marketing_message","html_text":"<b>x</b>"})",
         {"display_s2p_marketing_message <b>x</b>"},
         {}},
        // Malformed or unknown messages are dropped without a call.
        {R"({"message_type":"s2c_marketing_message"})", {}, {}},
        {R"({"message_type":"s2p_whatever","x":1})", {}, {}},
        {R"({"code":0})", {}, {}},
        {R"({"message_type":7})", {}, {}},
        {R"(["s2p_auth"])", {}, {}},
        {R"({"message_type":"s2p_auth",)", {}, {}},
        {"", {}, {}},
        {R"({"message_type":"s2p_mute","is_muted":"yes"})", {}, {}},
        {R"({"message_type":"s2p_auth","code":"0"})", {}, {}},
        {R"({"message_type":"s2a_outputs"})", {}, {}},
        {R"({"message_type":"s2a_outputs","outputs":{"id":"O"}})", {}, {}},
        {R"({"message_type":"s2a_outputs","outputs":[7,{"id":"O"}]})", {}, {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"name":"no id"},{"id":"O"}]})", {}, {}},
        {R"({"message_type":"s2a_outputs","outputs":[{"id":"O","flags":3}]})", {}, {}},
        {R"({"message_type":"s2p_clients_user_limit","command":"set","limit":1e20})", {}, {}},
    };

    for (const auto& c : cases)
    {
        // All rows fail at the same two checks below, so the message text is attached to tell
        // which row it was.
        SCOPED_TRACE(c.text);
        // New fakes for each row, since a message can change the owner's answers, such as the
        // output id or the transport state, and the logs must start empty.
        fake_ws_owner_t owner;
        // Set before the dispatch because the request-authorization case depends on the earlier
        // state: going from off to on asks for the listener list, on to on does not.
        owner.chat_auth.second = c.approval_on;
        fake_client_t client;
        dispatch_server_message(c.text, owner, client);
        // Vector equality also fixes the order of the calls and rules out extra ones. Owner and
        // client calls are kept in separate lists, so the order between the two sides is not
        // checked.
        EXPECT_EQ(owner.calls(), c.owner_calls);
        EXPECT_EQ(client.calls, c.client_calls);
    }
}

TEST(tr_message_dispatch, answers_a_latency_measurement_with_the_wall_clock)
{
    fake_ws_owner_t owner;
    fake_client_t client;
    // The precise real-time clock, as the reply's: time() reads a coarse clock that can still
    // show the previous second.
    const auto seconds_now = []
    {
        // Only whole seconds are returned, to match plg_sec; the nanosecond part of the reply is
        // checked by its range alone.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return std::int64_t(ts.tv_sec);
    };
    // The clock is read on both sides of the call, so the test holds even when a second ends in
    // between: with 100 before and 101 after, a reply of 100 or 101 passes.
    const std::int64_t before = seconds_now();
    // The fraction in nsec is deliberate: 7.9 must be accepted and cut to 7, where rounding would
    // give 8.
    dispatch_server_message(R"({"message_type":"s2p_measure_latency","sec":5,"nsec":7.9})", owner, client);
    const std::int64_t after = seconds_now();

    const json& reply = client.last_reply;
    EXPECT_EQ(reply["message_type"], "p2s_measure_latency");
    // The two numbers of the request come back beside the plg_ pair, which is read from the clock
    // here.
    EXPECT_EQ(reply["sec"], 5);
    EXPECT_EQ(reply["nsec"], 7);
    EXPECT_GE(reply["plg_sec"].get<std::int64_t>(), before);
    EXPECT_LE(reply["plg_sec"].get<std::int64_t>(), after);
    // The nanoseconds must be the part within the current second, from 0 to 999999999, not a
    // total.
    EXPECT_GE(reply["plg_nsec"].get<std::int64_t>(), 0);
    EXPECT_LT(reply["plg_nsec"].get<std::int64_t>(), 1000000000);
}

TEST(tr_messages, audio_format_is_written_in_key_order_with_the_codec_name)
{
    shared::audio_format opus;
    opus.sample_rate = 48000;
    opus.bit_depth = 0;
    opus.is_float = true;
    opus.num_channels = 2;
    opus.codec = 3;
    opus.bitrate = 128000;
    opus.channel_mask = 3;
    // Compared as text to pin the number forms: sample_rate and bitrate are written as
    // floating-point values, hence 48000.0 and 128000.0, while the channel mask 3 becomes the hex
    // string "0x3". With no channel names given, the channel_names key is left out altogether.
    EXPECT_EQ(tr_msg::dump_compact(shared::json_for_audio_format(opus, {})),
              R"({"bit_depth":0,"bitrate":128000.0,"channel_mask":"0x3","codec":"opus","is_float":true,)"
              R"("message_type":"p2s_audio_format","num_channels":2,"sample_rate":48000.0})");

    // Same format with only the codec number changed: 3 was written as "opus", while 7 falls back
    // to "raw" and is not refused.
    shared::audio_format odd = opus;
    odd.codec = 7;
    const json named = shared::json_for_audio_format(odd, {{0, "L"}, {5, "R"}});
    EXPECT_EQ(named["codec"], "raw");
    // Only the names are sent, in index order; the indices 0 and 5 are dropped and the gap between
    // them leaves no empty entries.
    EXPECT_EQ(named["channel_names"], json::array({"L", "R"}));
}

TEST(tr_messages, builders_use_the_wire_types_and_serialisations)
{
    // The pretty form indents by four spaces and ends without a newline; the compact form in the
    // checks below has no whitespace between tokens.
    EXPECT_EQ(tr_msg::dump_pretty(tr_msg::p2s_mute(true)),
              "{\n    \"is_muted\": true,\n    \"message_type\": \"p2s_mute\"\n}");
    // The flags go out as hex text, here 3 as "0x3", the same form that flags_from_text reads
    // back.
    EXPECT_EQ(
        tr_msg::dump_compact(tr_msg::p2s_output({"O", "Main", 2, 2, 3})),
        R"({"message_type":"p2s_output","output":{"base_num":2,"flags":"0x3","id":"O","name":"Main","num_channels":2}})");
    // The absent optional leaves no key behind, not a null. In the frame rate the two booleans are
    // written as the numbers 1 and 0.
    EXPECT_EQ(
        tr_msg::dump_compact(tr_msg::p2s_sync(1.5, 6.0, std::nullopt, tr_msg::sync_frame_rate_t{30, true, false})),
        R"({"frate":{"b":30,"d":1,"p":0},"message_type":"p2s_sync","ppq":6.0,"sec":1.5})");
    const std::uint8_t note_on[] = {0x90, 0x3c, 0x7f};
    // Each byte becomes two lowercase hex digits with no separator, so 0x90, 0x3c, 0x7f give
    // "903c7f". The count of 3 has to match the array, as a pointer carries no length. The last
    // two arguments are not checked here.
    EXPECT_EQ(tr_msg::p2s_midi(note_on, 3, 1, 500)["bytes"], "903c7f");
    // The boolean is sent as a word: false becomes "declined".
    EXPECT_EQ(tr_msg::dump_compact(tr_msg::p2s_chat_authorize_user("u1", false)),
              R"({"decision":"declined","message_type":"p2s_chat_authorize_user","user_web_id":"u1"})");
    // A name with invalid UTF-8 is still sent (replaced), never thrown.
    EXPECT_NO_THROW(tr_msg::dump_compact(tr_msg::p2s_session_name("bad \xff name")));
}

// Covers how flag texts are read when they are short, carry trailing characters or exceed 32 bits;
// each gives a number, not an error.
TEST(tr_messages, flags_text_reads_hex_after_the_prefix)
{
    // An empty text and a bare prefix both count as no flags.
    EXPECT_EQ(tr_msg::flags_from_text(""), 0u);
    EXPECT_EQ(tr_msg::flags_from_text("0x"), 0u);
    EXPECT_EQ(tr_msg::flags_from_text("0x3"), 3u);
    // Reading stops at the first character that is not a hex digit: 1f is 31 and the zz is
    // ignored.
    EXPECT_EQ(tr_msg::flags_from_text("0x1fzz"), 31u);
    // The value needs 33 bits. Capping it and dropping the top bit both give 0xffffffff, so this
    // check does not tell the two apart.
    EXPECT_EQ(tr_msg::flags_from_text("0x1ffffffff"), 0xffffffffu);
    // The opposite direction: zero still gets the prefix and one digit, not an empty text.
    EXPECT_EQ(tr_msg::hex_text(0), "0x0");
}
