// The renderer: a diff of the page against the picture of the terminal, written as ECMA-48
// sequences (CUP/CHA/CUF for the cursor, SGR for colours, DECSCUSR and DECTCEM for the
// cursor's shape and visibility) with the glyphs as UTF-8.
#include "screen/renderer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "screen/cp437.h"

namespace queltrix {

namespace {

// The PC's colour numbers run blue-green-red; ANSI's run red-green-blue.
constexpr std::array<int, 8> pc_to_ansi = {0, 4, 2, 6, 1, 5, 3, 7};

int foreground_sgr(int fg) { return (fg >= 8 ? 90 : 30) + pc_to_ansi[fg & 7]; }
int background_sgr(int bg) { return 40 + pc_to_ansi[bg & 7]; }

void append_number(std::string& out, int n) { out += std::to_string(n); }

void append_csi(std::string& out, int n, char final) {
    out += "\x1b[";
    append_number(out, n);
    out += final;
}

// Every full redraw starts from a known state: colours reset, no autowrap (so that the last
// cell of the screen can be written without scrolling it), screen blank.
constexpr std::string_view redraw_preamble = "\x1b[0m\x1b[?7l\x1b[H\x1b[2J";
constexpr std::string_view hide_cursor = "\x1b[?25l";
// A steady block, then visible.
constexpr std::string_view show_cursor = "\x1b[2 q\x1b[?25h";

// The text in lines of at most width characters, broken at blanks only; a word longer than a
// whole line (at a width below 9) is the one thing cut, as there is no other way to show it.
std::vector<std::string> break_between_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += ' ';
        for (; word.size() > width; word.remove_prefix(width)) lines.emplace_back(word.substr(0, width));
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

void Renderer::invalidate() {
    m_valid = false;
    m_message_shown = false;
}

void Renderer::set_size(int cols, int rows) {
    m_cols = cols;
    m_rows = rows;
    invalidate();
}

std::string Renderer::frame(const Page& page, bool cursor_visible) {
    if (too_small()) return too_small_frame();
    std::string out;
    const bool full = !m_valid;
    if (full) {
        out += redraw_preamble;
        m_attr.reset();
        m_cursor_shown.reset();
        m_row = 1;
        m_col = 1;
    }
    // Hidden before the cells are drawn, so that it is not seen jumping over them.
    if (!cursor_visible && m_cursor_shown != false) {
        out += hide_cursor;
        m_cursor_shown = false;
    }
    for (int row = 1; row <= screen_rows; ++row) {
        for (int col = 1; col <= screen_cols; ++col) {
            const Cell& cell = page.at(row, col);
            if (full || m_shown[(row - 1) * screen_cols + (col - 1)] != cell) draw_cell(out, row, col, cell);
        }
    }
    m_valid = true;
    if (cursor_visible) place_cursor(out, page);
    return out;
}

std::string Renderer::bells(unsigned long rung) {
    // A program can ring thousands in a run; a few in a row sound the same.
    constexpr unsigned long most_per_frame = 10;
    const unsigned long count = rung > m_bells_sounded ? std::min(rung - m_bells_sounded, most_per_frame) : 0;
    m_bells_sounded = rung;
    return std::string(count, '\a');
}

std::string Renderer::too_small_frame() {
    if (m_message_shown) return {};
    m_message_shown = true;
    m_valid = false;
    m_attr.reset();
    m_cursor_shown = false;
    m_row = 0;
    m_col = 0;
    const std::string message = "QUELTRIX needs a terminal of at least 80 x 25; this one is " +
                                std::to_string(m_cols) + " x " + std::to_string(m_rows);
    std::string out{redraw_preamble};
    out += hide_cursor;
    const int width = std::max(m_cols, 1);
    const std::vector<std::string> lines = break_between_words(message, static_cast<std::size_t>(width));
    const int count = static_cast<int>(lines.size());
    const int top = std::max(1, (m_rows - count) / 2 + 1);
    // Each line centred; those that do not fit below the first are left out.
    for (int i = 0; i < count && top + i <= std::max(m_rows, 1); ++i) {
        const int length = static_cast<int>(lines[static_cast<std::size_t>(i)].size());
        out += "\x1b[";
        append_number(out, top + i);
        out += ';';
        append_number(out, (width - length) / 2 + 1);
        out += 'H';
        out += lines[static_cast<std::size_t>(i)];
    }
    return out;
}

void Renderer::draw_cell(std::string& out, int row, int col, const Cell& cell) {
    move_to(out, row, col);
    set_attr(out, {cell.fg, cell.bg, cell.blink});
    append_cp437_utf8(out, cell.ch);
    m_shown[(row - 1) * screen_cols + (col - 1)] = cell;
    ++m_col;
    // After the last column terminals differ (deferred wrap or not): the next cell jumps.
    if (m_col > screen_cols) m_row = m_col = 0;
}

void Renderer::move_to(std::string& out, int row, int col) {
    if (m_row == row && m_col == col) return;
    if (m_row == row && m_col != 0) {
        if (col > m_col) {
            append_csi(out, col - m_col, 'C');
        } else {
            append_csi(out, col, 'G');
        }
    } else if (col == 1) {
        append_csi(out, row, 'H');
    } else {
        out += "\x1b[";
        append_number(out, row);
        out += ';';
        append_number(out, col);
        out += 'H';
    }
    m_row = row;
    m_col = col;
}

void Renderer::set_attr(std::string& out, Attr attr) {
    if (m_attr == attr) return;
    // Each part that changes is set explicitly, never left to the terminal's defaults, so the
    // page looks the same on a terminal with a light background.
    std::string params;
    const auto add = [&](int n) {
        if (!params.empty()) params += ';';
        append_number(params, n);
    };
    if (!m_attr || m_attr->fg != attr.fg) add(foreground_sgr(attr.fg));
    if (!m_attr || m_attr->bg != attr.bg) add(background_sgr(attr.bg));
    if (!m_attr || m_attr->blink != attr.blink) add(attr.blink ? 5 : 25);
    out += "\x1b[";
    out += params;
    out += 'm';
    m_attr = attr;
}

void Renderer::place_cursor(std::string& out, const Page& page) {
    // The row-full state (column 81) shows the cursor on the row's last cell.
    move_to(out, page.row, std::min(page.col, screen_cols));
    if (m_cursor_shown != true) {
        out += show_cursor;
        m_cursor_shown = true;
    }
}

}  // namespace queltrix
