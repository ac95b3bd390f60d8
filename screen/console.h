// The text console: three pages of 25 x 80 PC character cells, a colour setting, a cursor
// appearance and a queue of keys. It is a model in memory and knows nothing of escape
// sequences: a ConsoleBackend (the terminal layer, or a scripted fake in tests) shows the
// visible page and fills the key queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace queltrix {

constexpr int screen_rows = 25;
constexpr int screen_cols = 80;
constexpr int page_count = 3;
constexpr int output_page = 0;
constexpr int debugger_page = 1;
constexpr int memory_page = 2;

struct Cell {
    std::uint8_t ch = 32;
    std::uint8_t fg = 7;  // 0 to 15
    std::uint8_t bg = 0;  // 0 to 7
    bool blink = false;
    friend bool operator==(const Cell&, const Cell&) = default;
};

struct Page {
    std::array<Cell, screen_rows * screen_cols> cells{};
    int row = 1;  // 1 to 25
    int col = 1;  // 1 to 81; 81 is the row-full state
    Cell& at(int r, int c) { return cells[(r - 1) * screen_cols + (c - 1)]; }
    const Cell& at(int r, int c) const { return cells[(r - 1) * screen_cols + (c - 1)]; }
};

class Console;

// Gets the bytes that the debugged program writes, each as it is, in the order written: what
// the page makes of them (glyphs, tabs, line breaks, a clear) is the page's, and the
// debugger's own texts never come here.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void program_byte(std::uint8_t byte) = 0;
    // The console is about to look for a key: whatever the sink holds back is due now.
    virtual void flush() {}
};

// What the console needs from the outside: something that puts the visible page on a screen
// and supplies keys.
class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // Brings the screen up to date with the console's visible page and moves the keys that have
    // arrived into its queue (Console::push_key). When wait_ms > 0 and no key has arrived, it
    // may wait up to wait_ms for one. When the input is gone for good (hang-up, a termination
    // signal, a test script run out) it calls Console::hang_up.
    virtual void sync(Console& console, int wait_ms) = 0;
    // The time by which the console paces a running program's screen and its looks for Ctrl-C.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

class Console {
public:
    // How long poll_key may wait for a key when none is queued: a waiting debugger sleeps
    // instead of spinning, while every key is still handled the moment it arrives.
    static constexpr int idle_wait_ms = 50;
    // How often a running program's screen is brought up to date (check_break).
    static constexpr std::chrono::milliseconds live_interval{30};

    void set_backend(ConsoleBackend* backend) { m_backend = backend; }
    // Gets the program's bytes as it writes them; none by default.
    void set_output_sink(OutputSink* sink) { m_sink = sink; }

    // The nine operations.
    void select_pages(int active, std::optional<int> visible = std::nullopt);
    void set_color(std::optional<int> fg, std::optional<int> bg = std::nullopt);
    void locate(std::optional<int> row, std::optional<int> col = std::nullopt);
    void set_cursor(int visible, int first_line, int last_line);
    void clear_screen();
    void write_text(std::string_view text);
    void write_line(std::string_view text);
    int cursor_row() const;
    std::string poll_key();

    // As write_text, but every byte takes a cell with its glyph, control codes included.
    void write_glyphs(std::string_view text);

    // A byte that the debugged program writes (its . command): write_text of that byte on the
    // active page, and the byte itself to the sink. Every engine's output comes through here.
    void write_program_byte(std::uint8_t byte);

    // For a program that runs, or waits for something other than a key: without waiting, and at
    // most every live_interval, lets the backend bring the screen up to date and read keys.
    void keep_live();
    // A running program's look at the keyboard for Ctrl-C (the byte 3), after keep_live; true
    // when the program stops here, also once the console has hung up. The keys typed before a
    // Ctrl-C are the program's input, which its reads (poll_key) take in order: while it reads
    // keys, the Ctrl-C waits its turn, and its , stops the program when it comes to it. Once the
    // program has stopped reading keys (none read since the last look, and none since
    // start_looks or none for read_pause), a look stops it at once and drops the queued keys up
    // to and including the first Ctrl-C.
    bool check_break();
    // A run begins: its looks count the keys read from here.
    void start_looks() { m_read_at_look = m_read_at_start = m_keys_read; }
    // How long a program may go without reading a key while a Ctrl-C waits behind the keys it
    // has yet to read: far more than a program that reads type-ahead spends on each key, and
    // still too short for a person to notice.
    static constexpr std::chrono::milliseconds read_pause{100};

    // The key queue, filled by the backend.
    void push_key(std::string key) { m_keys.push_back(std::move(key)); }
    std::size_t queued_keys() const { return m_keys.size(); }
    // Where the first Ctrl-C stands in the queue, counted from its front (0).
    std::optional<std::size_t> find_break() const;
    // Drops the queued keys from the first-th up to, not including, the last-th.
    void drop_keys(std::size_t first, std::size_t last);
    // Set when no key will ever come again; every loop that waits for a key gives up then.
    void hang_up() { m_hung_up = true; }
    bool hung_up() const { return m_hung_up; }

    // Read by the renderer and by tests.
    const Page& page(int n) const { return m_pages[n]; }
    int active_page() const { return m_active; }
    int visible_page() const { return m_visible; }
    int fg() const { return m_fg; }
    int bg() const { return m_bg; }
    bool cursor_visible() const { return m_cursor_visible; }
    int cursor_first_line() const { return m_cursor_first; }
    int cursor_last_line() const { return m_cursor_last; }
    // Bells rung so far; the renderer sounds the ones it has not yet sounded.
    unsigned long bells() const { return m_bells; }

private:
    std::chrono::steady_clock::time_point now() const;
    bool reading_keys();
    Page& cur() { return m_pages[m_active]; }
    void line_break();
    void put_cell(std::uint8_t ch);
    void control(std::uint8_t code);
    void fit_check(std::size_t length);
    void blank_page(Page& page);

    std::array<Page, page_count> m_pages{};
    int m_active = 0;
    int m_visible = 0;
    int m_fg = 7;
    int m_bg = 0;
    bool m_cursor_visible = false;
    int m_cursor_first = 0;
    int m_cursor_last = 31;
    unsigned long m_bells = 0;
    std::deque<std::string> m_keys;
    std::uint64_t m_keys_read = 0;  // the keys poll_key has handed out
    std::uint64_t m_read_at_look = 0;
    std::uint64_t m_read_at_start = 0;
    std::chrono::steady_clock::time_point m_last_read{};
    bool m_hung_up = false;
    ConsoleBackend* m_backend = nullptr;
    OutputSink* m_sink = nullptr;
    std::chrono::steady_clock::time_point m_last_live{};
};

// True for the bytes that write_text treats as control codes.
bool is_control_code(std::uint8_t byte);

}  // namespace queltrix
