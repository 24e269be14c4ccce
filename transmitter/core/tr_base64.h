#pragma once
// Base64 of the stored scrambled password in the settings file.
//
// Writing is standard RFC 4648 Base64 with "=" padding. Reading is lenient in
// the way stored files need: it stops at the first "=" or at the first
// character outside the alphabet, and a last group of n < 4 characters gives
// n - 1 bytes (a single stray character gives nothing).

#include <string>

std::string tr_base64_encode(const std::string& bytes);
std::string tr_base64_decode(const std::string& text);
