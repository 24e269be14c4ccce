/*
 * Checks how a password is scrambled for storage: encode_password puts the phrase number in the
 * first byte and XORs the rest with that phrase, and decode_password reads the number back to pick
 * the phrase. The phrases come from g_config, so changing the setting changes what stored values
 * decode to.
 */
#include "common/credentials.h"

#include "common/config.h"

#include <set>

#include <gtest/gtest.h>

using shared::credentials_t;

TEST(credentials, round_trip_with_every_phrase)
{
    const std::string passwords[] = {"", "p", "correct horse battery staple", std::string("\0\xff\x7f", 3),
                                     std::string(200, 'x')};
    for (unsigned k = 0; k < credentials_t::c_num_phrases; ++k)
    {
        ASSERT_FALSE(credentials_t::phrase(k).empty()) << k;
        for (const auto& pw : passwords)
        {
            const std::string enc = credentials_t::encode_password(pw, k);
            ASSERT_EQ(enc.size(), pw.size() + 1);
            EXPECT_EQ(static_cast<unsigned char>(enc[0]), k);
            EXPECT_EQ(credentials_t::decode_password(enc), pw) << "phrase " << k;
            if (pw.size() > 3)
            {
                EXPECT_NE(enc.substr(1), pw);
            }
        }
    }
}

TEST(credentials, scramble_is_xor_with_the_phrase)
{
    const std::string p = credentials_t::phrase(2);
    const std::string enc = credentials_t::encode_password("ab", 2);
    EXPECT_EQ(enc[1], static_cast<char>('a' ^ p[0]));
    // The phrase repeats over a longer password; with a one-character phrase 1 % 1 is 0, so both
    // letters use p[0].
    EXPECT_EQ(enc[2], static_cast<char>('b' ^ p[1 % p.size()]));
}

TEST(credentials, random_phrase_numbers_all_decode)
{
    std::set<unsigned> seen;
    for (int i = 0; i < 500; ++i)
    {
        const std::string enc = credentials_t::encode_password("secret");
        seen.insert(static_cast<unsigned char>(enc[0]));
        EXPECT_EQ(credentials_t::decode_password(enc), "secret");
    }
    // 500 random draws make it practically certain that each phrase number has come up.
    EXPECT_EQ(seen.size(), credentials_t::c_num_phrases);
    EXPECT_LT(*seen.rbegin(), credentials_t::c_num_phrases);
}

TEST(credentials, bad_stored_values_give_empty_password)
{
    // Numbers 7 and 0xff have no phrase. "abc" is joined separately because a, b and c are hex
    // digits and would be taken into the escape.
    const std::string bad[] = {"", std::string(1, '\x03'), std::string("\x07") + "abc", std::string("\xff") + "abc"};
    for (const auto& enc : bad)
        EXPECT_EQ(credentials_t::decode_password(enc), "") << static_cast<int>(enc.empty() ? -1 : enc[0]);
}

TEST(credentials, phrases_follow_the_setting)
{
    const auto saved = g_config.get();
    const std::string enc_default = credentials_t::encode_password("secret", 4);

    config_t cfg = *saved;
    cfg.scrambler_phrases = {"one", "two", "three", "four", "five", "six", "seven"};
    g_config.set(cfg);
    EXPECT_EQ(credentials_t::phrase(4), "five");
    EXPECT_EQ(credentials_t::decode_password(credentials_t::encode_password("secret", 4)), "secret");
    // The stored value holds only the number 4, which now means "five", so it decodes to other
    // text.
    EXPECT_NE(credentials_t::decode_password(enc_default), "secret");

    g_config.set(saved);
    EXPECT_EQ(credentials_t::decode_password(enc_default), "secret");
}
