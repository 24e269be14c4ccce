#pragma once
// Blocks for fuzzing a host-state reader: a host state block is an 8-byte little-endian length
// followed by that many bytes of JSON text, and a reader must refuse or accept any bytes a host
// hands back without a crash.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace sonvia::test
{
/// The i-th of a series of damaged blocks made from a valid one, in turn: random bytes, a few
/// bytes changed, cut or extended, a random length field, a JSON token put in (length fixed).
/// `rng` drives the damage, so a seed gives the same series every run.
inline std::string mutated_host_state_block(const std::string& valid, int i, std::mt19937_64& rng)
{
    auto byte = [&] { return char(rng() & 0xff); };
    std::string b;
    switch (i % 5)
    {
    case 0: // random bytes
        b.resize(rng() % 64);
        for (char& ch : b)
            ch = byte();
        break;
    case 1: // a valid block with a few bytes changed
        b = valid;
        for (int k = 0, n = int(1 + rng() % 4); k < n; ++k)
            b[rng() % b.size()] = byte();
        break;
    case 2: // a valid block cut or extended
        b = valid.substr(0, rng() % (valid.size() + 1));
        if (rng() % 2)
            b += std::string(rng() % 16, byte());
        break;
    case 3: // a valid text with a random length field
    {
        b = valid;
        const uint64_t n = rng() % 4 == 0 ? rng() : rng() % (valid.size() + 32);
        std::memcpy(&b[0], &n, 8);
        break;
    }
    default: // a valid block with a JSON token replaced
    {
        b = valid;
        static const char* const tokens[] = {"null", "[]", "{}", "\"\"", "-1", "1e308", "true", "\"x\"", "[[[[", "}}"};
        const size_t pos = 8 + rng() % (valid.size() - 8);
        const std::string t = tokens[rng() % 10];
        b.replace(pos, std::min<size_t>(rng() % 12, b.size() - pos), t);
        const uint64_t n = b.size() - 8;
        std::memcpy(&b[0], &n, 8);
        break;
    }
    }
    return b;
}
} // namespace sonvia::test
