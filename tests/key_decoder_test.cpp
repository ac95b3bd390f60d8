// The key decoder against the bytes each terminal family sends (xterm and its followers,
// rxvt, the Linux console, tmux, GNU screen, the keypad's application codes), sequences split
// across reads, the Esc timeouts, Esc Esc, unknown sequences and random bytes.
#include "screen/key_decoder.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/console.h"
#include "screen/cp437.h"

namespace queltrix {
namespace {

using namespace std::string_literals;
using Clock = KeyDecoder::Clock;

// Builds a one-byte key from a PC character code. Codes from 128 up become negative where char is
// signed, so code that prints or looks up a key casts back to unsigned char first.
std::string ch(int code) { return std::string(1, static_cast<char>(code)); }
// Builds a two-byte key: a zero, then the scan code. The braces give the string both bytes; built
// from a plain literal it would end at the zero and come out empty.
std::string sc(int scan) { return std::string{'\0', static_cast<char>(scan)}; }

// Times are counted from the clock's zero point and handed to the decoder by the tests, so no test
// sleeps and every timeout can be hit to the exact millisecond.
Clock::time_point at(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

// Turns keys into text, so that a failed comparison prints codes and not raw control bytes. A scan
// code gets a "0;" in front: sc(88) becomes "0;88 " and ch(88) becomes "88 ", which keeps the two
// kinds apart when the texts are compared.
std::string show(const std::vector<std::string>& keys) {
    std::string s;
    for (const auto& key : keys) {
        s += key.size() == 2 ? "0;" + std::to_string(static_cast<unsigned char>(key[1]))
                             : std::to_string(static_cast<unsigned char>(key[0]));
        s += ' ';
    }
    return s;
}

// The bytes of one read and when it arrives. Times within a case must not go backwards, since they
// serve as the decoder's clock. The bytes usually come from plain literals, which end at a zero
// byte, so a zero needs the s suffix.
struct Chunk {
    int at_ms;
    std::string bytes;
};

// Feeds the chunks at their times, collecting keys as a terminal loop would (before and
// after each read), then long after the last one.
std::vector<std::string> decode(const std::vector<Chunk>& chunks, KeyDecoder::Options options = {}) {
    KeyDecoder decoder(options);
    std::vector<std::string> keys;
    // Takes keys until the decoder has none to give at that moment. Bytes that may still grow into
    // a longer sequence stay behind for a later call.
    const auto collect = [&](int ms) {
        while (auto key = decoder.next_key(at(ms))) keys.push_back(*key);
    };
    int last = 0;
    for (const auto& chunk : chunks) {
        // Lets waits that ran out since the last read end before new bytes join the old ones. With
        // Esc at 0 and x at 100 this call yields Esc alone and x follows as a letter; with x at 10
        // it yields nothing, and the two become Alt-x.
        collect(chunk.at_ms);
        decoder.feed(chunk.bytes, at(chunk.at_ms));
        collect(chunk.at_ms);
        last = chunk.at_ms;
    }
    // Two seconds exceed both the 40 ms and the 500 ms wait, so an Esc or a sequence still pending
    // after the last read is settled here. With no chunks at all the result is empty.
    collect(last + 2000);
    return keys;
}

// One row of the tables below. The two flags come last and default to false, so most rows leave
// them out; a row that needs only latin1 must still write false for linux_console before it.
struct Case {
    const char* name;
    std::vector<Chunk> input;
    std::vector<std::string> keys;
    bool linux_console = false;
    bool latin1 = false;
};

// Runs each row in a new decoder made by decode, so nothing is carried from row to row. EXPECT and
// not ASSERT lets the remaining rows run after a failure, and the trace names the row.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(decode(c.input, {.linux_console = c.linux_console, .latin1 = c.latin1})), show(c.keys));
    }
}

// In these sequences the number after the semicolon is the modifier: 2 is Shift, 3 Alt, 5 Ctrl.
// The PC scan codes shift by a fixed amount for F1 to F10: 25 for Shift, 35 for Ctrl, 45 for Alt.
// F5 is 63, so its forms are 88, 98 and 108. F11 and F12 follow a separate run from 133 to 140.
TEST(KeyDecoder, XtermAndItsFollowers) {
    // xterm, VTE, konsole, alacritty, kitty (legacy mode), Windows Terminal, iTerm2.
    check({
        {"F1 F2 F3 F4 in SS3 form", {{0, "\033OP\033OQ\033OR\033OS"}}, {sc(59), sc(60), sc(61), sc(62)}},
        {"F5 to F10", {{0, "\033[15~\033[17~\033[18~\033[19~\033[20~\033[21~"}},
         {sc(63), sc(64), sc(65), sc(66), sc(67), sc(68)}},
        {"F11 F12", {{0, "\033[23~\033[24~"}}, {sc(133), sc(134)}},
        {"Shift-F5, Alt-F5, Ctrl-F5", {{0, "\033[15;2~\033[15;3~\033[15;5~"}}, {sc(88), sc(108), sc(98)}},
        {"iTerm2's Meta-F5 is Alt-F5", {{0, "\033[15;9~"}}, {sc(108)}},
        {"modified F1-F4 in CSI form", {{0, "\033[1;2P\033[1;5S\033[1;3Q"}}, {sc(84), sc(97), sc(105)}},
        {"konsole's old SS3 form with a modifier", {{0, "\033O2R"}}, {sc(86)}},
        {"a sub-parameter after the modifier", {{0, "\033[15;3:1~"}}, {sc(108)}},
        {"Shift, Ctrl, Alt with F11 and F12", {{0, "\033[23;2~\033[24;2~\033[23;5~\033[24;5~\033[23;3~\033[24;3~"}},
         {sc(135), sc(136), sc(137), sc(138), sc(139), sc(140)}},
        {"Shift-F10 Ctrl-F10 Alt-F10", {{0, "\033[21;2~\033[21;5~\033[21;3~"}}, {sc(93), sc(103), sc(113)}},
        {"cursor keys, normal mode", {{0, "\033[A\033[B\033[C\033[D\033[H\033[F"}},
         {sc(72), sc(80), sc(77), sc(75), sc(71), sc(79)}},
        {"cursor keys, application mode", {{0, "\033OA\033OB\033OC\033OD\033OH\033OF"}},
         {sc(72), sc(80), sc(77), sc(75), sc(71), sc(79)}},
        {"PgUp PgDn Insert Delete", {{0, "\033[5~\033[6~\033[2~\033[3~"}}, {sc(73), sc(81), sc(82), sc(83)}},
        {"Ctrl and Alt with the cursor keys", {{0, "\033[1;5D\033[1;5C\033[1;3A\033[1;3B\033[1;5H\033[1;3F"}},
         {sc(115), sc(116), sc(152), sc(154), sc(119), sc(159)}},
        {"Shift with a cursor key is the key", {{0, "\033[1;2A\033[1;2B"}}, {sc(72), sc(80)}},
        {"Ctrl and Alt with PgUp PgDn Delete", {{0, "\033[5;5~\033[6;3~\033[3;5~"}}, {sc(132), sc(161), sc(147)}},
        {"Alt-q Alt-x Alt-Q Alt-X", {{0, "\033q"}, {100, "\033x"}, {200, "\033Q"}, {300, "\033X"}},
         {sc(16), sc(45), sc(16), sc(45)}},
        {"letters with the high bit are letters, not Alt keys: ñ Ñ é ü Ç; ø and Ø have no PC code",
         {{0, "\xc3\xb1\xc3\x91\xc3\xa9\xc3\xbc\xc3\x87\xc3\xb8\xc3\x98x"}},
         {ch(164), ch(165), ch(130), ch(129), ch(128), ch('x')}},
        {"single bytes above 127 in a UTF-8 locale are no keys", {{0, "\xf1"}, {100, "\xf8x"}}, {ch('x')}},
        {"Shift-Tab", {{0, "\033[Z"}}, {sc(15)}},
    });
}

// Here the modifier lies in the final byte and not in a parameter: ^ is Ctrl, $ is Shift, and @ is
// both, where Ctrl decides the code (138 for F12). Lowercase cursor letters mean Shift after Esc [
// and Ctrl after Esc O. Numbers from 25 up are F13 onward, which stand for Shift with F3 onward:
// F13 is 61 + 25 = 86.
TEST(KeyDecoder, Rxvt) {
    check({
        {"F1 to F4", {{0, "\033[11~\033[12~\033[13~\033[14~"}}, {sc(59), sc(60), sc(61), sc(62)}},
        {"Shift-F5 is F15", {{0, "\033[28~"}}, {sc(88)}},
        {"Alt-F5 is Esc and F5", {{0, "\033\033[15~"}}, {sc(108)}},
        {"Alt with a cursor key", {{0, "\033\033[A\033\033OB"}}, {sc(152), sc(154)}},
        {"Home End", {{0, "\033[7~\033[8~"}}, {sc(71), sc(79)}},
        {"Ctrl-F5 with ^, Shift-F11 with $, Ctrl-Shift-F12 with @", {{0, "\033[15^\033[23$\033[24@"}},
         {sc(98), sc(135), sc(138)}},
        {"shifted function keys F13 and up", {{0, "\033[25~\033[26~\033[29~\033[31~\033[34~"}},
         {sc(86), sc(87), sc(89), sc(90), sc(93)}},
        {"Shift with the cursor keys", {{0, "\033[a\033[b\033[c\033[d"}}, {sc(72), sc(80), sc(77), sc(75)}},
        {"Ctrl with the cursor keys", {{0, "\033Oa\033Ob\033Oc\033Od"}}, {sc(141), sc(145), sc(116), sc(115)}},
    });
}

// The true at the end of a row turns on linux_console, which changes what the same bytes mean: 25~
// is Shift-F1 (84) here but Shift-F3 (86) in the rxvt table, and 31~ is Shift-F5 (88) here but
// Shift-F7 (90) in the last row, which leaves the flag off. The second [ does not end a sequence;
// one more byte belongs to it, so the Z is swallowed and q is the first key.
TEST(KeyDecoder, LinuxConsole) {
    check({
        {"F1 to F5", {{0, "\033[[A\033[[B\033[[C\033[[D\033[[E"}}, {sc(59), sc(60), sc(61), sc(62), sc(63)}, true},
        {"Shift-F5 in Debian's keymap and in the kernel's", {{0, "\033[31~\033[28~"}}, {sc(88), sc(88)}, true},
        {"Shift-F1", {{0, "\033[25~"}}, {sc(84)}, true},
        {"Home End", {{0, "\033[1~\033[4~"}}, {sc(71), sc(79)}, true},
        {"an unknown key in the [[ form is dropped whole", {{0, "\033[[Zq"}}, {ch('q')}, true},
        {"elsewhere \\e[31~ is Shift-F7", {{0, "\033[31~"}}, {sc(90)}},
    });
}

// A keypad application code is the key's own character plus 64: k is 107, and 107 - 64 = 43 is the
// plus sign; M gives 13, Enter. The digits and the point stand for the cursor keys printed on
// them, so x, the 8, is Up. LF and CR must stay two different keys, while 127 and 8 become the
// same one.
TEST(KeyDecoder, TmuxScreenAndTheKeypad) {
    check({
        {"tmux Home End", {{0, "\033[1~\033[4~"}}, {sc(71), sc(79)}},
        {"LF is Ctrl-J (tmux's keypad Enter), CR is Enter", {{0, "\n\r"}}, {ch(10), ch(13)}},
        {"Backspace from 127 and from 8", {{0, "\x7f\x08"}}, {ch(8), ch(8)}},
        {"keypad Enter in application mode", {{0, "\033OM"}}, {ch(13)}},
        {"screen passes the modifier forms through", {{0, "\033[15;2~\033[15;3~\033OQ"}}, {sc(88), sc(108), sc(60)}},
        {"keypad application codes: Up Down PgUp PgDn", {{0, "\033Ox\033Or\033Oy\033Os"}},
         {sc(72), sc(80), sc(73), sc(81)}},
        {"keypad application codes: Left Right Home End Ins Del", {{0, "\033Ot\033Ov\033Ow\033Oq\033Op\033On"}},
         {sc(75), sc(77), sc(71), sc(79), sc(82), sc(83)}},
        {"keypad operators", {{0, "\033Ok\033Om\033Oj\033Oo"}}, {ch('+'), ch('-'), ch('*'), ch('/')}},
    });
}

// A zero byte becomes scan code 3, because a key that is a lone zero would not be a PC value. When
// a multi-byte character breaks off, only its own bytes are lost: in C3 x the x cannot continue
// C3, so C3 goes and x is a key. The face is written in two literals because a hex escape would
// otherwise take the b as one more digit.
TEST(KeyDecoder, CharactersAndControlKeys) {
    check({
        {"Ctrl-Q Ctrl-X Ctrl-C Ctrl-Z Ctrl-\\ Tab", {{0, "\x11\x18\x03\x1a\x1c\t"}},
         {ch(17), ch(24), ch(3), ch(26), ch(28), ch(9)}},
        {"Ctrl-@ (a zero byte)", {{0, "\0"s}}, {sc(3)}},
        {"printable ASCII", {{0, "a Z~"}}, {ch('a'), ch(' '), ch('Z'), ch('~')}},
        {"typed characters in the PC set: £ │ ─ ü α ☺", {{0, "\xc2\xa3\xe2\x94\x82\xe2\x94\x80\xc3\xbc\xce\xb1\xe2\x98\xba"}},
         {ch(156), ch(179), ch(196), ch(129), ch(224), ch(1)}},
        {"Latin-1 letters as single bytes where the locale is not UTF-8: ñ é ü Ç, ø none, NBSP",
         {{0, "\xf1\xe9\xfc\xc7\xf8\xa0x"}}, {ch(164), ch(130), ch(129), ch(128), ch(255), ch('x')}, false, true},
        {"and the C1 control bytes there are no keys", {{0, "\x80\x85\x9fx"}}, {ch('x')}, false, true},
        {"a UTF-8 character broken off: the byte that broke it is a key", {{0, "\xc3x\xe2\x94y"}}, {ch('x'), ch('y')}},
        {"a UTF-8 character cut short by time is dropped", {{0, "\xe2\x94"}, {600, "x"}}, {ch('x')}},
        {"characters outside the PC set are dropped: € 😀", {{0, "a\xe2\x82\xac\xf0\x9f\x98\x80" "b"}}, {ch('a'), ch('b')}},
        {"a stray continuation byte is dropped", {{0, "\x80x"}}, {ch('x')}},
    });
}

// Overlong forms, the classic way past a filter, are no keys: the letter they spell never
// arrives. Each is followed by an x, decoded afresh.
TEST(KeyDecoder, OverlongFormsAreNoKeys) {
    // The x shows that the whole form was taken and nothing of it swallows the next byte. Several
    // rows spell characters that do have a PC code, so a decoder that merely added up the bits
    // would be caught: E0 82 A3 adds up to U+00A3, code 156, and F0 82 94 82 to U+2502, code 179.
    check({
        {"C0 AF, a / in two bytes", {{0, "\xc0\xaf" "x"}}, {ch('x')}},
        {"C1 81, an A in two bytes", {{0, "\xc1\x81" "x"}}, {ch('x')}},
        {"C0 80, a zero in two bytes", {{0, "\xc0\x80" "x"}}, {ch('x')}},
        {"C1 BF, the highest two-byte overlong", {{0, "\xc1\xbf" "x"}}, {ch('x')}},
        {"E0 80 AF, a / in three bytes", {{0, "\xe0\x80\xaf" "x"}}, {ch('x')}},
        {"E0 81 81, an A in three bytes", {{0, "\xe0\x81\x81" "x"}}, {ch('x')}},
        {"E0 82 A3, a pound sign in three bytes", {{0, "\xe0\x82\xa3" "x"}}, {ch('x')}},
        {"E0 9F BF, the highest three-byte overlong", {{0, "\xe0\x9f\xbf" "x"}}, {ch('x')}},
        {"F0 80 80 AF, a / in four bytes", {{0, "\xf0\x80\x80\xaf" "x"}}, {ch('x')}},
        {"F0 80 81 81, an A in four bytes", {{0, "\xf0\x80\x81\x81" "x"}}, {ch('x')}},
        {"F0 82 94 82, a vertical line in four bytes", {{0, "\xf0\x82\x94\x82" "x"}}, {ch('x')}},
        {"F0 8F BF BF, the highest four-byte overlong", {{0, "\xf0\x8f\xbf\xbf" "x"}}, {ch('x')}},
    });
}

// The bytes in hexadecimal, for messages.
std::string hex(const std::string& bytes) {
    // Indexed by half a byte. The loop below reads the bytes as unsigned, since a negative char
    // shifted right would index before the array: C3 gives digits[12] and digits[3], "C3 ".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15], ' '};
    return s;
}

// The keys that the bytes make at once in a decoder that is fed one thing after another.
std::vector<std::string> keys_of(KeyDecoder& decoder, const std::string& bytes) {
    // Time stands still at zero, so no wait ever ends here and an unfinished sequence stays in the
    // decoder, to be joined by the bytes of the next call. That makes a byte left over by one
    // input show up as a wrong result for the next.
    decoder.feed(bytes, at(0));
    std::vector<std::string> keys;
    while (auto key = decoder.next_key(at(0))) keys.push_back(*key);
    return keys;
}

// Every overlong form there is, of every code point below the least that needs its length.
TEST(KeyDecoder, NoOverlongFormIsAKey) {
    // One decoder serves all the forms, so a form that leaves something behind spoils the check
    // after it.
    KeyDecoder decoder;
    int forms = 0;
    // Adds the x itself and expects exactly that one key, then counts the form so that the total
    // can be checked at the end.
    const auto expect_no_key = [&](const std::string& bytes) {
        EXPECT_EQ(show(keys_of(decoder, bytes + "x")), show({ch('x')})) << hex(bytes);
        ++forms;
    };
    // Two bytes are needed only from U+0080, so all values below are overlong. They use the leads
    // C0 and C1 alone: A is 0x41, giving C0 | 1 = C1 and 80 | 01 = 81.
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        expect_no_key({static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))});
    }
    // Three bytes are needed only from U+0800. Below that the lead's four bits are all zero, which
    // leaves E0, and the second byte stays within 80 to 9F: U+07FF gives E0 9F BF.
    for (char32_t cp = 0; cp < 0x800; ++cp) {
        expect_no_key({static_cast<char>(0xE0), static_cast<char>(0x80 | (cp >> 6)),
                       static_cast<char>(0x80 | (cp & 0x3F))});
    }
    // Four bytes are needed only from U+10000. Below that the lead is F0 and the second byte stays
    // within 80 to 8F: U+FFFF gives F0 8F BF BF.
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        expect_no_key({static_cast<char>(0xF0), static_cast<char>(0x80 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))});
    }
    // 128 + 2048 + 65536 = 67712 forms. The count fails if a loop's bound is changed so that it no
    // longer covers its range.
    EXPECT_EQ(forms, 0x80 + 0x800 + 0x10000);
}

// The bits a lead byte gives depend on the length it starts: the lowest and the highest lead
// of each range, the leads in the middle of the ranges, the surrogates and what lies beyond
// U+10FFFF. Each character is its PC code or no key, and the x after it is decoded afresh.
TEST(KeyDecoder, EachLeadByteRangeGivesItsCharacters) {
    // Some rows differ from a character with a PC code only in the high bits of the lead, so a
    // mask that is too narrow turns them into keys. EA 94 82 is U+A502; with the top one of its
    // four lead bits lost it would be U+2502, the vertical line. D3 87 would likewise become C7,
    // the C cedilla, and F4 80 80 AF would become a plain slash.
    check({
        {"C2 80: U+0080, the lowest two-byte form, no key", {{0, "\xc2\x80" "x"}}, {ch('x')}},
        {"C2 A3: the pound sign", {{0, "\xc2\xa3" "x"}}, {ch(156), ch('x')}},
        {"C2 A0: the no-break space", {{0, "\xc2\xa0" "x"}}, {ch(255), ch('x')}},
        {"C3 87: C cedilla", {{0, "\xc3\x87" "x"}}, {ch(128), ch('x')}},
        {"CE 93: Gamma", {{0, "\xce\x93" "x"}}, {ch(226), ch('x')}},
        {"CF 86: phi", {{0, "\xcf\x86" "x"}}, {ch(237), ch('x')}},
        {"D0 B1: Cyrillic be, no key", {{0, "\xd0\xb1" "x"}}, {ch('x')}},
        {"D3 87: U+04C7, no key", {{0, "\xd3\x87" "x"}}, {ch('x')}},
        {"D7 90: Hebrew alef, no key", {{0, "\xd7\x90" "x"}}, {ch('x')}},
        {"DF BF: U+07FF, the highest two-byte form, no key", {{0, "\xdf\xbf" "x"}}, {ch('x')}},
        {"E0 A0 80: U+0800, the lowest three-byte form, no key", {{0, "\xe0\xa0\x80" "x"}}, {ch('x')}},
        {"E1 80 80: U+1000, no key", {{0, "\xe1\x80\x80" "x"}}, {ch('x')}},
        {"E2 8C 82: the house", {{0, "\xe2\x8c\x82" "x"}}, {ch(127), ch('x')}},
        {"E2 96 A0: the black square", {{0, "\xe2\x96\xa0" "x"}}, {ch(254), ch('x')}},
        {"E2 95 AC: the double cross", {{0, "\xe2\x95\xac" "x"}}, {ch(206), ch('x')}},
        {"E7 BF BF: U+7FFF, no key", {{0, "\xe7\xbf\xbf" "x"}}, {ch('x')}},
        {"E8 80 80: U+8000, no key", {{0, "\xe8\x80\x80" "x"}}, {ch('x')}},
        {"EA 94 82: U+A502, no key", {{0, "\xea\x94\x82" "x"}}, {ch('x')}},
        {"EA 96 A0: U+A5A0, no key", {{0, "\xea\x96\xa0" "x"}}, {ch('x')}},
        {"EC 9C 84: U+C704, no key", {{0, "\xec\x9c\x84" "x"}}, {ch('x')}},
        {"ED 9F BF: U+D7FF, the last before the surrogates, no key", {{0, "\xed\x9f\xbf" "x"}}, {ch('x')}},
        {"ED A0 80: U+D800, the first surrogate, no key", {{0, "\xed\xa0\x80" "x"}}, {ch('x')}},
        {"ED BF BF: U+DFFF, the last surrogate, no key", {{0, "\xed\xbf\xbf" "x"}}, {ch('x')}},
        {"EE 80 80: U+E000, no key", {{0, "\xee\x80\x80" "x"}}, {ch('x')}},
        {"EF BF BD: the replacement character, no key", {{0, "\xef\xbf\xbd" "x"}}, {ch('x')}},
        {"EF BF BF: U+FFFF, the highest three-byte form, no key", {{0, "\xef\xbf\xbf" "x"}}, {ch('x')}},
        {"F0 90 80 80: U+10000, the lowest four-byte form, no key", {{0, "\xf0\x90\x80\x80" "x"}}, {ch('x')}},
        {"F0 9F 98 80: a face, no key", {{0, "\xf0\x9f\x98\x80" "x"}}, {ch('x')}},
        {"F1 80 80 80: U+40000, no key", {{0, "\xf1\x80\x80\x80" "x"}}, {ch('x')}},
        {"F3 BF BF BF: U+FFFFF, no key", {{0, "\xf3\xbf\xbf\xbf" "x"}}, {ch('x')}},
        {"F4 80 80 AF: U+10002F, no key", {{0, "\xf4\x80\x80\xaf" "x"}}, {ch('x')}},
        {"F4 8F BF BF: U+10FFFF, the highest code point, no key", {{0, "\xf4\x8f\xbf\xbf" "x"}}, {ch('x')}},
        {"F4 90 80 80: U+110000, beyond the highest, no key", {{0, "\xf4\x90\x80\x80" "x"}}, {ch('x')}},
        {"F5 80 80 80: no lead byte, no key", {{0, "\xf5\x80\x80\x80" "x"}}, {ch('x')}},
        {"F7 BF BF BF: U+1FFFFF, no key", {{0, "\xf7\xbf\xbf\xbf" "x"}}, {ch('x')}},
    });
}

// Every code point in UTF-8 is its PC code or no key; surrogates are never keys.
TEST(KeyDecoder, EveryCodePointIsItsPcCodeOrNoKey) {
    // Shared by more than a million characters, so each one must be consumed whole before the next
    // is fed.
    KeyDecoder decoder;
    int with_code = 0;
    // Starts at 0x80 because the values below are single bytes, among them Esc and the control
    // keys, which have rules of their own.
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // The encoder writes a surrogate as a three-byte form; such bytes are no character.
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // The expected value comes from the same conversion table for all but the surrogates,
        // which are set to no key whatever the table might say.
        const auto code = surrogate ? std::nullopt : unicode_to_cp437(cp);
        std::string bytes;
        append_utf8(bytes, cp);
        const std::vector<std::string> expected = code ? std::vector{ch(*code)} : std::vector<std::string>{};
        // ASSERT ends the test at the first mismatch; with this many code points, one broken rule
        // could otherwise print a flood of failures.
        ASSERT_EQ(show(keys_of(decoder, bytes)), show(expected)) << hex(bytes);
        with_code += code.has_value();
    }
    // 128 + 31 + 1 = 160. The loop takes its expectations from the table, so an entry missing
    // there would go unnoticed without this fixed number.
    EXPECT_EQ(with_code, 160) << "the codes 128-255 and the pictures of 1-31 and 127";
}

// A file's name shows each of its characters as the key typed for it gives it: the same PC
// code where the decoder makes one that the console shows as a glyph, the character's bytes
// where the set lacks it.
TEST(KeyDecoder, ANameShowsTheCodesItsCharactersTypeAsKeys) {
    // The size is tested first, because a character without a PC code gives no keys and keys[0]
    // would not exist. A code the console treats as a control is not shown as a glyph, so there
    // the name keeps the character's own bytes.
    auto shown = [](const std::vector<std::string>& keys, const std::string& bytes) {
        const bool glyph = keys.size() == 1 && !is_control_code(static_cast<std::uint8_t>(keys[0][0]));
        return glyph ? keys[0] : bytes;
    };
    // The two decoders match the two values of the second argument of pc_text below: false for
    // names in UTF-8, true for names in Latin-1.
    KeyDecoder decoder;
    KeyDecoder latin1({.latin1 = true});
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not characters, so there is no typed key to compare a name with.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string bytes;
        append_utf8(bytes, cp);
        ASSERT_EQ(pc_text("a" + bytes, false), "a" + shown(keys_of(decoder, bytes), bytes)) << hex(bytes);
        // Only code points up to 0xFF have a single Latin-1 byte. Up to there both readings are
        // checked: ñ is C3 B1 in the one and F1 in the other, and both must show as 164.
        if (cp > 0xFF) continue;
        const std::string byte(1, static_cast<char>(cp));
        ASSERT_EQ(pc_text(byte, true), shown(keys_of(latin1, byte), byte)) << hex(byte);
    }
}

// Two waits are at work: 40 ms after a lone Esc or Esc Esc, 500 ms once a [ or O has started a
// sequence. When the long one ends, Esc [ alone is still Alt-[, but with parameters behind it the
// whole is dropped. In Esc Esc x the first Esc stands alone and the second joins the x. An octal
// escape takes at most three digits, so "\0331" is Esc and then the digit 1.
TEST(KeyDecoder, SplitReadsAndTiming) {
    check({
        {"Shift-F5 in two reads", {{0, "\033[1"}, {100, "5;2~"}}, {sc(88)}},
        {"F5 after a lone Esc byte", {{0, "\033"}, {10, "[15~"}}, {sc(63)}},
        {"a sequence may take up to 500 ms after \\e[", {{0, "\033["}, {450, "A"}}, {sc(72)}},
        {"and after \\eO", {{0, "\033O"}, {300, "Q"}}, {sc(60)}},
        {"a UTF-8 character in two reads", {{0, "\xc3"}, {10, "\xb1"}}, {ch(164)}},
        {"rxvt's Alt-F5 in two reads", {{0, "\033\033"}, {10, "[15~"}}, {sc(108)}},
        {"rxvt's Alt-F5 with the long wait after \\e\\e[1", {{0, "\033\033[1"}, {300, "5~"}}, {sc(108)}},
        {"Esc then a letter within 40 ms is Alt", {{0, "\033"}, {10, "x"}}, {sc(45)}},
        {"Esc then a letter later is two keys", {{0, "\033"}, {100, "x"}}, {ch(27), ch('x')}},
        {"\\e[ that times out is Alt-[", {{0, "\033["}, {600, "A"}}, {sc(26), ch('A')}},
        {"a partial sequence that times out is dropped", {{0, "\033[1;5"}, {600, "A"}}, {ch('A')}},
        {"Esc Esc is two Escs", {{0, "\033\033"}}, {ch(27), ch(27)}},
        {"Esc Esc x in one read is Esc, Alt-x", {{0, "\033\033x"}}, {ch(27), sc(45)}},
        {"Esc Esc Esc", {{0, "\033\033\033"}}, {ch(27), ch(27), ch(27)}},
        {"Esc Esc and a later letter", {{0, "\033\033"}, {100, "x"}}, {ch(27), ch(27), ch('x')}},
        {"Esc with a key that has no Alt form", {{0, "\033\x11"}}, {ch(27), ch(17)}},
        {"Esc with a typed character", {{0, "\033\xc2\xa3"}}, {ch(27), ch(156)}},
        {"Esc then F2 quickly", {{0, "\033"}, {100, "\033OQ"}}, {ch(27), sc(60)}},
        {"Alt with digits and punctuation", {{0, "\0331"}, {100, "\0330"}, {200, "\033-"}, {300, "\033="}},
         {sc(120), sc(129), sc(130), sc(131)}},
    });
}

// A sequence must be read to its final byte even if it means nothing; were it dropped at once, its
// digits would arrive as typed keys. An Esc or a control byte in the middle ends it early and
// counts itself: after Esc [12 the new Esc [A is Up, and the byte 11 is Ctrl-Q. After Esc Esc only
// the second Esc belongs to the unknown sequence, so the first remains a key.
TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    check({
        {"an unknown number", {{0, "\033[99~x"}}, {ch('x')}},
        {"a terminal's report", {{0, "\033[?1;2cx"}}, {ch('x')}},
        {"an unknown final", {{0, "\033[1;2Xx"}}, {ch('x')}},
        {"an unknown SS3 key", {{0, "\033Ozx"}}, {ch('x')}},
        {"bracketed paste markers", {{0, "\033[200~ab\033[201~"}}, {ch('a'), ch('b')}},
        {"a sequence broken off by Esc", {{0, "\033[12\033[A"}}, {sc(72)}},
        {"a sequence broken off by a control byte", {{0, "\033[1\x11"}}, {ch(17)}},
        {"an unknown Alt sequence after Esc Esc", {{0, "\033\033[99~x"}}, {ch(27), ch('x')}},
    });
}

TEST(KeyDecoder, AltLettersAndDigitsGiveTheirScanCodes) {
    // The letters stand in keyboard order, row by row, because scan codes number the keys by
    // position. The array below runs in parallel and must keep the same 26 entries, as the loop
    // takes its bound from this string.
    const std::string letters = "QWERTYUIOPASDFGHJKLZXCVBNM";
    const int scans[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                         44, 45, 46, 47, 48, 49, 50};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const char upper = letters[i];
        // In ASCII a lowercase letter lies 32 above its capital. Both must give the same scan
        // code, since Alt has no separate code for the shifted letter.
        const char lower = static_cast<char>(upper + 32);
        SCOPED_TRACE(std::string(1, upper));
        EXPECT_EQ(decode({{0, "\033"s + lower}}), std::vector{sc(scans[i])});
        EXPECT_EQ(decode({{0, "\033"s + upper}}), std::vector{sc(scans[i])});
    }
    for (int d = 0; d < 10; ++d) {
        SCOPED_TRACE(d);
        // The codes follow the order of the keys, where 0 comes after 9: Alt-1 is 119 + 1 = 120,
        // Alt-9 is 128 and Alt-0 is 129.
        EXPECT_EQ(decode({{0, "\033"s + static_cast<char>('0' + d)}}), std::vector{sc(d == 0 ? 129 : 119 + d)});
    }
}

// Every character of U+00A0 to U+00FF, as UTF-8 and as the single Latin-1 byte, is that
// character's PC code or no key; never a scan code (the letter + 128 was once taken for Alt).
TEST(KeyDecoder, LettersBeyondAsciiAreTheirPcCodes) {
    int with_code = 0;
    for (int cp = 0xA0; cp <= 0xFF; ++cp) {
        SCOPED_TRACE(cp);
        // All of this range fits in two bytes: 0xF1 has the upper part 3 and the lower part 0x31,
        // giving C3 B1.
        const std::string utf8{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        std::vector<std::string> expected;
        // A character without a PC code leaves the expected list empty, so the decoder must stay
        // silent on it and not put another key in its place.
        if (auto code = unicode_to_cp437(static_cast<char32_t>(cp))) {
            expected.push_back(ch(*code));
            ++with_code;
        }
        EXPECT_EQ(show(decode({{0, utf8}})), show(expected));
        // The option is what makes the single byte a letter. In a UTF-8 decoder F1 alone would be
        // the unfinished start of a four-byte character and give no key.
        EXPECT_EQ(show(decode({{0, std::string(1, static_cast<char>(cp))}}, {.latin1 = true})), show(expected));
    }
    // Both comparisons take their expectation from the table, so this fixed count is what notices
    // a character dropped from it.
    EXPECT_EQ(with_code, 55) << "Latin-1 letters and signs that the PC set holds (§ and ¶ among its pictures)";
}

// Letters come as Latin-1 bytes only where the locale names an 8-bit set; the C locale's ASCII
// leaves them in UTF-8, as the screen is drawn.
TEST(KeyDecoder, LocalesWhoseTerminalsSendLatin1) {
    // UTF-8 appears in both its spellings, and ANSI_X3.4-1968 is the name under which glibc
    // reports plain ASCII. The answer is not tied to Latin-1 by name: CP1252 and KOI8-R count as
    // 8-bit sets too.
    const struct {
        const char* codeset;
        bool latin1;
    } cases[] = {{"UTF-8", false},      {"utf8", false},        {"ANSI_X3.4-1968", false},
                 {"US-ASCII", false},   {"ISO-8859-1", true},   {"ISO-8859-15", true},
                 {"CP1252", true},      {"KOI8-R", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codeset);
        EXPECT_EQ(codeset_sends_latin1(c.codeset), c.latin1);
    }
}

// Pins the exact edge: the deadline is the feed time plus 40, one millisecond earlier the Esc is
// still undecided, and at the deadline itself it is a key. Afterwards no deadline may remain, or a
// caller that sleeps until it would wake for nothing.
TEST(KeyDecoder, LoneEscWaitsFortyMilliseconds) {
    KeyDecoder decoder;
    decoder.feed("\033", at(1000));
    EXPECT_EQ(decoder.deadline(), at(1040));
    EXPECT_FALSE(decoder.next_key(at(1039)));
    EXPECT_EQ(decoder.next_key(at(1040)), ch(27));
    EXPECT_FALSE(decoder.deadline());
}

TEST(KeyDecoder, StartedSequenceWaitsFiveHundredMilliseconds) {
    KeyDecoder decoder;
    decoder.feed("\033[1", at(0));
    EXPECT_EQ(decoder.deadline(), at(500));
    // New bytes start the wait afresh: the deadline moves to 200 + 500 = 700 and does not stay at
    // 500. At 699 the sequence is therefore still alive and can be completed as Shift-F5.
    decoder.feed("5;", at(200));
    EXPECT_EQ(decoder.deadline(), at(700));
    EXPECT_FALSE(decoder.next_key(at(699)));
    decoder.feed("2~", at(699));
    EXPECT_EQ(decoder.next_key(at(699)), sc(88));
    EXPECT_FALSE(decoder.deadline());
}

// Each call to next_key hands out one key, in the order typed. With no unfinished bytes behind the
// last one there is nothing to wait for, so no deadline is set.
TEST(KeyDecoder, CompleteKeysNeedNoWait) {
    KeyDecoder decoder;
    decoder.feed("\033[A\033OQx", at(0));
    EXPECT_EQ(decoder.next_key(at(0)), sc(72));
    EXPECT_EQ(decoder.next_key(at(0)), sc(60));
    EXPECT_EQ(decoder.next_key(at(0)), ch('x'));
    EXPECT_FALSE(decoder.next_key(at(0)));
    EXPECT_FALSE(decoder.deadline());
}

// The PC values the decoder may produce: character codes 1-255, and the scan codes of the
// PC keyboard for keys without one.
bool is_pc_value(const std::string& key) {
    // Built once, on the first call, since the random test asks for it many thousands of times.
    static const std::set<int> scans = [] {
        std::set<int> s{3, 14, 15, 26, 27, 28, 39, 40, 41, 43, 51, 52, 53, 76, 143, 165};
        const auto add = [&](int from, int to) {
            for (int i = from; i <= to; ++i) s.insert(i);
        };
        add(16, 25);    // Alt Q-P
        add(30, 38);    // Alt A-L
        add(44, 50);    // Alt Z-M
        add(59, 68);    // F1-F10
        add(84, 113);   // Shift, Ctrl, Alt F1-F10
        add(120, 131);  // Alt digits, - and =
        add(133, 140);  // F11, F12 and their Shift, Ctrl, Alt forms
        for (int scan : {71, 72, 73, 75, 77, 79, 80, 81, 82, 83,           // cursor block
                         119, 141, 132, 115, 116, 117, 145, 118, 146, 147,  // with Ctrl
                         151, 152, 153, 155, 157, 159, 154, 161, 162, 163,  // with Alt
                         148}) {
            s.insert(scan);
        }
        return s;
    }();
    // An empty string fails both tests, and a lone zero fails this one. For two bytes the scan
    // code is cast to unsigned before the lookup; without that, 132 would be sought as -124 where
    // char is signed.
    if (key.size() == 1) return key[0] != 0;
    return key.size() == 2 && key[0] == 0 && scans.count(static_cast<unsigned char>(key[1])) == 1;
}

TEST(KeyDecoder, RandomBytesGiveOnlyPcValuesAndNeverStick) {
    // The seed is fixed so that a failure can be repeated with the same standard library; the
    // distributions may draw differently in another one.
    std::mt19937 rng(20240601);
    // Bytes that start and continue sequences come often, so that the odd states are reached.
    const std::string likely = "\033\033\033[[O;:0123456789~^$@ABCDHFPQRSZabcdxyz\x7f\r\n\xc3\xe2\x94\xb1";
    std::uniform_int_distribution<int> byte(0, 255);
    // Both ends of this range can be drawn, so the upper one is the last index and not the size.
    std::uniform_int_distribution<std::size_t> pick(0, likely.size() - 1);
    std::uniform_int_distribution<int> chunk_size(1, 12);
    // The weights give the index into gaps and add up to 100. Of the gaps, 30 stays under the 40
    // ms wait, 100 passes it but not the 500 ms wait, and 600 passes both.
    std::discrete_distribution<int> gap({60, 20, 10, 6, 4});  // 0, 5, 30, 100, 600 ms
    constexpr int gaps[] = {0, 5, 30, 100, 600};
    for (bool latin1 : {false, true}) {
    SCOPED_TRACE(latin1 ? "Latin-1" : "UTF-8");
    // Declared inside the loop, together with the clock and the count, so that the Latin-1 round
    // starts with no bytes or time left from the UTF-8 round.
    KeyDecoder decoder({.latin1 = latin1});
    int now = 0;
    std::size_t produced = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string chunk;
        for (int n = chunk_size(rng); n > 0; --n) {
            // About half the bytes come from the likely ones and half from the full range, so
            // well-formed starts meet arbitrary continuations.
            chunk += static_cast<char>(rng() % 2 ? likely[pick(rng)] : byte(rng));
        }
        now += gaps[gap(rng)];
        decoder.feed(chunk, at(now));
        // All keys due are taken after each read, but unfinished bytes stay and meet the next
        // chunk, which is how sequences come to be split at random places.
        while (auto key = decoder.next_key(at(now))) {
            ASSERT_TRUE(is_pc_value(*key)) << show({*key}) << " after input " << i;
            ++produced;
        }
    }
    while (auto key = decoder.next_key(at(now + 2000))) ASSERT_TRUE(is_pc_value(*key));
    // An absent deadline means that no byte is waiting for more; a sequence with no way to time
    // out would show here.
    EXPECT_FALSE(decoder.deadline()) << "bytes left buffered after every timeout";
    // Guards against a test that passes because hardly any keys came out. Chunks average 6.5
    // bytes, so about 130000 bytes go in each round and 10000 keys is a low bar.
    EXPECT_GT(produced, 10000u);
    }
}

}  // namespace
}  // namespace queltrix
