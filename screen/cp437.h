// The PC character set as the screen shows it: each of the 256 codes as a Unicode character,
// with the pictures for 1-31 and 127 and a blank for 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace queltrix {

char32_t cp437_to_unicode(std::uint8_t code);
// The code of a character in the PC character set, if it has one (the pictures of 1-31 and 127
// included; 0 and the blank both map back to 32).
std::optional<std::uint8_t> unicode_to_cp437(char32_t ch);
// Appends the UTF-8 form of a code's glyph.
void append_cp437_utf8(std::string& out, std::uint8_t code);
void append_utf8(std::string& out, char32_t ch);

// A text of this system (a file's name, say) as the screen shows a typed text: read as UTF-8,
// or as Latin-1 where the terminal sends that, each character that the PC character set has
// becomes its code, as a typed one does. A character the set lacks, one whose code write_text
// would take as a control code, and a byte that starts no well-formed UTF-8 character stay as
// their bytes; so does ASCII.
std::string pc_text(std::string_view text, bool latin1);

}  // namespace queltrix
