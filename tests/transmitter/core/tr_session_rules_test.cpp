/*
 * Checks the small free functions behind a session: the link text, the password proof, the
 * blank-name test, the order of the session list, and how a chosen quality becomes a name and an
 * audio format. Those cases pass plain values in and compare what comes back, with no processor
 * and no event loop. The last case differs: it works on the key registry, whose state outlives a
 * single call, so it removes the keys it added before it ends.
 */
#include <gtest/gtest.h>

#include "common/string_utils.h"
#include "transmitter/core/quality_options.h"
#include "transmitter/core/tr_key_registry.h"
#include "transmitter/core/tr_session_link.h"

TEST(tr_session_rules, link_proof_and_names)
{
    const std::string sid(32, 'a');
    // The first argument picks the scheme, https for true and http for false. The last one follows
    // the "#": browsers keep a URL fragment to themselves and do not send it with the request.
    EXPECT_EQ(tr_session_link(true, "coord.example", sid, "1f2e"),
              "https://coord.example/sessions/?sess_id=" + sid + "#1f2e");
    EXPECT_EQ(tr_session_link(false, "h", "s", "o"), "http://h/sessions/?sess_id=s#o");

    // The password comes first and the session id second, so the same password gives a different
    // proof in each session. SHA-256 is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(tr_sess_pwd_proof("pw", sid), shared::sha256_hex("pw" + sid));
    EXPECT_EQ(tr_sess_pwd_proof("pw", sid).size(), 64u);

    for (const char* blank : {"", "   ", " \t\n\v\f\r"})
        EXPECT_TRUE(tr_is_blank_session_name(blank)) << '"' << blank << '"';
    for (const char* name : {"a", "  x  ", "\xc2\xa0"}) // a no-break space is not ASCII white space
        EXPECT_FALSE(tr_is_blank_session_name(name)) << name;

    std::vector<std::string> list{"A", "B", "C"};
    // A name already in the list moves to the front instead of appearing twice; a new one is put
    // in front and pushes nothing out.
    tr_add_to_session_list(list, "B");
    EXPECT_EQ(list, (std::vector<std::string>{"B", "A", "C"}));
    tr_add_to_session_list(list, "D");
    EXPECT_EQ(list, (std::vector<std::string>{"D", "B", "A", "C"}));
    // Blank names are not filtered here, so a caller that does not want them has to test with
    // tr_is_blank_session_name first.
    tr_add_to_session_list(list, "");
    EXPECT_EQ(list.front(), "");
}

TEST(tr_session_rules, quality_names)
{
    EXPECT_EQ((quality_options{0, 24, 0}).gen_name(), "PCM 24 Bit");
    EXPECT_EQ((quality_options{1, 0, 320000}).gen_name(), "MP3 320 Kbps");
    EXPECT_EQ((quality_options{2, 0, 256000}).gen_name(), "AAC 256 Kbps");
    EXPECT_EQ((quality_options{3, 0, 128000}).gen_name(), "OPUS 128 Kbps");
    // The rate is divided by 1000 and a fraction is shown only when there is one: 320000 gives
    // "320", 96500 gives "96.5".
    EXPECT_EQ((quality_options{3, 0, 96500}).gen_name(), "OPUS 96.5 Kbps");
}

TEST(tr_session_rules, quality_to_format)
{
    struct row
    {
        quality_options q;
        int inputs;
        int channels;
        double bitrate;
        // Only raw audio keeps a bit depth: the OPUS row asks for 16 and still expects 0.
        int bit_depth;
    };
    const std::vector<row> rows = {
        {{2, 0, 320000}, 8, 8, 256000, 0}, // AAC beyond stereo is limited to 256 kbit/s
        {{2, 0, 320000}, 2, 2, 320000, 0}, // stereo AAC keeps 320 kbit/s
        {{2, 0, 320000}, 1, 1, 256000, 0},
        {{2, 0, 320000}, 20, 16, 256000, 0}, // channel limit 16
        {{0, 24, 0}, 2, 2, 2 * 24 * 48000.0, 24},
        {{0, 16, 0}, 20, 16, 20 * 16 * 48000.0, 16}, // raw data rate counts every input
        {{3, 16, 128000}, 0, 1, 128000, 0},          // no input still streams one channel
    };
    for (const row& r : rows)
    {
        // The 16 is the channel limit. The mask 0x3 must come through unchanged, even in rows with
        // 1 or 16 channels.
        const shared::audio_format f = tr_format_for_quality(r.q, 48000, r.inputs, 16, 0x3);
        const std::string what = r.q.gen_name() + " with " + std::to_string(r.inputs) + " inputs";
        EXPECT_EQ(f.codec, r.q.codec) << what;
        EXPECT_EQ(f.num_channels, r.channels) << what;
        EXPECT_EQ(f.bitrate, r.bitrate) << what;
        EXPECT_EQ(f.bit_depth, r.bit_depth) << what;
        EXPECT_TRUE(f.is_float) << what;
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.channel_mask, 0x3u);
        EXPECT_TRUE(tr_same_quality(f, f)) << what;
    }

    // Raw: the bit rate does not matter, the float source does.
    shared::audio_format cur = tr_format_for_quality({0, 24, 0}, 48000, 2, 16, 0);
    shared::audio_format wanted = cur;
    wanted.bitrate = 1;
    EXPECT_TRUE(tr_same_quality(cur, wanted));
    cur.is_float = false;
    EXPECT_FALSE(tr_same_quality(cur, wanted));
    // A codec: the bit rate matters; so do the rate and the mask.
    cur = tr_format_for_quality({3, 0, 128000}, 48000, 2, 16, 0);
    // Each of these three lines changes one value against cur, so a failure points at the one that
    // was ignored.
    EXPECT_FALSE(tr_same_quality(cur, tr_format_for_quality({3, 0, 96000}, 48000, 2, 16, 0)));
    EXPECT_FALSE(tr_same_quality(cur, tr_format_for_quality({3, 0, 128000}, 44100, 2, 16, 0)));
    EXPECT_FALSE(tr_same_quality(cur, tr_format_for_quality({3, 0, 128000}, 48000, 2, 16, 1)));
}

TEST(tr_session_rules, registry_keys_are_never_handed_out_twice)
{
    // Made-up addresses serve as labels here; there is no object behind them, so the registry must
    // not follow the pointers.
    auto* a = reinterpret_cast<base_tr_processor_t*>(0x10);
    auto* b = reinterpret_cast<base_tr_processor_t*>(0x20);
    const uint64_t k1 = tr_key_registry::add(a);
    const uint64_t k2 = tr_key_registry::add(a);
    EXPECT_NE(k1, 0u);
    EXPECT_GT(k2, k1);
    // The larger key's reply comes first and erases it: the next key is still new.
    EXPECT_EQ(tr_key_registry::take(k2), a);
    EXPECT_EQ(tr_key_registry::take(k2), nullptr);
    const uint64_t k3 = tr_key_registry::add(b);
    // A key computed as "largest present plus one" would give k2 again here, because k2 is already
    // erased, and a late reply meant for a would then reach b.
    EXPECT_GT(k3, k2);
    EXPECT_EQ(tr_key_registry::find(k3), b);
    EXPECT_EQ(tr_key_registry::find(k3), b); // a look-up leaves the key in place
    // One, not two: k2 left the registry when it was taken, so only k1 still belongs to a.
    EXPECT_EQ(tr_key_registry::erase_all(a), 1u);
    EXPECT_EQ(tr_key_registry::find(k1), nullptr);
    EXPECT_EQ(tr_key_registry::erase_all(b), 1u);
}
