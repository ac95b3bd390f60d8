// The console's write rules: the deferred wrap at column 80, the fit check, the scroll region
// of rows 1 to 24 (row 25 never moves), the control codes, and a cursor of each page's own;
// the program's bytes go to the sink as well as onto the page.
#include "screen/console.h"

#include <algorithm>

namespace queltrix {

// The other bytes below 32, such as 8 and 27, are not acted on: write_text gives them a cell.
bool is_control_code(std::uint8_t byte) {
    return byte == 7 || (byte >= 9 && byte <= 13) || (byte >= 28 && byte <= 31);
}

void Console::select_pages(int active, std::optional<int> visible) {
    m_active = active;
    m_visible = visible.value_or(active);
}

// An empty argument keeps that colour. A foreground of 16 or more means blink: 20 is stored whole,
// and cells written with it get colour 4 and the blink flag.
void Console::set_color(std::optional<int> fg, std::optional<int> bg) {
    if (fg) m_fg = *fg;
    if (bg) m_bg = *bg;
}

void Console::locate(std::optional<int> row, std::optional<int> col) {
    Page& p = cur();
    if (row) p.row = *row;
    // A locate ends the row-full state, also when it keeps the column.
    p.col = col ? *col : std::min(p.col, screen_cols);
}

void Console::set_cursor(int visible, int first_line, int last_line) {
    m_cursor_visible = visible != 0;
    m_cursor_first = first_line;
    m_cursor_last = last_line;
}

void Console::blank_page(Page& page) {
    const Cell blank{32, static_cast<std::uint8_t>(m_fg & 15), static_cast<std::uint8_t>(m_bg),
                     m_fg >= 16};
    page.cells.fill(blank);
    page.row = 1;
    page.col = 1;
}

void Console::clear_screen() { blank_page(cur()); }

void Console::line_break() {
    Page& p = cur();
    p.col = 1;
    // From row 24 or 25 the cursor ends on row 24 and the region scrolls.
    if (p.row < 24) {
        ++p.row;
        return;
    }
    // Rows 2 to 24 move up; row 25 lies outside the scroll region.
    auto row_begin = [&](int r) { return p.cells.begin() + (r - 1) * screen_cols; };
    // row_begin(25) is the end of row 24, so row 25 is not copied. The ranges overlap, which a
    // forward copy allows because the target starts first.
    std::copy(row_begin(2), row_begin(25), row_begin(1));
    const Cell blank{32, static_cast<std::uint8_t>(m_fg & 15), static_cast<std::uint8_t>(m_bg),
                     m_fg >= 16};
    std::fill(row_begin(24), row_begin(25), blank);
    p.row = 24;
}

void Console::put_cell(std::uint8_t ch) {
    Page& p = cur();
    // The wrap waits for the next character: one put in column 80 leaves the column at 81, so 80
    // bytes and then a line break advance one row, not two.
    if (p.col > screen_cols) line_break();
    p.at(p.row, p.col) = Cell{ch, static_cast<std::uint8_t>(m_fg & 15),
                              static_cast<std::uint8_t>(m_bg), m_fg >= 16};
    ++p.col;
}

void Console::control(std::uint8_t code) {
    Page& p = cur();
    switch (code) {
    case 7:
        ++m_bells;
        break;
    case 9:
        // Writes at least one blank, then goes on to column 9, 17 and so on up to 81: from column
        // 9 a tab reaches 17.
        do {
            put_cell(32);
        } while ((cur().col - 1) % 8 != 0);
        break;
    case 10:
    case 13:
        line_break();
        break;
    case 11:
        p.row = 1;
        p.col = 1;
        break;
    case 12:
        clear_screen();
        break;
    case 28:
        // Column 81 counts as the row's end here too. On rows 24 and 25 the cursor stays put,
        // since moving it must not scroll.
        if (p.col >= screen_cols) {
            if (p.row <= 23) {
                ++p.row;
                p.col = 1;
            }
        } else {
            ++p.col;
        }
        break;
    case 29:
        if (p.col > 1) {
            --p.col;
        } else if (p.row >= 2 && p.row <= 24) {
            --p.row;
            p.col = screen_cols;
        }
        break;
    case 30:
        if (p.row >= 2 && p.row <= 24) --p.row;
        break;
    case 31:
        if (p.row <= 23) ++p.row;
        break;
    }
}

void Console::fit_check(std::size_t length) {
    const Page& p = cur();
    // At column 75 six columns are left, so 6 bytes stay and 7 start a new row. At column 1 a
    // break would gain nothing; longer text wraps in put_cell.
    if (p.col != 1 && length > static_cast<std::size_t>(screen_cols + 1 - p.col)) line_break();
}

void Console::write_text(std::string_view text) {
    fit_check(text.size());
    for (char c : text) {
        auto byte = static_cast<std::uint8_t>(c);
        if (is_control_code(byte))
            control(byte);
        else
            put_cell(byte);
    }
}

void Console::write_line(std::string_view text) {
    write_text(text);
    line_break();
}

void Console::write_glyphs(std::string_view text) {
    fit_check(text.size());
    for (char c : text) put_cell(static_cast<std::uint8_t>(c));
}

void Console::write_program_byte(std::uint8_t byte) {
    const char ch = static_cast<char>(byte);
    // Each byte is fitted alone, so a program's word can split across two rows.
    write_text(std::string_view(&ch, 1));
    if (m_sink) m_sink->program_byte(byte);
}

// The row where the next character will land: a full row 5 gives 6, a full row 24 gives 24 because
// that write scrolls.
int Console::cursor_row() const {
    const Page& p = m_pages[m_active];
    if (p.col <= screen_cols) return p.row;
    return p.row <= 23 ? p.row + 1 : 24;
}

std::string Console::poll_key() {
    if (m_sink) m_sink->flush();
    // Syncs even when keys are queued, so type-ahead does not keep the screen from being updated;
    // only the wait is left out.
    if (m_backend) m_backend->sync(*this, m_keys.empty() ? idle_wait_ms : 0);
    if (m_keys.empty()) return {};
    std::string key = std::move(m_keys.front());
    m_keys.pop_front();
    ++m_keys_read;
    m_last_read = now();
    return key;
}

std::chrono::steady_clock::time_point Console::now() const {
    return m_backend ? m_backend->now() : std::chrono::steady_clock::now();
}

void Console::keep_live() {
    if (!m_backend) return;
    const auto at = now();
    if (at - m_last_live < live_interval) return;
    m_last_live = at;
    m_backend->sync(*this, 0);
}

bool Console::check_break() {
    // Comes first so that a Ctrl-C or hang-up that has just arrived counts in this look.
    keep_live();
    if (m_hung_up) return true;
    const std::optional<std::size_t> at = find_break();
    // reading_keys stands first because it also records the look; behind !at it would be skipped
    // whenever no Ctrl-C is queued.
    if (reading_keys() || !at) return false;
    drop_keys(0, *at + 1);
    return true;
}

// At a look: whether the program has read a key since the last one, and lately. A look right
// after a read never counts it as stopped, however long that read waited or the program was kept
// from running.
bool Console::reading_keys() {
    const bool read_since_look = m_keys_read != m_read_at_look;
    m_read_at_look = m_keys_read;
    if (read_since_look) return true;
    if (m_keys_read == m_read_at_start) return false;
    return now() - m_last_read < read_pause;
}

std::optional<std::size_t> Console::find_break() const {
    // Matches a whole one-byte key, so the two-byte key 0, 3 is not taken for Ctrl-C.
    auto it = std::find(m_keys.begin(), m_keys.end(), std::string_view("\3"));
    if (it == m_keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - m_keys.begin());
}

void Console::drop_keys(std::size_t first, std::size_t last) {
    // Clamped because erasing past the queue's end is undefined.
    last = std::min(last, m_keys.size());
    if (first >= last) return;
    m_keys.erase(m_keys.begin() + static_cast<std::ptrdiff_t>(first),
                 m_keys.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace queltrix
