#pragma once
// Giving an embedded TrueType/OpenType font the family and style names the windows ask for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gui
{
/// A copy of the font file data whose naming table says family and style (Windows Unicode
/// English records: family, subfamily, unique name, full name, PostScript name); the glyphs are
/// untouched. The new table is appended and the table directory points to it. Empty when data
/// is not a font file with a table directory this can read.
std::vector<uint8_t> rename_font_family(const void* data, size_t size, const std::string& family,
                                        const std::string& style);
} // namespace gui
