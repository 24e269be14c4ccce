/*
 * Renames a font by building a fresh naming table, appending it to a copy of the file and pointing
 * the existing directory entry at it. The old names stay in the copy, no longer referenced, so the
 * other tables keep their places and their directory entries stay valid. Numbers go through small
 * helpers that read and write big-endian whatever the machine's byte order. An empty result tells
 * the caller that the input was refused.
 */
#include "gui_components/fonts/font_rename.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace gui
{
namespace
{
uint32_t read32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void push16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

/// ASCII text as UTF-16BE (the names used here are plain ASCII).
std::vector<uint8_t> utf16be(const std::string& s)
{
    std::vector<uint8_t> out;
    for (unsigned char c : s)
    {
        out.push_back(0);
        // A non-ASCII byte becomes '?', so a two-byte UTF-8 character gives two of them.
        out.push_back(c < 0x80 ? c : '?');
    }
    return out;
}

// Adds the table up as big-endian 32-bit words, wrapping on overflow, with a short last word
// filled with zeros: 00 01 00 02 03 gives 0x00010002 + 0x03000000 = 0x03010002.
uint32_t table_checksum(const uint8_t* p, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4)
    {
        uint8_t word[4] = {0, 0, 0, 0};
        std::memcpy(word, p + i, std::min<size_t>(4, length - i));
        sum += read32(word);
    }
    return sum;
}

std::vector<uint8_t> make_name_table(const std::string& family, const std::string& style)
{
    std::string postscript = family + "-" + style;
    // PostScript names may not hold spaces: "Arial Unicode MS" and "Regular" give
    // "ArialUnicodeMS-Regular".
    postscript.erase(std::remove(postscript.begin(), postscript.end(), ' '), postscript.end());
    // Name ids in ascending order, as the table requires: family, subfamily, unique, full, PostScript.
    const std::pair<uint16_t, std::string> names[] = {
        {1, family}, {2, style}, {3, postscript}, {4, family + " " + style}, {6, postscript}};
    const uint16_t count = static_cast<uint16_t>(std::size(names));

    std::vector<uint8_t> strings;
    std::vector<uint8_t> table;
    push16(table, 0);                                     // format
    push16(table, count);                                 // record count
    // The strings follow the 6-byte header and the 12-byte records: 6 + 12 * 5 = 66.
    push16(table, static_cast<uint16_t>(6 + 12 * count)); // string storage offset
    for (const auto& [id, text] : names)
    {
        const auto encoded = utf16be(text);
        push16(table, 3);      // platform: Windows
        push16(table, 1);      // encoding: Unicode BMP
        push16(table, 0x0409); // language: English (United States)
        push16(table, id);
        push16(table, static_cast<uint16_t>(encoded.size()));
        // Offsets count from the start of the string storage, so this is read before the append:
        // "Avenir" takes 12 bytes, and the second record starts at 12.
        push16(table, static_cast<uint16_t>(strings.size()));
        strings.insert(strings.end(), encoded.begin(), encoded.end());
    }
    table.insert(table.end(), strings.begin(), strings.end());
    return table;
}
} // namespace

std::vector<uint8_t> rename_font_family(const void* data, size_t size, const std::string& family,
                                        const std::string& style)
{
    const auto* in = static_cast<const uint8_t*>(data);
    if (in == nullptr || size < 12)
        return {};
    const uint32_t version = read32(in);
    if (version != 0x00010000u && version != 0x4F54544Fu /* OTTO */ && version != 0x74727565u /* true */)
        return {};
    const size_t tables = read16(in + 4);
    // The directory must lie wholly inside the data before its records are read: 10 tables need 12
    // + 160 = 172 bytes.
    if (12 + tables * 16 > size)
        return {};

    // Padding first puts the new table on the 4-byte boundary that font tables need.
    std::vector<uint8_t> out(in, in + size);
    while (out.size() % 4 != 0)
        out.push_back(0);

    for (size_t i = 0; i < tables; ++i)
    {
        uint8_t* record = out.data() + 12 + i * 16;
        if (std::memcmp(record, "name", 4) != 0)
            continue;
        const auto table = make_name_table(family, style);
        const auto offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), table.begin(), table.end());
        while (out.size() % 4 != 0)
            out.push_back(0);
        record = out.data() + 12 + i * 16; // the insertions may have moved the data
        write32(record + 4, table_checksum(table.data(), table.size()));
        write32(record + 8, offset);
        // The length leaves out the padding zeros added after the table.
        write32(record + 12, static_cast<uint32_t>(table.size()));
        return out;
    }
    // Without a "name" record there is no entry to redirect.
    return {};
}
} // namespace gui
