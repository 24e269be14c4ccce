/*
 * Hashes text through OpenSSL's EVP interface and lower-cases it byte by byte; gen_session_id
 * feeds the result of the second into the first.
 */
#include "common/string_utils.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace shared
{
const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string sha256_hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The tests run left to right and stop at the first failure, so a null context is never used;
    // the throw still frees the context through ctx.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("sha256_hex - OpenSSL digest failed");

    static const char c_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i)
    {
        // High half first: byte 0xa7 gives 'a', then '7'.
        out += c_hex[digest[i] >> 4];
        out += c_hex[digest[i] & 0xf];
    }
    return out;
}

std::string to_lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace shared
