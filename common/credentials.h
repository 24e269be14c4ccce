#pragma once
// Stored sign-in and the reversible password scramble.
//
// The scramble keeps a remembered password out of plain sight in settings
// files and host states; it is obfuscation, not encryption. Scrambled form of
// an n-byte password: n + 1 bytes, byte 0 the phrase number k (0..6), then
// each password byte XOR the byte of phrase k at the same position modulo the
// phrase's length.
//
// The phrases come from the "scrambler_phrases" setting of g_config, whose
// default is default_phrases(). Both conversions may run on any thread.

#include <string>
#include <vector>

namespace shared
{
struct credentials_t
{
    std::string username;
    std::string enc_password; ///< scrambled password bytes; empty when none is stored
    bool auto_login = false;
    bool keep_signed_in = false;

    static constexpr size_t c_num_phrases = 7;

    /// Scrambles with a phrase number drawn at random (a generator of our own,
    /// the host's C library generator is left alone).
    static std::string encode_password(const std::string& password);
    /// Scrambles with phrase k (0..6).
    static std::string encode_password(const std::string& password, unsigned k);
    /// Reverses encode_password. Empty input or a phrase number of 7 or more
    /// gives an empty password. Never fails.
    static std::string decode_password(const std::string& enc_password);
    /// Phrase k of the current configuration; "" for k >= 7.
    static std::string phrase(unsigned k);
    /// The built-in phrases, assembled at run time from pieces of other texts.
    static std::vector<std::string> default_phrases();
};
} // namespace shared
