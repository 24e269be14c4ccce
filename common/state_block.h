#pragma once
// The framing of a plug-in's host state: an 8-byte little-endian length, then that many bytes
// of text. Reading checks the length against the bytes present before anything is made from
// it, so a damaged or hostile block costs nothing.

#include <cstddef>
#include <cstdint>
#include <string>

namespace shared
{
enum class state_block_e
{
    ok,
    length_too_large, ///< the length field passes `max_length`
    truncated,        ///< fewer bytes than the length field announces
    too_large,        ///< a real block, but larger than `max_parsed`: not one of ours
};

struct state_block_t
{
    state_block_e result = state_block_e::truncated;
    uint64_t length = 0;        ///< the length field (0 when the block is shorter than 8 bytes)
    uint64_t present = 0;       ///< bytes present after the length field
    const char* text = nullptr; ///< the text when ok (not terminated; `length` bytes)
};

/// The length field followed by `text`.
std::string make_state_block(const std::string& text);

/// Splits a block. Null data or a size of 0 or below reads as an empty block.
state_block_t read_state_block(const void* data, int size, uint64_t max_length, uint64_t max_parsed);
} // namespace shared
