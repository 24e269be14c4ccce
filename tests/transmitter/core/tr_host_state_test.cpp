// The transmitter's host-state document: layout, round trip, refused blocks,
// the stream format rule, the resume rule, and random blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "transmitter/core/tr_host_state.h"
#include "tests/support/host_state_fuzz.h"

using json = nlohmann::json;

namespace
{
// Fills the document with values that differ from zero, empty and false almost throughout, so a
// member lost on the way shows up. The two-byte UTF-8 character at the end of the name checks that
// non-ASCII text passes through unchanged.
tr_host_state_t sample_state()
{
    tr_host_state_t s;
    s.session_name = "Night session \xc3\xa9";
    // The bitrate agrees with the other numbers: 44100 samples x 24 bits x 2 channels = 2116800.
    // The mask 0x3 has one bit set for each of the two channels.
    s.format = {44100, 24, true, 2, 0, 2116800, 0x3};
    s.req_password = "hunter2";
    s.req_password_on = true;
    s.latency = 1.25;
    s.output_id = "a1b2c3";
    s.output_base_num = 7;
    s.output_name = "Main mix";
    s.transport = {false, true, 12.5};
    s.has_connection_state = true;
    s.is_logged_in = true;
    s.transmits = true;
    s.save_time = 1765700000;
    s.channel_subset = true;
    s.talkback_plugin_id = "0f1e2d3c-aaaa-bbbb-cccc-000000000000-t-Host";
    return s;
}

// Puts an honest length field before the text, so whatever the reader objects to is in the text
// itself. For "[5]" the field holds 3 and the block is 11 bytes long.
std::string block_of(const std::string& text)
{
    std::string b(8, '\0');
    uint64_t n = text.size();
    std::memcpy(&b[0], &n, 8); // little-endian machine
    return b + text;
}

// Here the announced length is independent of the text that follows, which is how the refusal
// table builds blocks that promise more than they carry.
std::string block_with_length(uint64_t n, const std::string& text)
{
    std::string b(8, '\0');
    std::memcpy(&b[0], &n, 8);
    return b + text;
}

// Passes the true size of the buffer, so the reader can compare it with the length field inside.
// The cast to int holds because the largest block built here is a little over 2 MiB.
tr_host_state_read_t read(const std::string& block)
{
    return tr_host_state_read(block.data(), int(block.size()));
}

// Goes through the real writer, so each test starts from a document the reader accepts and a
// refusal can only come from the one change made to it.
json sample_json()
{
    return json::parse(tr_host_state_text(sample_state()));
}
} // namespace

// Checks the writer against fixed expectations first and only then reads the block back. A round
// trip alone would not notice a layout change made to writer and reader together, which would make
// states already saved unreadable.
TEST(tr_host_state, block_layout_and_round_trip)
{
    const tr_host_state_t s = sample_state();
    const std::string block = tr_host_state_block(s);
    const std::string text = tr_host_state_text(s);
    ASSERT_EQ(block.size(), 8 + text.size());
    uint64_t n = 0;
    std::memcpy(&n, block.data(), 8);
    EXPECT_EQ(n, text.size());
    EXPECT_EQ(block.substr(8), text);

    // Compact, keys in byte order, all eleven members.
    const json js = json::parse(text);
    // nlohmann::json keeps object keys sorted and dumps without spaces by default, so equality
    // with a fresh dump proves both properties at once, and also that the accented character was
    // written as raw UTF-8 and not as an escape.
    EXPECT_EQ(text, js.dump());
    EXPECT_EQ(text.rfind("{\"audio_format\":{", 0), 0u);
    EXPECT_NE(text.find(",\"version\":5}"), std::string::npos);
    EXPECT_EQ(js.size(), 11u);
    // The codec number 0 is stored by name and the mask as hexadecimal text. Both forms matter to
    // the reader: a mask given as a number is among the refused blocks below. JSON numbers compare
    // by value, so 44100.0 here would also match an integer 44100.
    EXPECT_EQ(js["audio_format"], json({{"message_type", "p2s_audio_format"},
                                        {"sample_rate", 44100.0},
                                        {"bit_depth", 24},
                                        {"is_float", true},
                                        {"num_channels", 2},
                                        {"codec", "raw"},
                                        {"bitrate", 2116800.0},
                                        {"channel_mask", "0x3"}}));
    EXPECT_EQ(js["output"], json({{"id", "a1b2c3"}, {"base_num", 7}, {"name", "Main mix"}}));
    EXPECT_EQ(js["transport_state"],
              json({{"is_transport_control_allowed", false}, {"is_transport_started", true}, {"transport_pos", 12.5}}));
    EXPECT_EQ(js["connection_state"], json({{"is_logged_in", true}, {"transmits", true}, {"save_time", 1765700000}}));
    // The flag is stored as the number 1. A JSON boolean would not compare equal to 1, and the
    // reader refuses one.
    EXPECT_EQ(js["channel_subset"], 1);
    EXPECT_EQ(js["req_password"], "hunter2");

    const tr_host_state_read_t r = read(block);
    ASSERT_EQ(r.result, tr_host_state_read_e::ok);
    const tr_host_state_t& b = r.state;
    EXPECT_EQ(b.session_name, s.session_name);
    EXPECT_EQ(b.format.codec, 0);
    EXPECT_EQ(b.format.bit_depth, 24);
    EXPECT_EQ(b.format.bitrate, 2116800);
    EXPECT_EQ(b.format.channel_mask, 0x3u);
    EXPECT_EQ(b.req_password, "hunter2");
    EXPECT_TRUE(b.req_password_on);
    EXPECT_EQ(b.latency, 1.25);
    EXPECT_EQ(b.output_id, "a1b2c3");
    EXPECT_EQ(b.output_base_num, 7);
    EXPECT_EQ(b.output_name, "Main mix");
    EXPECT_TRUE(b.has_connection_state);
    EXPECT_EQ(b.is_logged_in, true);
    EXPECT_TRUE(b.transmits);
    EXPECT_EQ(b.save_time, 1765700000);
    EXPECT_EQ(b.channel_subset, true);
    EXPECT_EQ(b.talkback_plugin_id, s.talkback_plugin_id);
}

// Absent members have to stay distinguishable from stored zeros, so that the caller can leave its
// current value alone.
TEST(tr_host_state, optional_members_keep_current_values_when_absent)
{
    json js = sample_json();
    for (const char* key :
         {"req_password", "req_password_on", "latency", "channel_subset", "connection_state", "transport_state"})
        js.erase(key);
    // The output object itself is required, only its members are optional. Erasing the whole
    // object would turn this into a broken block.
    js["output"] = json::object();
    js["talkback_plugin_id"] = 42;        // not a string: ignored
    js["audio_format"]["codec"] = "flac"; // unknown: raw
    js["audio_format"].erase("channel_mask");
    js["extra"] = {1, 2, 3};
    // The length field counts the JSON text alone, so the reader has to stop there. Parsing up to
    // the end of the buffer would fail on the appended words.
    const tr_host_state_read_t r = read(block_of(js.dump()) + "trailing bytes are not part of the text");
    ASSERT_EQ(r.result, tr_host_state_read_e::ok);
    EXPECT_EQ(r.state.req_password, "");
    EXPECT_FALSE(r.state.req_password_on);
    // For these optionals the check asks whether a value is present, not what it is: a latency of
    // 0 or a subset flag of false would fail it.
    EXPECT_FALSE(r.state.latency);
    EXPECT_FALSE(r.state.channel_subset);
    EXPECT_FALSE(r.state.has_connection_state);
    EXPECT_FALSE(r.state.output_id || r.state.output_base_num || r.state.output_name);
    EXPECT_FALSE(r.state.talkback_plugin_id);
    // "flac" and "raw" both read as codec 0. Only the codec_known flag, tested further down, tells
    // them apart.
    EXPECT_EQ(r.state.format.codec, 0);
}

TEST(tr_host_state, refused_blocks)
{
    // Applies one change to a fresh copy of the sample and wraps it with a matching length.
    // Changes cannot pile up from row to row, so each verdict belongs to its own row.
    auto with = [](const std::function<void(json&)>& change)
    {
        json js = sample_json();
        change(js);
        return block_of(js.dump());
    };
    const std::string valid = block_of(sample_json().dump());
    using e = tr_host_state_read_e;
    // The verdict depends on the announced length and on the bytes present. 2^31 with two bytes of
    // text is truncated, while 3000000000 is too long whatever follows. A complete 2 MiB state is
    // too long as well, so a much lower limit applies once the data is all there. The 200000
    // brackets stay under that limit and have to be refused by the parser, without exhausting the
    // stack.
    const struct
    {
        const char* name;
        std::string block;
        tr_host_state_read_e expected;
    } cases[] = {
        {"empty", "", e::broken},
        {"shorter than the length field", std::string(7, '\0'), e::broken},
        {"eight zero bytes", std::string(8, '\0'), e::broken},
        {"20 bytes saying 100", block_with_length(100, "{\"version\":5"), e::truncated},
        {"cut one byte short", valid.substr(0, valid.size() - 1), e::truncated},
        {"length 2^31 with little data", block_with_length(uint64_t(1) << 31, "{}"), e::truncated},
        {"length 3 GB", block_with_length(3000000000ull, "{}"), e::too_long},
        {"a whole 2 MiB state", with([](json& j) { j["padding"] = std::string(2 << 20, 'p'); }), e::too_long},
        {"length 2^64-1", block_with_length(~uint64_t(0), "{}"), e::too_long},
        {"not JSON", block_of("version=5"), e::broken},
        {"JSON cut inside a string", block_of(sample_json().dump().substr(0, 40)), e::broken},
        {"invalid UTF-8", block_of("{\"version\":5,\"session_name\":\"\xff\"}"), e::broken},
        {"an array", block_of("[5]"), e::broken},
        {"nested 200000 deep, unclosed", block_of(std::string(200000, '[')), e::broken},
        {"version 4", with([](json& j) { j["version"] = 4; }), e::wrong_version},
        {"no version", with([](json& j) { j.erase("version"); }), e::wrong_version},
        {"version as text", with([](json& j) { j["version"] = "5"; }), e::broken},
        {"version 5.5", with([](json& j) { j["version"] = 5.5; }), e::broken},
        {"no session name", with([](json& j) { j.erase("session_name"); }), e::broken},
        {"session name a number", with([](json& j) { j["session_name"] = 1; }), e::broken},
        {"no audio format", with([](json& j) { j.erase("audio_format"); }), e::broken},
        {"audio format without codec", with([](json& j) { j["audio_format"].erase("codec"); }), e::broken},
        {"bit depth a float", with([](json& j) { j["audio_format"]["bit_depth"] = 16.5; }), e::broken},
        {"bit depth beyond 32 bits", with([](json& j) { j["audio_format"]["bit_depth"] = 1ll << 40; }), e::broken},
        {"is_float a number", with([](json& j) { j["audio_format"]["is_float"] = 0; }), e::broken},
        {"channel names not a list", with([](json& j) { j["audio_format"]["channel_names"] = "L R"; }), e::broken},
        {"channel name a number",
         with(
             [](json& j) {
                 // These braces make a JSON array, since nlohmann builds an object only from
                 // elements that are themselves pairs starting with text. The list is therefore of
                 // the right type, and the reader has to look at each name to find the number.
                 j["audio_format"]["channel_names"] = {"L", 2};
             }),
         e::broken},
        {"channel mask a number", with([](json& j) { j["audio_format"]["channel_mask"] = 3; }), e::broken},
        {"latency as text", with([](json& j) { j["latency"] = "0.5"; }), e::broken},
        {"password a number", with([](json& j) { j["req_password"] = 1234; }), e::broken},
        {"password switch a text", with([](json& j) { j["req_password_on"] = "true"; }), e::broken},
        {"no output", with([](json& j) { j.erase("output"); }), e::broken},
        {"output a list", with([](json& j) { j["output"] = json::array(); }), e::broken},
        {"base number a text", with([](json& j) { j["output"]["base_num"] = "7"; }), e::broken},
        {"connection state a list", with([](json& j) { j["connection_state"] = json::array(); }), e::broken},
        {"save time a text", with([](json& j) { j["connection_state"]["save_time"] = "now"; }), e::broken},
        {"save time beyond 63 bits", with([](json& j) { j["connection_state"]["save_time"] = ~uint64_t(0); }),
         e::broken},
        {"signed in a number", with([](json& j) { j["connection_state"]["is_logged_in"] = 1; }), e::broken},
        {"channel subset a boolean", with([](json& j) { j["channel_subset"] = true; }), e::broken},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const tr_host_state_read_t r = read(c.block);
        EXPECT_EQ(int(r.result), int(c.expected));
        // Nothing of a refused block comes back.
        EXPECT_EQ(r.state.session_name, "");
        // Rows such as the boolean channel subset carry a valid name and password. Finding both
        // empty shows that the reader does not hand out a half-filled state when a single member
        // is wrong.
        EXPECT_EQ(r.state.req_password, "");
    }
    // A null pointer or a negative size reads as an empty block.
    EXPECT_EQ(tr_host_state_read(nullptr, 100).result, tr_host_state_read_e::broken);
    // The data is valid here, so the size alone causes the refusal. Converted to an unsigned type
    // before being checked, -1 would become a huge size and let the reader run past the buffer.
    EXPECT_EQ(tr_host_state_read(valid.data(), -1).result, tr_host_state_read_e::broken);
}

// The stored state decides codec, bitrate and bit depth, the host decides channels, rate and mask.
// The current format steps in where the stored codec does not fit or the host has no rate yet.
TEST(tr_host_state, restored_format_follows_the_host)
{
    // Current and stored formats differ in rate, codec and bitrate, so a result shows where it
    // came from. In the mono AAC row codec 3, 128000 and 16 bits come from here, while the single
    // channel comes from the host.
    const shared::audio_format current{48000, 16, false, 2, 3, 128000, 0};
    const shared::audio_format aac320{44100, 0, false, 2, 2, 320000, 0};
    const shared::audio_format pcm24{44100, 24, false, 8, 0, 0, 0};
    const struct
    {
        const char* name;
        shared::audio_format stored;
        int outputs, inputs;
        double rate;
        int32_t codec;
        double bitrate;
        int32_t bit_depth;
        int32_t channels;
        double expected_rate;
    } cases[] = {
        {"AAC 320k, stereo host", aac320, 2, 2, 96000, 2, 320000, 0, 2, 96000},
        {"AAC 320k, mono output keeps the current codec", aac320, 1, 1, 48000, 3, 128000, 16, 1, 48000},
        {"AAC 320k, 6 inputs is limited", aac320, 6, 6, 48000, 2, 256000, 0, 6, 48000},
        {"PCM 24, channels and rate from the host", pcm24, 2, 2, 48000, 0, 0, 24, 2, 48000},
        {"no input channels count as one", pcm24, 2, 0, 48000, 0, 0, 24, 1, 48000},
        {"more than 16 inputs", pcm24, 24, 24, 48000, 0, 0, 24, 16, 48000},
        {"no host rate yet keeps the current rate", pcm24, 2, 2, 0, 0, 0, 24, 2, 48000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The mask 0x3f is expected back unchanged in every row, even with 1 or 16 channels: it is
        // not derived from the channel count.
        const shared::audio_format f = tr_restored_format(current, c.stored, c.outputs, c.inputs, c.rate, 0x3f);
        EXPECT_EQ(f.codec, c.codec);
        EXPECT_EQ(f.bitrate, c.bitrate);
        EXPECT_EQ(f.bit_depth, c.bit_depth);
        EXPECT_EQ(f.num_channels, c.channels);
        EXPECT_EQ(f.sample_rate, c.expected_rate);
        EXPECT_EQ(f.channel_mask, 0x3fu);
        EXPECT_FALSE(f.is_float);
    }
}

// A restored format the encoders cannot produce would be announced as given
// while something else goes out: such a state keeps the current format.
TEST(tr_host_state, restored_format_must_be_one_the_encoders_offer)
{
    const shared::audio_format current{48000, 16, false, 2, 3, 128000, 0};
    // The rate and channel count are the same in all rows, so only codec, bit depth and bitrate
    // decide whether the stored format is taken.
    const auto stored = [](int32_t codec, int32_t bit_depth, double bitrate)
    { return shared::audio_format{44100, bit_depth, true, 2, codec, bitrate, 0}; };
    const struct
    {
        const char* name;
        shared::audio_format stored;
        // False in one row only, whose numbers alone would pass as raw 16 bit. Without the flag, a
        // codec this program does not know would come back as uncompressed audio.
        bool codec_known;
        bool kept;
    } cases[] = {
        {"raw 8 bit", stored(0, 8, 0), true, true},
        {"raw 0 bit", stored(0, 0, 0), true, true},
        {"raw 12 bit", stored(0, 12, 0), true, true},
        {"mp3 has no encoder", stored(1, 0, 320000), true, true},
        {"codec number 7", stored(7, 0, 128000), true, true},
        {"unknown codec name read as raw 16", stored(0, 16, 0), false, true},
        {"opus 2e9", stored(3, 0, 2e9), true, true},
        {"opus 0", stored(3, 0, 0), true, true},
        {"opus negative", stored(3, 0, -1), true, true},
        {"aac 1e9", stored(2, 0, 1e9), true, true},
        {"aac 100", stored(2, 0, 100), true, true},
        {"raw 16", stored(0, 16, 0), true, false},
        {"raw 24", stored(0, 24, 0), true, false},
        {"raw 32 (float)", stored(0, 32, 0), true, false},
        {"opus 64000", stored(3, 0, 64000), true, false},
        {"opus 256000", stored(3, 0, 256000), true, false},
        {"aac 96000", stored(2, 0, 96000), true, false},
        {"aac 320000", stored(2, 0, 320000), true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The host's 44100 differs from the current 48000, and its mask 0x3 from the 0 in both
        // formats. A function that returned the current format untouched on refusal would fail the
        // two checks after the branch.
        const shared::audio_format f = tr_restored_format(current, c.stored, 2, 2, 44100, 0x3, c.codec_known);
        if (c.kept)
        {
            // The three values fall back together, never one by one. With "opus 2e9" the codec is
            // 3 on both sides, so the bitrate of 128000 is what shows the fallback.
            EXPECT_EQ(f.codec, current.codec);
            EXPECT_EQ(f.bitrate, current.bitrate);
            EXPECT_EQ(f.bit_depth, current.bit_depth);
        }
        else
        {
            // An accepted format is not adjusted to a stereo host: AAC keeps its 320000, which the
            // six-input row of the previous test brings down to 256000.
            EXPECT_EQ(f.codec, c.stored.codec);
            EXPECT_EQ(f.bitrate, c.stored.bitrate);
            EXPECT_EQ(f.bit_depth, c.stored.bit_depth);
        }
        // The host's side applies either way.
        EXPECT_EQ(f.sample_rate, 44100);
        EXPECT_EQ(f.channel_mask, 0x3u);
    }

    // Reading tells an unknown codec name from "raw".
    json js = sample_json();
    js["audio_format"]["codec"] = "flac";
    EXPECT_FALSE(read(block_of(js.dump())).state.codec_known);
    js["audio_format"]["codec"] = "raw";
    EXPECT_TRUE(read(block_of(js.dump())).state.codec_known);
}

TEST(tr_host_state, resume_rule)
{
    // A fixed time is handed in instead of reading the clock, so the limits below can be tested to
    // the second.
    const int64_t now = 1765700000;
    shared::credentials_t with_pwd;
    with_pwd.username = "ann";
    with_pwd.enc_password = shared::credentials_t::encode_password("pw", 3);
    shared::credentials_t no_pwd = with_pwd;
    no_pwd.enc_password.clear();
    shared::credentials_t empty_pwd = with_pwd;
    // This form is not an empty string, so testing enc_password for emptiness would not be enough
    // to find that there is no password to sign in with.
    empty_pwd.enc_password = shared::credentials_t::encode_password("", 3); // the phrase byte alone

    // Age is in seconds before now, and a negative one puts the save time after it. The defaults
    // describe a state that resumes, so each call below spoils one condition only.
    auto state = [&](int64_t age, std::optional<bool> logged_in = true, bool has_cs = true)
    {
        tr_host_state_t s;
        s.has_connection_state = has_cs;
        s.is_logged_in = logged_in;
        s.save_time = now - age;
        return s;
    };
    EXPECT_TRUE(tr_host_state_resumes(state(2), with_pwd, now));
    EXPECT_TRUE(tr_host_state_resumes(state(4), with_pwd, now));
    // The limit is exclusive: saved at 1765699996 (age 4) still resumes, saved at 1765699995 (age
    // 5) does not.
    EXPECT_FALSE(tr_host_state_resumes(state(5), with_pwd, now));
    EXPECT_FALSE(tr_host_state_resumes(state(10), with_pwd, now));
    EXPECT_TRUE(tr_host_state_resumes(state(-30), with_pwd, now)); // saved "in the future": clock changed
    EXPECT_FALSE(tr_host_state_resumes(state(2), no_pwd, now));
    EXPECT_FALSE(tr_host_state_resumes(state(2), empty_pwd, now));
    EXPECT_FALSE(tr_host_state_resumes(state(2, false), with_pwd, now));
    // A state that does not say whether it was signed in counts as signed out.
    EXPECT_FALSE(tr_host_state_resumes(state(2, std::nullopt), with_pwd, now));
    // Without a connection state the signed-in flag carries no weight, even when it is true.
    EXPECT_FALSE(tr_host_state_resumes(state(2, true, false), with_pwd, now));
    tr_host_state_t oldest = state(0);
    // Here now minus save_time does not fit into 64 signed bits. Wrapped around, the difference
    // would be negative and pass for a save time in the future, which does resume, so the rule
    // must not rely on a plain subtraction.
    oldest.save_time = std::numeric_limits<int64_t>::min();
    EXPECT_FALSE(tr_host_state_resumes(oldest, with_pwd, now));
}

// Random and mutated blocks: every one is read without a crash, and whatever
// is accepted writes and reads back to an accepted state.
TEST(tr_host_state, fuzz_random_and_mutated_blocks)
{
    // The constant seed gives the same number sequence on every run, so a failing round can be
    // repeated.
    std::mt19937_64 rng(20261214);
    const std::string valid = tr_host_state_block(sample_state());
    int accepted = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const std::string b = sonvia::test::mutated_host_state_block(valid, i, rng);
        const tr_host_state_read_t r = tr_host_state_read(b.data(), int(b.size()));
        if (r.result == tr_host_state_read_e::ok)
        {
            ++accepted;
            // Only the verdict is compared, not the contents. The pointer stays valid because the
            // temporary block lives until the end of the full expression, and the second call has
            // to produce a block of the same size.
            ASSERT_EQ(tr_host_state_read(tr_host_state_block(r.state).data(), int(tr_host_state_block(r.state).size()))
                          .result,
                      tr_host_state_read_e::ok);
        }
    }
    // If no block were accepted, the write-back check above would never run and the test would
    // pass without having tested it.
    EXPECT_GT(accepted, 0);
}
