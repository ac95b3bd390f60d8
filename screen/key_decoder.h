// The key decoder: turns the bytes a terminal sends into the PC key values that poll_key
// returns (one byte for a key with a character code; 0 and the scan code for the others).
// It does no I/O and reads no clock: bytes come in with the time they arrived, and keys are
// asked for at a given time, so a lone Esc is told from the start of a sequence by timing
// alone and tests can drive the time.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace queltrix {

class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;

    // A lone Esc (or Esc Esc) is reported when no further byte follows within this time.
    static constexpr std::chrono::milliseconds esc_timeout{40};
    // Once "\e[" or "\eO" has come, the rest of the sequence may take this long.
    static constexpr std::chrono::milliseconds sequence_timeout{500};

    struct Options {
        // The Linux console numbers its shifted function keys differently from rxvt:
        // "\e[31~" is Shift-F5 there, Shift-F7 on rxvt.
        bool linux_console = false;
        // The locale's character set is not UTF-8: a byte of 0xA0 to 0xFF is a Latin-1 letter.
        bool latin1 = false;
    };

    KeyDecoder() = default;
    explicit KeyDecoder(Options options) : m_options(options) {}

    // Takes bytes that arrived at `now`. A partial sequence whose time ran out before they
    // came is settled first.
    void feed(std::string_view bytes, Clock::time_point now);
    // The next decoded key, or nothing when no complete key is buffered at `now`.
    std::optional<std::string> next_key(Clock::time_point now);
    // When the partial sequence at the end of the buffer times out, if there is one.
    std::optional<Clock::time_point> deadline() const;

private:
    void decode(bool expired);
    void settle(Clock::time_point now);

    Options m_options{};
    std::string m_buffer;
    Clock::time_point m_last_input{};
    std::deque<std::string> m_keys;
};

// Whether a terminal sends its letters as single Latin-1 bytes under the user's locale (LC_ALL,
// LC_CTYPE, LANG): where its character set has 8 bits and is not UTF-8. The global locale is not
// touched.
bool codeset_sends_latin1(std::string_view codeset);
bool locale_sends_latin1();

}  // namespace queltrix
