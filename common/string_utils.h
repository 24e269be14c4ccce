#pragma once
// Small text helpers shared by the plug-ins.

#include <string>

namespace shared
{
/// The standard Base64 alphabet (RFC 4648): A-Z, a-z, 0-9, '+', '/'.
extern const std::string base64_chars;

/// Lower-case hexadecimal SHA-256 digest of the bytes of text (64 digits).
std::string sha256_hex(const std::string& text);

/// text with every byte passed through the C library's tolower (the "C"
/// locale: ASCII letters only; other bytes, UTF-8 included, stay).
std::string to_lower(std::string text);
} // namespace shared
