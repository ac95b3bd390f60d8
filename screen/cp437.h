// The PC character set as the screen shows it: each of the 256 codes as a Unicode character,
// with the pictures for 1-31 and 127 and a blank for 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace queltrix {

char32_t cp437_to_unicode(std::uint8_t code);
// The code of a character in the PC character set, if it has one (the pictures of 1-31 and 127
// included; 0 and the blank both map back to 32).
std::optional<std::uint8_t> unicode_to_cp437(char32_t ch);
// Appends the UTF-8 form of a code's glyph.
void append_cp437_utf8(std::string& out, std::uint8_t code);
void append_utf8(std::string& out, char32_t ch);

}  // namespace queltrix
