/*
 * Converts bytes to padded base64 text and back, using the shared alphabet in both directions.
 * Decoding reports no error: it returns what it read before the first foreign character.
 */
#include "transmitter/core/tr_base64.h"

#include <cstdint>

#include "common/string_utils.h"

std::string tr_base64_encode(const std::string& bytes)
{
    const std::string& abc = shared::base64_chars;
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3)
    {
        // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
        // extend its sign over the other bytes.
        const uint32_t v =
            (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0)
    {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += rest == 2 ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string tr_base64_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int n = 0;
    for (const char ch : text)
    {
        const size_t pos = shared::base64_chars.find(ch);
        // Padding ends the text, and so does a line break or space.
        if (ch == '=' || pos == std::string::npos)
            break;
        acc = (acc << 6) | uint32_t(pos);
        if (++n == 4)
        {
            out += char((acc >> 16) & 0xff);
            out += char((acc >> 8) & 0xff);
            out += char(acc & 0xff);
            acc = 0;
            n = 0;
        }
    }
    // A short last group of n characters carries n - 1 whole bytes.
    if (n >= 2)
    {
        // Moves the bits to where a full group has them: two characters hold 12 bits, shifted by
        // 12, and the top 8 form the byte. A single left-over character is dropped.
        acc <<= 6 * (4 - n);
        out += char((acc >> 16) & 0xff);
        if (n == 3)
            out += char((acc >> 8) & 0xff);
    }
    return out;
}
