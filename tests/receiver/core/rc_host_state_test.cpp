// The receiver's host-state document: layout and round trip, the scrambled
// password's bytes, refused blocks, the reconnection rule and random blocks.

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/host_state_fuzz.h"

using nlohmann::json;

namespace
{

// Sets the optional members as well as the plain ones, so the round trip can show the loss of any
// of them. Only connecting keeps its default, which the layout test expects as false.
// refused_blocks changes one member at a time in this state's JSON, so the state must stay valid
// itself, or its cases would be refused for the wrong reason.
rc_host_state_t sample_state()
{
    rc_host_state_t s;
    s.link = "https://coord.example:8443/sessions/?sess_id=abc#out1";
    // The second argument is the phrase number, which scrambled_password_bytes_survive runs from 0
    // up to c_num_phrases - 1. The state carries the scrambled form; clear text appears only after
    // decode_password.
    s.enc_password = shared::credentials_t::encode_password("secret", 3);
    s.connected = true;
    s.save_time = 1760000000;
    s.sync = true;
    s.midi_port_num = 2;
    s.midi_stream_id = "midi7";
    s.enable_midi_out = false;
    s.virtual_midi_out = true;
    s.daw_midi_out = false;
    s.midi_user_latency = 0.25;
    rc_host_state_mtc_t m;
    m.is_on = true;
    // Rate and output are indices here but names in the text: 2 becomes "30d" for fps and
    // "mtc_out_ext_device" for output. Changing either index means changing the strings the layout
    // test looks for.
    m.fps = 2;
    m.offset_frames = -12;
    m.output = 2;
    m.output_device_id = "dev-id";
    m.output_device_name = "Dev";
    s.mtc = m;
    s.talkback_plugin_id = "0a1b-r-Unknown";
    return s;
}

// Puts an eight-byte length in front of the text without checking one against the other, so a
// block can claim more than it carries. With n = 100 and the 12 characters of {"version":1 the
// block is 20 bytes long and gets reported as truncated.
std::string block_with_length(uint64_t n, const std::string& text)
{
    std::string b(8, '\0');
    std::memcpy(&b[0], &n, 8); // the build machines are little-endian
    return b + text;
}

// The length counts the text alone, not the eight bytes that hold it.
std::string block_of(const std::string& text)
{
    return block_with_length(text.size(), text);
}

rc_host_state_read_t read(const std::string& block)
{
    return rc_host_state_read(block.data(), int(block.size()));
}

// Pins the written form first and reads it back second, because a writer and reader that changed
// together would still pass a round trip while projects already saved stopped loading.
TEST(rc_host_state, block_layout_and_round_trip)
{
    const rc_host_state_t s = sample_state();
    const std::string block = rc_host_state_block(s);
    const std::string text = rc_host_state_text(s);
    ASSERT_EQ(block, block_of(text));
    // Proves compact output only because no value in sample_state() contains a space; a device
    // name with one would fail here.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // With position 0, rfind can match only at the very start, so this is a prefix test. The keys
    // come out in alphabetical order, which puts connection_state first and virtual_midi_out last,
    // before the closing brace.
    EXPECT_EQ(text.rfind("{\"connection_state\":{\"connected\":true,\"connecting\":false,\"save_time\":1760000000}", 0),
              0u);
    EXPECT_NE(text.find("\"version\":1,\"virtual_midi_out\":true}"), std::string::npos);
    EXPECT_NE(text.find("\"fps\":\"30d\""), std::string::npos);
    EXPECT_NE(text.find("\"output\":\"mtc_out_ext_device\""), std::string::npos);
    // The password is stored scrambled, never in clear.
    EXPECT_EQ(text.find("secret"), std::string::npos);

    const rc_host_state_read_t r = read(block);
    ASSERT_EQ(r.result, rc_host_state_read_e::ok);
    EXPECT_EQ(r.state.link, s.link);
    EXPECT_EQ(shared::credentials_t::decode_password(r.state.enc_password), "secret");
    EXPECT_TRUE(r.state.connected);
    EXPECT_FALSE(r.state.connecting);
    EXPECT_EQ(r.state.save_time, s.save_time);
    // sync is an optional, so it is compared with a value: EXPECT_TRUE would ask only whether it
    // holds something and pass for a stored false.
    EXPECT_EQ(r.state.sync, true);
    EXPECT_EQ(r.state.midi_port_num, 2);
    EXPECT_EQ(r.state.midi_stream_id, "midi7");
    EXPECT_EQ(r.state.enable_midi_out, false);
    EXPECT_EQ(r.state.virtual_midi_out, true);
    EXPECT_EQ(r.state.daw_midi_out, false);
    EXPECT_EQ(r.state.midi_user_latency, 0.25);
    ASSERT_TRUE(r.state.mtc.has_value());
    EXPECT_EQ(r.state.mtc->is_on, true);
    EXPECT_EQ(r.state.mtc->fps, 2);
    EXPECT_EQ(r.state.mtc->offset_frames, -12);
    EXPECT_EQ(r.state.mtc->output, 2);
    EXPECT_EQ(r.state.mtc->output_device_id, "dev-id");
    EXPECT_EQ(r.state.mtc->output_device_name, "Dev");
    EXPECT_EQ(r.state.talkback_plugin_id, "0a1b-r-Unknown");
}

// An empty connection_state and a version are enough for a block to be accepted. Unknown names for
// the mtc rate and output, and a talkback id of the wrong type, are dropped one by one without
// refusing the block, unlike a numeric mtc rate, which refused_blocks expects to be broken.
TEST(rc_host_state, absent_members_keep_current_values)
{
    const rc_host_state_read_t r = read(block_of("{\"connection_state\":{},\"version\":1,\"mtc\":{\"fps\":\"29\","
                                                 "\"output\":\"nowhere\"},\"talkback_plugin_id\":5}"));
    ASSERT_EQ(r.result, rc_host_state_read_e::ok);
    EXPECT_EQ(r.state.link, "");
    EXPECT_EQ(r.state.enc_password, "");
    // The port has no absent state and falls back to 1.
    EXPECT_EQ(r.state.midi_port_num, 1);
    // For an optional this asks whether a value is present, so even a stored false would fail the
    // check.
    EXPECT_FALSE(r.state.sync || r.state.enable_midi_out || r.state.virtual_midi_out || r.state.daw_midi_out ||
                 r.state.midi_user_latency || r.state.talkback_plugin_id);
    ASSERT_TRUE(r.state.mtc.has_value());
    EXPECT_FALSE(r.state.mtc->fps || r.state.mtc->output || r.state.mtc->is_on);
    // "mtc" that is not an object is left alone.
    EXPECT_FALSE(read(block_of("{\"connection_state\":{},\"version\":1,\"mtc\":3}")).state.mtc);
}

TEST(rc_host_state, scrambled_password_bytes_survive)
{
    // Passwords whose scrambled bytes are not UTF-8 (non-ASCII letters), and
    // control characters, come back byte for byte with every phrase.
    for (const std::string password : {"", "pässwörd", "\xce\xbb\xce\xbc", "a\x01\x7f\"\\b", "€uro"})
        for (unsigned k = 0; k < shared::credentials_t::c_num_phrases; ++k)
        {
            rc_host_state_t s = sample_state();
            s.enc_password = shared::credentials_t::encode_password(password, k);
            const rc_host_state_read_t r = read(rc_host_state_block(s));
            ASSERT_EQ(r.result, rc_host_state_read_e::ok) << k;
            EXPECT_EQ(r.state.enc_password, s.enc_password) << k;
            EXPECT_EQ(shared::credentials_t::decode_password(r.state.enc_password), password) << k;
        }
    // An ASCII password keeps the form saved projects already carry.
    const std::string enc = shared::credentials_t::encode_password("secret", 1);
    rc_host_state_t s = sample_state();
    s.enc_password = enc;
    EXPECT_EQ(json::parse(rc_host_state_text(s))["enc_password"], enc);
    // A phrase number of 7 or more restores an empty password and the rest of the state.
    const rc_host_state_read_t r = read(block_of("{\"connection_state\":{},\"enc_password\":\"\\u0009abc\","
                                                 "\"link\":\"l\",\"version\":1}"));
    ASSERT_EQ(r.result, rc_host_state_read_e::ok);
    EXPECT_EQ(shared::credentials_t::decode_password(r.state.enc_password), "");
    EXPECT_EQ(r.state.link, "l");
}

TEST(rc_host_state, refused_blocks)
{
    // Edits the parsed sample and frames it again with a fresh length, so the length field always
    // fits and only the changed member can cause the refusal.
    auto with = [](const std::function<void(json&)>& change)
    {
        json js = json::parse(rc_host_state_text(sample_state()));
        change(js);
        return block_of(js.dump());
    };
    const std::string valid = rc_host_state_block(sample_state());
    using e = rc_host_state_read_e;
    // Two limits show in the length cases. A claimed length of exactly 2^31 with little data is
    // truncated and one more is too_long, yet a complete state of just over 2 MiB is too_long as
    // well, although its length is far below 2^31.
    const struct
    {
        const char* name;
        std::string block;
        rc_host_state_read_e expected;
    } cases[] = {
        {"empty", "", e::broken},
        {"shorter than the length field", std::string(7, '\0'), e::broken},
        {"20 bytes saying 100", block_with_length(100, "{\"version\":1"), e::truncated},
        {"cut one byte short", valid.substr(0, valid.size() - 1), e::truncated},
        {"length 2^31 with little data", block_with_length(uint64_t(1) << 31, "{}"), e::truncated},
        {"length 2^31+1", block_with_length((uint64_t(1) << 31) + 1, "{}"), e::too_long},
        {"length 2^64-1", block_with_length(~uint64_t(0), "{}"), e::too_long},
        {"a whole 2 MiB state", with([](json& j) { j["padding"] = std::string(2 << 20, 'p'); }), e::too_long},
        {"not JSON", block_of("version=1"), e::broken},
        {"invalid UTF-8", block_of("{\"version\":1,\"connection_state\":{},\"link\":\"\xff\"}"), e::broken},
        {"an array", block_of("[1]"), e::broken},
        {"nested 200000 deep, unclosed", block_of(std::string(200000, '[')), e::broken},
        {"version 2", with([](json& j) { j["version"] = 2; }), e::wrong_version},
        {"no version", with([](json& j) { j.erase("version"); }), e::wrong_version},
        {"version as text", with([](json& j) { j["version"] = "1"; }), e::broken},
        {"no connection state", with([](json& j) { j.erase("connection_state"); }), e::broken},
        {"connection state a list", with([](json& j) { j["connection_state"] = json::array(); }), e::broken},
        {"connected a number", with([](json& j) { j["connection_state"]["connected"] = 1; }), e::broken},
        {"save time a float", with([](json& j) { j["connection_state"]["save_time"] = 1.5; }), e::broken},
        {"save time beyond 63 bits", with([](json& j) { j["connection_state"]["save_time"] = ~uint64_t(0); }),
         e::broken},
        {"link a number", with([](json& j) { j["link"] = 1; }), e::broken},
        {"password a number", with([](json& j) { j["enc_password"] = 1234; }), e::broken},
        {"byte-form password beyond U+00FF", with([](json& j) { j["enc_password"] = "\x11\xe2\x82\xac"; }), e::broken},
        {"sync a text", with([](json& j) { j["sync"] = "true"; }), e::broken},
        {"port beyond 32 bits", with([](json& j) { j["midi_port_num"] = 1ll << 40; }), e::broken},
        {"latency a text", with([](json& j) { j["midi_user_latency"] = "0.1"; }), e::broken},
        {"mtc switch a number", with([](json& j) { j["mtc"]["is_on"] = 1; }), e::broken},
        {"mtc rate a number", with([](json& j) { j["mtc"]["fps"] = 25; }), e::broken},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const rc_host_state_read_t r = read(c.block);
        EXPECT_EQ(int(r.result), int(c.expected));
        // Nothing of a refused block comes back.
        EXPECT_EQ(r.state.link, "");
        EXPECT_EQ(r.state.enc_password, "");
        // The sample sets sync, so a reader that filled the state as it went and refused the block
        // at a later member would leave a value here.
        EXPECT_FALSE(r.state.sync.has_value());
    }
    // A null pointer with a positive size and a negative size with good data cannot be expressed
    // through read(), so both go to the reader directly.
    EXPECT_EQ(rc_host_state_read(nullptr, 100).result, rc_host_state_read_e::broken);
    EXPECT_EQ(rc_host_state_read(valid.data(), -1).result, rc_host_state_read_e::broken);
}

// Either flag is enough, but the save must be recent: 4 seconds ago still reconnects, 5 does not,
// and a save time ahead of the clock counts as recent. For INT64_MIN a plain now - save_time would
// overflow, and the answer must still be false.
TEST(rc_host_state, reconnection_rule)
{
    const int64_t now = 1760000000;
    const struct
    {
        bool connecting, connected;
        int64_t save_time;
        bool expected;
    } cases[] = {
        {false, true, now - 3, true},   {false, true, now - 4, true},   {false, true, now - 5, false},
        {true, false, now - 3, true},   {false, false, now, false},     {false, true, now + 3600, true},
        {true, true, INT64_MIN, false}, {true, false, INT64_MAX, true},
    };
    for (const auto& c : cases)
    {
        rc_host_state_t s;
        s.connecting = c.connecting;
        s.connected = c.connected;
        s.save_time = c.save_time;
        EXPECT_EQ(rc_host_state_reconnects(s, now), c.expected) << c.save_time - now;
    }
    // The clock can lie near the bottom of the range too; a save time left at its default then
    // still counts as recent.
    rc_host_state_t s;
    s.connected = true;
    EXPECT_TRUE(rc_host_state_reconnects(s, INT64_MIN + 1));
}

// A refused block only has to return without crashing. An accepted one must give a state that the
// writer turns into a block the reader accepts again, so odd values cannot get in and then spoil
// the next save.
TEST(rc_host_state, fuzz_random_and_mutated_blocks)
{
    // The fixed seed gives the same number sequence on each run, so a failing block can be
    // produced again.
    std::mt19937_64 rng(20261214);
    const std::string valid = rc_host_state_block(sample_state());
    int accepted = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const std::string b = sonvia::test::mutated_host_state_block(valid, i, rng);
        const rc_host_state_read_t r = rc_host_state_read(b.data(), int(b.size()));
        if (r.result == rc_host_state_read_e::ok)
        {
            ++accepted;
            const std::string again = rc_host_state_block(r.state);
            ASSERT_EQ(rc_host_state_read(again.data(), int(again.size())).result, rc_host_state_read_e::ok);
        }
    }
    // Without an accepted block the write-and-read check above would never have run and the test
    // would pass empty.
    EXPECT_GT(accepted, 0);
}

} // namespace
