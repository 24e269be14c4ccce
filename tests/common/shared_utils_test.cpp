/*
 * Checks the shared helpers against fixed values: digests, the ids and tags built from them, the
 * resampler delay table and the recognition of Ableton hosts. The SHA-256 of "abc" runs through
 * the first three tests: session ids and DAW tags are prefixes of that digest. The delay test also
 * starts the logger on a temporary file, because an unknown rate pair shows only in the log.
 */
#include "common/host_utils.h"
#include "common/shared_utils.h"
#include "common/soxr_delays.h"
#include "common/string_utils.h"

#include "common/logger.h"
#include "temp_dir.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

TEST(shared_utils, version_and_digests)
{
    EXPECT_EQ(shared::plugin_version_string(), "2.136.20250718");
    EXPECT_EQ(shared::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(shared::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(shared::base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(shared_utils, session_ids)
{
    // Both parts are joined and hashed as "abc"; the id is the first 32 of the digest's 64 hex
    // digits.
    EXPECT_EQ(shared::gen_session_id("a", "bc"), std::string("ba7816bf8f01cfea414140de5dae2223"));
    // Letter case is folded before hashing, so "A" + "BC" gives the same id.
    EXPECT_EQ(shared::gen_session_id("A", "BC"), shared::gen_session_id("a", "bc"));
    // No separator goes between the parts: "ab" + "c" and "a" + "bc" are the same input.
    EXPECT_EQ(shared::gen_session_id("ab", "c"), shared::gen_session_id("a", "bc"));
    EXPECT_NE(shared::gen_session_id("user", "session 1"), shared::gen_session_id("user", "session 2"));
    EXPECT_EQ(shared::gen_session_id("x", "y").size(), 32u);
}

TEST(shared_utils, daw_tag)
{
    // The first 8 hex digits of the digest, then the number in decimal: "ba7816bf" + "4321".
    EXPECT_EQ(shared::make_daw_tag("abc", 4321), "ba7816bf4321");
    EXPECT_EQ(shared::make_daw_tag("abc", 4321 + 114), "ba7816bf4435");
}

TEST(shared_utils, soxr_delay_table_hit_and_miss)
{
    temp_dir_t tmp;
    lgr_init_t init;
    init.file_path = tmp.str("log.txt");
    init.log_startup_line = false;
    lgr_init(init);

    EXPECT_EQ(shared::c_soxr_delay_table.size(), 169u);
    struct case_t
    {
        double in, out;
        int32_t delay;
    };
    // The direction matters: 44100 to 48000 gives 921, the reverse 912. Equal rates give a genuine
    // 0.
    const case_t hits[] = {{44100, 48000, 921},    {48000, 44100, 912},  {48000, 48000, 0},     {16000, 96000, 1263},
                           {384000, 11025, 29086}, {11025, 384000, 916}, {352800, 16000, 30438}};
    for (const auto& c : hits)
        EXPECT_EQ(shared::input_sample_delay_soxr(c.in, c.out), c.delay) << c.in << " -> " << c.out;

    // The lookup is exact: 47999 is not taken for the nearby 48000. A miss returns 0, the same
    // value as equal rates.
    EXPECT_EQ(shared::input_sample_delay_soxr(44100, 47999), 0);
    EXPECT_EQ(shared::input_sample_delay_soxr(8000, 48000), 0);
    // Flushed first, so that the line is in the file before it is read.
    lgr_flush();
    const std::string log = read_text(tmp.str("log.txt"));
    EXPECT_NE(log.find("0008 err "), std::string::npos);
    EXPECT_NE(log.find("input_sample_delay_soxr - real delay for sample rate conversion from 44100 to 47999 is "
                       "unknown. 0 assumed"),
              std::string::npos);
    EXPECT_EQ(log.find("8000"), std::string::npos) << "only the first miss is logged";
}

TEST(shared_utils, ableton_hosts)
{
    using host = juce::PluginHostType;
    struct case_t
    {
        int type;
        const char* path;
        bool ableton;
    };
    // Live 7 and 11 count by type alone. Live 6 and the generic type also need "ableton" in the
    // path, in either case, while a matching path does not help another host.
    const case_t cases[] = {
        {host::AbletonLive11, "/usr/bin/some-daw", true},
        {host::AbletonLive7, "", true},
        {host::AbletonLive6, "/opt/ABLETON/live", true},
        {host::AbletonLive6, "/usr/bin/some-daw", false},
        {host::AbletonLiveGeneric, "/opt/Ableton Live 12/live", true},
        {host::AbletonLiveGeneric, "/usr/bin/live", false},
        {host::UnknownHost, "/opt/Ableton/live", false},
        {host::AdobeAudition, "/opt/Ableton/live", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shared::is_ableton_host(c.type, c.path), c.ableton) << c.type << " " << c.path;
    EXPECT_FALSE(shared::is_ableton(juce::PluginHostType())); // the test runner is no DAW
}
