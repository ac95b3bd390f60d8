// The key decoder: a table of the fixed sequences terminals send, a generic parser for CSI
// ("\e[" parameters final) and SS3 ("\eO" final) sequences, and the PC values of the keys.
#include "screen/key_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <langinfo.h>
#include <locale.h>

#include "screen/cp437.h"

namespace queltrix {

namespace {

constexpr char esc = '\x1b';
// A sequence longer than this is noise, not a key: it is dropped.
constexpr std::size_t max_sequence = 32;

enum class Key : std::uint8_t {
    character,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    up, down, left, right, home, end, page_up, page_down, insert, del, begin,
    back_tab,
};

// Modifier bits, as in xterm's parameter (which is 1 + these).
constexpr std::uint8_t shift = 1;
constexpr std::uint8_t alt = 2;
constexpr std::uint8_t ctrl = 4;
constexpr std::uint8_t meta = 8;  // iTerm2's "option is Meta": taken as Alt

struct KeyEvent {
    Key key = Key::character;
    std::uint8_t mods = 0;
    std::uint8_t ch = 0;  // for Key::character
};

constexpr KeyEvent character(std::uint8_t ch) { return {Key::character, 0, ch}; }

struct SequenceRow {
    std::string_view bytes;
    KeyEvent event;
};

// Sequences without parameters, matched before the generic parser sees them.
constexpr std::array fixed_sequences = {
    // SS3: cursor keys in application cursor mode, F1-F4.
    SequenceRow{"\x1bOA", {Key::up}}, SequenceRow{"\x1bOB", {Key::down}},
    SequenceRow{"\x1bOC", {Key::right}}, SequenceRow{"\x1bOD", {Key::left}},
    SequenceRow{"\x1bOH", {Key::home}}, SequenceRow{"\x1bOF", {Key::end}},
    SequenceRow{"\x1bOE", {Key::begin}},
    SequenceRow{"\x1bOP", {Key::f1}}, SequenceRow{"\x1bOQ", {Key::f2}},
    SequenceRow{"\x1bOR", {Key::f3}}, SequenceRow{"\x1bOS", {Key::f4}},
    // The keypad's application codes, from a terminal left in keypad application mode
    // (urxvt, the Linux console): the keys as they are marked with NumLock off.
    SequenceRow{"\x1bOp", {Key::insert}}, SequenceRow{"\x1bOq", {Key::end}},
    SequenceRow{"\x1bOr", {Key::down}}, SequenceRow{"\x1bOs", {Key::page_down}},
    SequenceRow{"\x1bOt", {Key::left}}, SequenceRow{"\x1bOu", {Key::begin}},
    SequenceRow{"\x1bOv", {Key::right}}, SequenceRow{"\x1bOw", {Key::home}},
    SequenceRow{"\x1bOx", {Key::up}}, SequenceRow{"\x1bOy", {Key::page_up}},
    SequenceRow{"\x1bOn", {Key::del}}, SequenceRow{"\x1bOM", character(13)},
    SequenceRow{"\x1bOj", character('*')}, SequenceRow{"\x1bOk", character('+')},
    SequenceRow{"\x1bOl", character(',')}, SequenceRow{"\x1bOm", character('-')},
    SequenceRow{"\x1bOo", character('/')}, SequenceRow{"\x1bOX", character('=')},
    // rxvt: Ctrl with the cursor keys in SS3 form, Shift with them as lower-case CSI finals.
    SequenceRow{"\x1bOa", {Key::up, ctrl}}, SequenceRow{"\x1bOb", {Key::down, ctrl}},
    SequenceRow{"\x1bOc", {Key::right, ctrl}}, SequenceRow{"\x1bOd", {Key::left, ctrl}},
    SequenceRow{"\x1b[a", {Key::up, shift}}, SequenceRow{"\x1b[b", {Key::down, shift}},
    SequenceRow{"\x1b[c", {Key::right, shift}}, SequenceRow{"\x1b[d", {Key::left, shift}},
    // The Linux console's F1-F5.
    SequenceRow{"\x1b[[A", {Key::f1}}, SequenceRow{"\x1b[[B", {Key::f2}},
    SequenceRow{"\x1b[[C", {Key::f3}}, SequenceRow{"\x1b[[D", {Key::f4}},
    SequenceRow{"\x1b[[E", {Key::f5}},
};

struct FinalRow {
    char final;
    Key key;
};

// CSI and SS3 sequences named by their final byte: "\e[1;5A", "\eO2P", "\e[Z".
constexpr std::array letter_finals = {
    FinalRow{'A', Key::up},    FinalRow{'B', Key::down},  FinalRow{'C', Key::right},
    FinalRow{'D', Key::left},  FinalRow{'H', Key::home},  FinalRow{'F', Key::end},
    FinalRow{'E', Key::begin}, FinalRow{'G', Key::begin}, FinalRow{'P', Key::f1},
    FinalRow{'Q', Key::f2},    FinalRow{'R', Key::f3},    FinalRow{'S', Key::f4},
    FinalRow{'Z', Key::back_tab},
};

struct NumberRow {
    int number;
    KeyEvent event;
};

// CSI sequences ending in "~" (or rxvt's "^", "$", "@"), named by their first parameter.
constexpr std::array numbered_keys = {
    NumberRow{1, {Key::home}},     NumberRow{2, {Key::insert}},    NumberRow{3, {Key::del}},
    NumberRow{4, {Key::end}},      NumberRow{5, {Key::page_up}},   NumberRow{6, {Key::page_down}},
    NumberRow{7, {Key::home}},     NumberRow{8, {Key::end}},
    NumberRow{11, {Key::f1}},      NumberRow{12, {Key::f2}},       NumberRow{13, {Key::f3}},
    NumberRow{14, {Key::f4}},      NumberRow{15, {Key::f5}},       NumberRow{17, {Key::f6}},
    NumberRow{18, {Key::f7}},      NumberRow{19, {Key::f8}},       NumberRow{20, {Key::f9}},
    NumberRow{21, {Key::f10}},     NumberRow{23, {Key::f11}},      NumberRow{24, {Key::f12}},
    // rxvt's shifted function keys (F13 and up).
    NumberRow{25, {Key::f3, shift}}, NumberRow{26, {Key::f4, shift}},
    NumberRow{28, {Key::f5, shift}}, NumberRow{29, {Key::f6, shift}},
    NumberRow{31, {Key::f7, shift}}, NumberRow{32, {Key::f8, shift}},
    NumberRow{33, {Key::f9, shift}}, NumberRow{34, {Key::f10, shift}},
};

// The Linux console's shifted function keys (Debian's keymap; "\e[28~" is the kernel's own
// Shift-F5), looked up before the rows above.
constexpr std::array linux_numbered_keys = {
    NumberRow{25, {Key::f1, shift}}, NumberRow{26, {Key::f2, shift}},
    NumberRow{28, {Key::f5, shift}}, NumberRow{29, {Key::f4, shift}},
    NumberRow{31, {Key::f5, shift}}, NumberRow{32, {Key::f6, shift}},
    NumberRow{33, {Key::f7, shift}}, NumberRow{34, {Key::f8, shift}},
};

struct NavigationRow {
    Key key;
    std::uint8_t plain, with_ctrl, with_alt;
};

// Scan codes of the cursor block and the keypad as the PC BIOS reports them.
constexpr std::array navigation_codes = {
    NavigationRow{Key::home, 71, 119, 151},      NavigationRow{Key::up, 72, 141, 152},
    NavigationRow{Key::page_up, 73, 132, 153},   NavigationRow{Key::left, 75, 115, 155},
    NavigationRow{Key::begin, 76, 143, 76},      NavigationRow{Key::right, 77, 116, 157},
    NavigationRow{Key::end, 79, 117, 159},       NavigationRow{Key::down, 80, 145, 154},
    NavigationRow{Key::page_down, 81, 118, 161}, NavigationRow{Key::insert, 82, 146, 162},
    NavigationRow{Key::del, 83, 147, 163},
};

std::string pc_char(std::uint8_t code) { return std::string(1, static_cast<char>(code)); }
std::string pc_scan(std::uint8_t scan) { return std::string{'\0', static_cast<char>(scan)}; }

// The scan code that Alt gives with a character key, 0 when it gives none.
std::uint8_t alt_scan(std::uint8_t ch) {
    constexpr std::string_view rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    constexpr std::uint8_t row_start[] = {16, 30, 44};
    const char upper = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    for (int r = 0; r < 3; ++r) {
        if (auto at = rows[r].find(upper); at != std::string_view::npos) {
            return static_cast<std::uint8_t>(row_start[r] + at);
        }
    }
    if (ch >= '1' && ch <= '9') return static_cast<std::uint8_t>(120 + ch - '1');
    constexpr std::string_view punctuation = "0-=[];'`\\,./";
    constexpr std::uint8_t punctuation_scan[] = {129, 130, 131, 26, 27, 39, 40, 41, 43, 51, 52, 53};
    if (auto at = punctuation.find(static_cast<char>(ch)); ch != 0 && at != std::string_view::npos) {
        return punctuation_scan[at];
    }
    switch (ch) {
    case 8:
    case 127: return 14;   // Alt-Backspace
    case 9: return 165;    // Alt-Tab
    case 13: return 28;    // Alt-Enter
    default: return 0;
    }
}

std::string function_value(int n, std::uint8_t mods) {
    if (n <= 10) {
        const int base = (mods & alt) ? 104 : (mods & ctrl) ? 94 : (mods & shift) ? 84 : 59;
        return pc_scan(static_cast<std::uint8_t>(base + n - 1));
    }
    const int base = (mods & alt) ? 139 : (mods & ctrl) ? 137 : (mods & shift) ? 135 : 133;
    return pc_scan(static_cast<std::uint8_t>(base + n - 11));
}

std::string character_value(std::uint8_t ch, std::uint8_t mods) {
    if ((mods & alt) != 0) {
        if (std::uint8_t scan = alt_scan(ch)) return pc_scan(scan);
    }
    return pc_char(ch);
}

// The PC value of a decoded key; Alt takes precedence over Ctrl, Ctrl over Shift.
std::string pc_value(KeyEvent event) {
    if (event.mods & meta) event.mods |= alt;
    if (event.key == Key::character) return character_value(event.ch, event.mods);
    if (event.key == Key::back_tab) {
        return pc_scan((event.mods & alt) ? 165 : (event.mods & ctrl) ? 148 : 15);
    }
    if (event.key >= Key::f1 && event.key <= Key::f12) {
        return function_value(static_cast<int>(event.key) - static_cast<int>(Key::f1) + 1, event.mods);
    }
    for (const auto& row : navigation_codes) {
        if (row.key != event.key) continue;
        return pc_scan((event.mods & alt) ? row.with_alt : (event.mods & ctrl) ? row.with_ctrl : row.plain);
    }
    return {};
}

// A byte that arrives by itself, not after Esc.
std::string plain_byte_value(std::uint8_t byte) {
    switch (byte) {
    case 0: return pc_scan(3);    // Ctrl-@ (Ctrl-Space)
    case 127: return pc_char(8);  // Backspace
    default: return pc_char(byte);  // 10 is Ctrl-J (and Ctrl-Enter), 13 is Enter
    }
}

// A typed character beyond ASCII is that character, as its code in the PC character set, or
// no key at all when the set lacks it. It is never an Alt key: xterm sends Alt-letters as
// "\e" + letter once the terminal layer has set its mode 1036, as every other terminal does.
std::string code_point_value(char32_t cp) {
    if (auto code = unicode_to_cp437(cp)) return pc_char(*code);
    return {};
}

// What the bytes at the front of the buffer make.
struct Decoded {
    enum Kind { partial, key, drop } kind = partial;
    std::size_t length = 0;
    std::string value;  // for `key`
};

Decoded partial_result() { return {}; }
Decoded key_result(std::size_t length, std::string value) {
    if (value.empty()) return {Decoded::drop, length, {}};
    return {Decoded::key, length, std::move(value)};
}
Decoded drop_result(std::size_t length) { return {Decoded::drop, length, {}}; }

// A byte of 0x80 or above where the locale's character set is not UTF-8: 0xA0 to 0xFF are the
// Latin-1 letters and signs, 0x80 to 0x9F control codes that make no key.
Decoded decode_latin1(std::uint8_t byte) {
    return byte >= 0xA0 ? key_result(1, code_point_value(byte)) : drop_result(1);
}

// The bytes that start a well-formed UTF-8 character, by the length of the character, with the
// range its second byte must lie in. C0, C1 and the narrow second-byte ranges after E0 and F0
// keep out overlong forms (C0 AF would be a second "/"), ED's keeps out the surrogates, F4's
// everything above U+10FFFF; F5 to FF start nothing.
struct LeadRow {
    std::uint8_t first, last;
    std::size_t length;
    std::uint8_t second_low, second_high;
};

constexpr std::array lead_rows = {
    LeadRow{0xC2, 0xDF, 2, 0x80, 0xBF}, LeadRow{0xE0, 0xE0, 3, 0xA0, 0xBF},
    LeadRow{0xE1, 0xEC, 3, 0x80, 0xBF}, LeadRow{0xED, 0xED, 3, 0x80, 0x9F},
    LeadRow{0xEE, 0xEF, 3, 0x80, 0xBF}, LeadRow{0xF0, 0xF0, 4, 0x90, 0xBF},
    LeadRow{0xF1, 0xF3, 4, 0x80, 0xBF}, LeadRow{0xF4, 0xF4, 4, 0x80, 0x8F},
};

const LeadRow* lead_row(std::uint8_t lead) {
    for (const auto& row : lead_rows) {
        if (lead >= row.first && lead <= row.last) return &row;
    }
    return nullptr;
}

Decoded decode_utf8(std::string_view buf, bool expired) {
    const auto lead = static_cast<std::uint8_t>(buf[0]);
    const LeadRow* row = lead_row(lead);
    // A byte that does not start a well-formed character is no key.
    if (row == nullptr) return drop_result(1);
    char32_t cp = lead & (0x7F >> row->length);
    for (std::size_t i = 1; i < row->length; ++i) {
        if (i >= buf.size()) return expired ? drop_result(i) : partial_result();
        const auto byte = static_cast<std::uint8_t>(buf[i]);
        const bool fits = i == 1 ? byte >= row->second_low && byte <= row->second_high : (byte & 0xC0) == 0x80;
        // The broken character ends here; the byte that broke it is decoded afresh.
        if (!fits) return drop_result(i);
        cp = (cp << 6) | (byte & 0x3F);
    }
    return key_result(row->length, code_point_value(cp));
}

struct Extent {
    enum Kind { partial, complete, malformed } kind;
    std::size_t length;
};

// Where a CSI sequence ends: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, a final
// byte 0x40-0x7E. rxvt ends shifted keys with "$", which is taken as a final here.
Extent csi_extent(std::string_view buf) {
    for (std::size_t i = 2; i < buf.size(); ++i) {
        if (i >= max_sequence) return {Extent::malformed, i};
        const auto b = static_cast<std::uint8_t>(buf[i]);
        if (b == '$' || (b >= 0x40 && b <= 0x7E)) return {Extent::complete, i + 1};
        if (b < 0x20 || b > 0x3F) return {Extent::malformed, i};
    }
    return {Extent::partial, buf.size()};
}

// SS3: "\eO", an optional modifier in digits (old konsole: "\eO2P"), a final byte.
Extent ss3_extent(std::string_view buf) {
    for (std::size_t i = 2; i < buf.size(); ++i) {
        if (i >= max_sequence) return {Extent::malformed, i};
        const auto b = static_cast<std::uint8_t>(buf[i]);
        if (b >= 0x40 && b <= 0x7E) return {Extent::complete, i + 1};
        if (b < '0' || b > '9') return {Extent::malformed, i};
    }
    return {Extent::partial, buf.size()};
}

// The numeric parameters between the introducer and the final byte; a sub-parameter after
// ":" is skipped. Empty parameters are 0. Nothing when a private marker (< = > ?) is there.
std::optional<std::vector<int>> csi_parameters(std::string_view params) {
    std::vector<int> values{0};
    bool in_sub_parameter = false;
    for (char c : params) {
        if (c == ';') {
            values.push_back(0);
            in_sub_parameter = false;
        } else if (c == ':') {
            in_sub_parameter = true;
        } else if (c >= '0' && c <= '9') {
            if (!in_sub_parameter) values.back() = std::min(values.back() * 10 + (c - '0'), 9999);
        } else {
            return std::nullopt;
        }
    }
    return values;
}

std::uint8_t modifier_bits(int parameter) {
    return parameter > 1 ? static_cast<std::uint8_t>((parameter - 1) & 0x0F) : 0;
}

std::optional<KeyEvent> letter_key(char final, std::uint8_t mods) {
    for (const auto& row : letter_finals) {
        if (row.final == final) return KeyEvent{row.key, mods, 0};
    }
    return std::nullopt;
}

class SequenceParser {
public:
    explicit SequenceParser(KeyDecoder::Options options) : m_options(options) {}

    // A complete CSI sequence, introducer and final included.
    std::optional<KeyEvent> csi_key(std::string_view seq) const {
        const char final = seq.back();
        auto params = csi_parameters(seq.substr(2, seq.size() - 3));
        if (!params) return std::nullopt;
        const std::uint8_t mods = params->size() > 1 ? modifier_bits((*params)[1]) : 0;
        switch (final) {
        case '~': return numbered_key((*params)[0], mods);
        case '^': return numbered_key((*params)[0], mods | ctrl);
        case '$': return numbered_key((*params)[0], mods | shift);
        case '@': return numbered_key((*params)[0], mods | ctrl | shift);
        default: return letter_key(final, mods);
        }
    }

    // A complete SS3 sequence with a modifier digit.
    std::optional<KeyEvent> ss3_key(std::string_view seq) const {
        int modifier = 0;
        for (char c : seq.substr(2, seq.size() - 3)) modifier = std::min(modifier * 10 + (c - '0'), 99);
        return letter_key(seq.back(), modifier_bits(modifier));
    }

private:
    std::optional<KeyEvent> numbered_key(int number, std::uint8_t mods) const {
        const auto find = [&](const auto& table) -> std::optional<KeyEvent> {
            for (const auto& row : table) {
                if (row.number == number) return KeyEvent{row.event.key, static_cast<std::uint8_t>(row.event.mods | mods), 0};
            }
            return std::nullopt;
        };
        if (m_options.linux_console) {
            if (auto event = find(linux_numbered_keys)) return event;
        }
        return find(numbered_keys);
    }

    KeyDecoder::Options m_options;
};

// The result of an escape sequence ("\e[..." or "\eO...") at the front of buf.
struct SequenceMatch {
    Decoded::Kind kind = Decoded::partial;
    std::size_t length = 0;
    std::optional<KeyEvent> event;  // for a key
};

SequenceMatch match_sequence(std::string_view buf, const SequenceParser& parser) {
    bool is_prefix = false;
    for (const auto& row : fixed_sequences) {
        if (buf.starts_with(row.bytes)) return {Decoded::key, row.bytes.size(), row.event};
        if (row.bytes.starts_with(buf)) is_prefix = true;
    }
    if (is_prefix) return {};
    const bool csi = buf[1] == '[';
    // "\e[[" and one more byte is the Linux console's form; the rows above hold its keys.
    if (csi && buf.size() >= 3 && buf[2] == '[') {
        if (buf.size() == 3) return {};
        const auto last = static_cast<std::uint8_t>(buf[3]);
        return {Decoded::drop, last >= 0x40 && last <= 0x7E ? 4u : 3u, std::nullopt};
    }
    const Extent extent = csi ? csi_extent(buf) : ss3_extent(buf);
    if (extent.kind == Extent::partial) return {};
    if (extent.kind == Extent::malformed) return {Decoded::drop, extent.length, std::nullopt};
    const std::string_view seq = buf.substr(0, extent.length);
    auto event = csi ? parser.csi_key(seq) : parser.ss3_key(seq);
    return {event ? Decoded::key : Decoded::drop, extent.length, event};
}

bool is_introducer(char c) { return c == '[' || c == 'O'; }

// Esc with one more byte: Alt with that key, or Esc and then the key by itself.
Decoded decode_alt(std::uint8_t ch) {
    if (std::uint8_t scan = alt_scan(ch)) return key_result(2, pc_scan(scan));
    return key_result(1, pc_char(27));
}

Decoded decode_escape(std::string_view buf, bool expired, const SequenceParser& parser) {
    if (buf.size() == 1) return expired ? key_result(1, pc_char(27)) : partial_result();
    const char second = buf[1];
    if (is_introducer(second)) {
        SequenceMatch match = match_sequence(buf, parser);
        if (match.kind == Decoded::partial) {
            if (!expired) return partial_result();
            // Time is up: "\e[" alone was Alt-[, a longer piece is dropped.
            return buf.size() == 2 ? decode_alt(static_cast<std::uint8_t>(second)) : drop_result(buf.size());
        }
        // A sequence broken off by a byte that cannot belong to it.
        if (match.kind == Decoded::drop && !match.event && match.length == 2) {
            return decode_alt(static_cast<std::uint8_t>(second));
        }
        if (match.kind == Decoded::drop) return drop_result(match.length);
        return key_result(match.length, pc_value(*match.event));
    }
    if (second != esc) return decode_alt(static_cast<std::uint8_t>(second));
    // Esc Esc: rxvt's Alt with a key that sends a sequence ("\e\e[15~" is Alt-F5);
    // otherwise the first Esc is a key of its own.
    if (buf.size() == 2) return expired ? key_result(1, pc_char(27)) : partial_result();
    if (!is_introducer(buf[2])) return key_result(1, pc_char(27));
    SequenceMatch match = match_sequence(buf.substr(1), parser);
    if (match.kind == Decoded::partial && !expired) return partial_result();
    if (match.kind != Decoded::key) return key_result(1, pc_char(27));
    KeyEvent event = *match.event;
    event.mods |= alt;
    return key_result(match.length + 1, pc_value(event));
}

bool is_long_wait(std::string_view buf) {
    if (buf.size() >= 2 && buf[0] == esc && buf[1] == esc) buf.remove_prefix(1);
    return buf.size() >= 2 && buf[0] == esc && is_introducer(buf[1]);
}

}  // namespace

bool codeset_sends_latin1(std::string_view codeset) {
    // The screen is drawn in UTF-8 whatever the locale, so a locale that names no 8-bit set
    // (the C locale's ASCII) leaves the keys in UTF-8 as well.
    for (std::string_view name : {"UTF-8", "utf8", "ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"})
        if (codeset == name) return false;
    return !codeset.empty();
}

bool locale_sends_latin1() {
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return false;
    const bool latin1 = codeset_sends_latin1(::nl_langinfo_l(CODESET, locale));
    ::freelocale(locale);
    return latin1;
}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
    settle(now);
    m_buffer.append(bytes);
    m_last_input = now;
    decode(false);
}

std::optional<std::string> KeyDecoder::next_key(Clock::time_point now) {
    settle(now);
    if (m_keys.empty()) return std::nullopt;
    std::string key = std::move(m_keys.front());
    m_keys.pop_front();
    return key;
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    if (m_buffer.empty()) return std::nullopt;
    return m_last_input + (is_long_wait(m_buffer) ? sequence_timeout : esc_timeout);
}

void KeyDecoder::settle(Clock::time_point now) {
    // Settling a timed-out piece can leave a shorter one ("\e\e" gives Esc, then "\e"),
    // which has timed out as well.
    while (!m_buffer.empty() && now >= *deadline()) decode(true);
}

void KeyDecoder::decode(bool expired) {
    const SequenceParser parser(m_options);
    while (!m_buffer.empty()) {
        const std::string_view buf = m_buffer;
        const Decoded result = buf[0] == esc ? decode_escape(buf, expired, parser)
                               : static_cast<std::uint8_t>(buf[0]) < 0x80
                                   ? key_result(1, plain_byte_value(static_cast<std::uint8_t>(buf[0])))
                               : m_options.latin1 ? decode_latin1(static_cast<std::uint8_t>(buf[0]))
                                                  : decode_utf8(buf, expired);
        if (result.kind == Decoded::partial) return;
        if (result.kind == Decoded::key) m_keys.push_back(result.value);
        m_buffer.erase(0, result.length);
        // Only the piece that timed out is forced; what follows it came later.
        expired = false;
    }
}

}  // namespace queltrix
