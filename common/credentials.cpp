/*
 * Scrambles and unscrambles passwords with phrases read from the current configuration on each
 * call. Both directions share phrase() and xor_with(), so a stored password comes back intact only
 * while the phrase at its number stays the same.
 */
#include "common/credentials.h"

#include "common/config.h"

#include <chrono>
#include <mutex>
#include <random>

namespace shared
{
namespace
{
unsigned random_phrase_number()
{
    // Own generator: reseeding the C library's would disturb the host.
    static std::mutex mx;
    static std::mt19937 gen = []
    {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(),
                          static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count())};
        return std::mt19937(seq);
    }();
    // The static's initialisation is already thread-safe; this lock guards the draws, which change
    // the generator's state.
    std::lock_guard<std::mutex> lock(mx);
    // Both bounds are inclusive, so the draw gives 0 to 6.
    return std::uniform_int_distribution<unsigned>(0, credentials_t::c_num_phrases - 1)(gen);
}

// Needs a non-empty phrase, as its size is the divisor, and `from` no larger than in.size().
// Phrase positions count from `from`: decoding with from = 1 pairs byte 1 with phrase[0], as
// encoding paired password byte 0.
std::string xor_with(const std::string& in, size_t from, const std::string& phrase)
{
    std::string out;
    out.reserve(in.size() - from);
    for (size_t i = from; i < in.size(); ++i)
        out += static_cast<char>(in[i] ^ phrase[(i - from) % phrase.size()]);
    return out;
}

// Texts the phrases are cut from; no phrase is stored whole.
const char* const c_piece_sources[] = {
    "stream the session to every listener",
    "relay latency kept within bounds",
    "quiet meters fall eleven decibels",
    "kestrel hovering over the valley",
};

std::string piece(size_t source, size_t pos, size_t len)
{
    return std::string(c_piece_sources[source]).substr(pos, len);
}
} // namespace

// The order matters: a phrase's index is what encoding stores in byte 0.
std::vector<std::string> credentials_t::default_phrases()
{
    return {
        piece(0, 0, 6) + piece(3, 0, 7) + piece(1, 6, 7),
        piece(2, 6, 6) + piece(0, 11, 7) + "#7",
        piece(1, 0, 5) + piece(3, 17, 4) + piece(2, 21, 6) + "42",
        piece(3, 22, 10) + piece(0, 23, 5) + piece(1, 14, 4),
        piece(2, 0, 5) + "_" + piece(0, 30, 8) + piece(1, 22, 6),
        piece(1, 22, 6) + piece(3, 8, 8) + piece(2, 12, 6) + "!",
        piece(0, 19, 9) + piece(2, 28, 8) + piece(3, 0, 3) + "9",
    };
}

std::string credentials_t::phrase(unsigned k)
{
    const auto cfg = g_config.get();
    // A configured list may be too short for k; the empty result makes both conversions return an
    // empty string.
    if (k >= cfg->scrambler_phrases.size())
        return {};
    return cfg->scrambler_phrases[k];
}

std::string credentials_t::encode_password(const std::string& password)
{
    return encode_password(password, random_phrase_number());
}

std::string credentials_t::encode_password(const std::string& password, unsigned k)
{
    const std::string p = phrase(k);
    if (p.empty())
        return {};
    // An empty password still gives one byte, the phrase number, which decodes to an empty
    // password.
    return std::string(1, static_cast<char>(k)) + xor_with(password, 0, p);
}

std::string credentials_t::decode_password(const std::string& enc_password)
{
    if (enc_password.empty())
        return {};
    const unsigned k = static_cast<unsigned char>(enc_password[0]);
    const std::string p = phrase(k);
    if (p.empty())
        return {};
    return xor_with(enc_password, 1, p);
}
} // namespace shared
