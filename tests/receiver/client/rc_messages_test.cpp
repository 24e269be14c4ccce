// The receiver's message readers and builders, and the reading of discovery replies.

#include <gtest/gtest.h>

#include "common/url_text.h"
#include "receiver/client/coord_recv.h"
#include "receiver/client/rc_messages.h"
#include "receiver/client/ws_client_recv.h"

using nlohmann::json;

namespace
{

// Builds a complete, valid message for 16-bit stereo, whose bitrate is 48000 * 16 * 2 = 1536000.
// The keys in changes replace the defaults or are added to them, so a test spells out just what it
// varies.
json format_message(json changes = json::object())
{
    json m = {{"message_type", "p2s_audio_format"},
              {"sample_rate", 48000},
              {"bit_depth", 16},
              {"is_float", false},
              {"num_channels", 2},
              {"codec", "raw"},
              {"bitrate", 1536000}};
    m.update(changes);
    return m;
}

} // namespace

TEST(rc_messages, audio_format_reading)
{
    const auto plain = rc_msg::read_audio_format(format_message());
    EXPECT_EQ(plain.format.num_channels, 2);
    EXPECT_EQ(plain.format.codec, 0);
    // latency_sec and output_id may be missing: the reader then leaves them empty rather than
    // inventing a value.
    EXPECT_FALSE(plain.latency_sec);
    EXPECT_FALSE(plain.output_id);

    const auto full = rc_msg::read_audio_format(format_message({{"num_channels", 24},
                                                                {"codec", "opus"},
                                                                {"channel_names", {"L", "R"}},
                                                                {"channel_mask", "0x3"},
                                                                {"latency_sec", 0.25},
                                                                {"output_id", "o-1"}}));
    EXPECT_EQ(full.format.num_channels, 16); // capped
    EXPECT_EQ(full.format.codec, 3);
    // The mask arrives as hexadecimal text: "0x3" sets bits 0 and 1, which gives 3.
    EXPECT_EQ(full.format.channel_mask, 3u);
    // The message holds a plain list of names; the reader keys each by its position, so "L"
    // becomes channel 0 and "R" channel 1.
    EXPECT_EQ(full.names, (rc_channel_names_t{{0, "L"}, {1, "R"}}));
    EXPECT_EQ(*full.latency_sec, 0.25);
    EXPECT_EQ(*full.output_id, "o-1");

    // More names than channels are cut to the channel count; an unknown codec is raw.
    const auto mono = rc_msg::read_audio_format(
        format_message({{"num_channels", 1}, {"channel_names", {"a", "b", "c"}}, {"codec", "flac"}}));
    EXPECT_EQ(mono.names.size(), 1u);
    EXPECT_EQ(mono.format.codec, 0);
}

TEST(rc_messages, audio_format_refusals)
{
    // Each entry spoils one field of an otherwise valid message, so a throw can be put down to
    // that field. The reader has to refuse such values outright, unlike a channel count of 24,
    // which it lowers to 16.
    const std::vector<json> bad = {
        {{"sample_rate", "48000"}},  // mistyped
        {{"is_float", 0}},           // not a boolean
        {{"num_channels", 0}},       // no channel: never reaches a division
        {{"num_channels", -3}},      //
        {{"num_channels", 1e300}},   // enormous float
        {{"sample_rate", 1e12}},     // out of bounds
        {{"sample_rate", 100}},      //
        {{"bit_depth", 1e20}},       //
        {{"latency_sec", 0}},        // latency must be in (0, 10]
        {{"latency_sec", 11}},       //
        {{"latency_sec", -1}},       //
        {{"channel_names", {1, 2}}}, // names must be texts
        {{"output_id", 5}},          //
    };
    for (const json& change : bad)
        EXPECT_ANY_THROW(rc_msg::read_audio_format(format_message(change))) << change.dump();
    json missing = format_message();
    // codec has to be present, although an unknown codec name is accepted as raw.
    missing.erase("codec");
    EXPECT_ANY_THROW(rc_msg::read_audio_format(missing));
}

TEST(rc_messages, outputs)
{
    const json m = {{"message_type", "s2a_outputs"},
                    {"outputs",
                     {{{"id", "a"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x3"}},
                      {{"name", "No id"}, {"base_num", 1}},
                      {{"id", "b"}, {"name", "Unset"}}, // base_num -1
                      {{"id", "c"}, {"name", "Bad"}, {"base_num", 2}, {"num_channels", -1}},
                      {{"id", "d"}, {"name", "Late"}, {"base_num", 5}, {"flags", "0x"}},
                      {{"id", "e"}, {"name", "Early"}, {"base_num", 3}}}}};
    const stream_db_t db = rc_msg::read_outputs(m);
    const auto list = db.ordered();
    // Of the six entries, the one without an id, the one without base_num and the one with a
    // negative num_channels are skipped without failing the message. ordered() then sorts by
    // base_num: a (0), e (3), d (5), although d comes before e in the message.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->id, "a");
    EXPECT_EQ(list[0]->flags, 3u);
    EXPECT_EQ(list[1]->id, "e");
    // An entry that gives no num_channels counts as one channel.
    EXPECT_EQ(list[1]->num_channels, 1);
    EXPECT_EQ(list[2]->id, "d");
    // "0x" has no digits after the prefix; it reads as no flags and the entry is kept.
    EXPECT_EQ(list[2]->flags, 0u);
    EXPECT_EQ(db.by_name.count("Main"), 1u);
    EXPECT_EQ(db.by_id.count("e"), 1u);

    // A missing or null list gives an empty result, while a base_num far beyond the integer range
    // makes the whole read throw instead of skipping the entry.
    EXPECT_TRUE(rc_msg::read_outputs(json{{"message_type", "s2a_outputs"}}).by_id.empty());
    EXPECT_TRUE(rc_msg::read_outputs(json{{"outputs", nullptr}}).by_id.empty());
    EXPECT_ANY_THROW(rc_msg::read_outputs(json{{"outputs", {{{"id", "x"}, {"name", "n"}, {"base_num", 1e40}}}}}));
}

TEST(rc_messages, frame_rate_and_channel_names)
{
    // No frate, a frate that is not an object and a frate without "b" all mean that there is no
    // rate, and the reader returns an empty optional. A rate that is present but negative throws
    // instead.
    EXPECT_FALSE(rc_msg::read_frame_rate(json{{"sec", 1}}));
    EXPECT_FALSE(rc_msg::read_frame_rate(json{{"frate", 25}}));
    EXPECT_FALSE(rc_msg::read_frame_rate(json{{"frate", {{"d", 1}}}}));
    // The flags may be booleans or numbers here: true sets drop_frame and 0 clears pull_down. The
    // is_float field of the audio format is stricter and refuses 0.
    const auto rate = rc_msg::read_frame_rate(json{{"frate", {{"b", 30}, {"d", true}, {"p", 0}}}});
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->rate, 30);
    EXPECT_TRUE(rate->drop_frame);
    EXPECT_FALSE(rate->pull_down);
    EXPECT_ANY_THROW(rc_msg::read_frame_rate(json{{"frate", {{"b", -5}}}}));

    // Unusable indexes are left out and counted instead of failing the list. With at most 16
    // channels the indexes run from 0 to 15, so 16 is just past the end; together with -1 and 1e9
    // that makes three dropped.
    size_t dropped = 0;
    const auto names = rc_msg::read_channel_names(json::parse(R"([{"index":0,"name":"L"},{"index":1,"name":"R"},
        {"index":16,"name":"x"},{"index":-1,"name":"y"},{"index":1e9,"name":"z"}])"),
                                                  dropped);
    EXPECT_EQ(names, (rc_channel_names_t{{0, "L"}, {1, "R"}}));
    EXPECT_EQ(dropped, 3u);
}

TEST(rc_messages, midi_bytes_and_time)
{
    EXPECT_EQ(rc_msg::decode_midi_hex("903c7f"), (std::vector<uint8_t>{0x90, 0x3c, 0x7f}));
    EXPECT_EQ(rc_msg::decode_midi_hex("903C7F"), (std::vector<uint8_t>{0x90, 0x3c, 0x7f}));
    EXPECT_EQ(rc_msg::decode_midi_hex("90 3c"), (std::vector<uint8_t>{0x90, 0x3c}));
    // A single digit is only half a byte, so the result is empty rather than a guessed value.
    // Letter case and a space between bytes make no difference.
    EXPECT_TRUE(rc_msg::decode_midi_hex("9").empty());
    EXPECT_TRUE(rc_msg::decode_midi_hex("").empty());

    // 2 s plus 500000000 ns is 2.5 s, which binary floating point holds exactly, so comparing for
    // equality works. A negative second or a missing nsec gives 0.
    EXPECT_EQ(rc_msg::midi_time(json{{"sec", 2}, {"nsec", 500000000}}), 2.5L);
    EXPECT_EQ(rc_msg::midi_time(json{{"sec", -1}, {"nsec", 5}}), 0.0L);
    EXPECT_EQ(rc_msg::midi_time(json{{"sec", 3}}), 0.0L);
}

TEST(rc_messages, binary_frame_kind)
{
    // In both video frames the tag "!vide" stands just before the last byte. The explicit length 6
    // keeps the zero byte in the second string, which would otherwise end at it. "!vid" and the
    // empty frame are shorter than the tag, so the check has to respect the size it is given.
    struct
    {
        std::string frame;
        bool video;
    } cases[] = {
        {std::string("abc!videx"), true},
        {std::string("!vide\0", 6), true},
        {std::string("abc!vidfx"), false},
        {std::string("!vid"), false},
        {std::string(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rc_msg::is_video_frame(c.frame.data(), c.frame.size()), c.video) << c.frame;
}

TEST(rc_messages, sent_messages)
{
    // dump() writes object keys in alphabetical order, so the expected text does not depend on the
    // order in which the builder sets them.
    EXPECT_EQ(rc_msg::b2s_change_output("o2").dump(), R"({"id":"o2","message_type":"b2s_change_output"})");
    // Four different numbers show which argument lands in which key; a swap of seconds and
    // nanoseconds would change the text.
    EXPECT_EQ(rc_msg::b2s_measure_latency(1, 2, 3, 4).dump(),
              R"({"br_nsec":4,"br_sec":3,"message_type":"b2s_measure_latency","nsec":2,"sec":1})");
    // SHA-256 of "pwS1".
    EXPECT_EQ(rc_msg::password_proof("pw", "S1").size(), 64u);
    // Both pairs join to the text "S1", so equal digests show that the password is followed
    // directly by the second argument.
    EXPECT_EQ(rc_msg::password_proof("", "S1"), rc_msg::password_proof("S", "1"));
    const json telemetry = rc_msg::make_telemetry("Unknown", false, "Linux 6");
    // Comparing the whole object also proves that no further key is present for an "Unknown" name.
    EXPECT_EQ(telemetry, (json{{"os", "Linux 6"}, {"os_kind", "linux"}}));
    EXPECT_EQ(rc_msg::make_telemetry("Reaper", true, "Linux 6").value("plugin_type", ""), "vst3");
    EXPECT_TRUE(shared::is_usable_output_id("a-b_9"));
    // An output id becomes a path segment of the relay URL, as in ws_client_recv_url() below, so
    // "../x" must not pass.
    EXPECT_FALSE(shared::is_usable_output_id("../x"));
    EXPECT_FALSE(shared::is_usable_output_id(""));
}

TEST(coord_recv, find_agent_request)
{
    EXPECT_EQ(coord_recv_t::find_agent_request(coord_recv_t::client_e::receiver, "S1").dump(),
              R"({"client":"sonvia-receiver","client_version":648,"message_type":"find_agent","sess_id":"S1"})");
}

TEST(coord_recv, replies)
{
    // The rows follow the order of the decisions: a failed request counts before the body is
    // looked at, then the body must be an object, then http_status selects the outcome. A body
    // without a status is handled like 500.
    struct
    {
        const char* name;
        request_error_e error;
        json body;
        bool error_flag;
        bool waiting;
        std::string text;
        bool mandatory;
    } cases[] = {
        {"no connection", req_err_no_connection, nullptr, true, false, "No internet connection", false},
        {"server", req_err_server, nullptr, true, false, "Server error", false},
        {"unknown code", request_error_e(7), nullptr, true, false, "Server error", false},
        {"not an object", req_err_none, json::array({1}), true, false, "Server error", false},
        {"404", req_err_none, {{"http_status", 404}}, true, true, "Waiting for Transmitter", false},
        {"426 bare", req_err_none, {{"http_status", 426}}, true, false, "plug-in update required", true},
        {"426 message",
         req_err_none,
         {{"http_status", 426}, {"update_info", {{"update_message", "Get 3.0"}, {"update_mandatory", false}}}},
         true,
         false,
         "Get 3.0",
         true},
        {"503", req_err_none, {{"http_status", 503}}, true, false, "server error, http_status: 503", false},
        {"no status", req_err_none, json::object(), true, false, "server error, http_status: 500", false},
        {"mistyped", req_err_none, {{"http_status", 200}, {"host", 5}}, true, false, "Server error", false},
        {"200", req_err_none, {{"http_status", 200}, {"host", "r:1"}}, false, false, "", false},
    };
    for (const auto& c : cases)
    {
        const con_recv_t con = coord_recv_t::con_recv_from_reply(c.error, c.body);
        // complete is set for failures too: it says that the discovery has ended, and error says
        // how.
        EXPECT_TRUE(con.complete) << c.name;
        EXPECT_EQ(con.error, c.error_flag) << c.name;
        // Only 404 sets waiting, and it sets error as well, so code that checks error alone cannot
        // tell a missing transmitter from a real failure.
        EXPECT_EQ(con.waiting, c.waiting) << c.name;
        EXPECT_EQ(con.error_text, c.text) << c.name;
        // Status 426 by itself makes the update mandatory: the row "426 message" sends
        // update_mandatory false and still expects true. Only the text is taken from update_info.
        EXPECT_EQ(con.update_mandatory, c.mandatory) << c.name;
    }

    const con_recv_t ok = coord_recv_t::con_recv_from_reply(
        req_err_none, {{"http_status", 200}, {"proto", "wss"}, {"host", "relay:8443"}, {"tracker", "T"}});
    EXPECT_EQ(ok.host, "relay:8443");
    EXPECT_EQ(ok.tracker, "T");
    // The reply names neither this port nor ws_root, so both keep the defaults of con_recv_t.
    EXPECT_EQ(ok.tb_h3_port, 7239);
    EXPECT_EQ(ok.ws_root, "connections/b2s/");
    // The URL is the host, then ws_root, which brings its own trailing slash, then the session and
    // the output, each followed by a slash.
    EXPECT_EQ(ws_client_recv_url(ok, "S", "O"), "wss://relay:8443/connections/b2s/S/O/");
    con_recv_t plain;
    plain.host = "relay:1";
    EXPECT_EQ(ws_client_recv_url(plain, "S", "O"), "wss://relay:1/connections/b2s/S/O/"); // "ws" is taken as TLS
}
