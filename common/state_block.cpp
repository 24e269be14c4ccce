/*
 * Writes and splits the length-prefixed block that holds a plug-in's state. The reader copies no
 * text: it classifies the block and points into the caller's memory, so the result's text lasts
 * only as long as data does.
 */
#include "common/state_block.h"

namespace shared
{
std::string make_state_block(const std::string& text)
{
    std::string block(8, '\0');
    uint64_t n = text.size();
    // Least significant byte first on any machine: a size of 300 gives 0x2c, 0x01, then six zeros.
    for (size_t i = 0; i < 8; ++i, n >>= 8)
        block[i] = char(n & 0xff);
    return block + text;
}

state_block_t read_state_block(const void* data, int size, uint64_t max_length, uint64_t max_parsed)
{
    state_block_t r;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t available = (bytes == nullptr || size <= 0) ? 0 : size_t(size);
    if (available >= 8)
        for (int i = 7; i >= 0; --i)
            r.length = (r.length << 8) | bytes[i];
    r.present = available >= 8 ? available - 8 : 0;
    // The order picks the result: a length above both max_length and present reports
    // length_too_large.
    if (r.length > max_length)
        r.result = state_block_e::length_too_large;
    else if (r.length > r.present)
        r.result = state_block_e::truncated;
    else if (r.length > max_parsed)
        r.result = state_block_e::too_large;
    else
    {
        r.result = state_block_e::ok;
        r.text = r.length == 0 ? "" : reinterpret_cast<const char*>(bytes + 8);
    }
    return r;
}
} // namespace shared
