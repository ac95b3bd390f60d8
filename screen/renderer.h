// The renderer: keeps a picture of what the terminal shows and turns a page into the bytes
// that bring the terminal up to date with it: only the cells that differ, a colour change
// only where the colour changes, a cursor jump only where the next cell is not where the
// terminal's cursor already stands. It writes nothing itself; the caller sends each frame in
// one write.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "screen/console.h"

namespace queltrix {

class Renderer {
public:
    // Makes the next frame a full redraw: the first frame, after a resize, after the
    // terminal was given away for a while.
    void invalidate();
    // The terminal's size. Smaller than 80 x 25, frames show only a message saying so.
    void set_size(int cols, int rows);
    bool too_small() const { return m_cols < screen_cols || m_rows < screen_rows; }

    // The bytes that make the terminal show the page (at its top-left) and its cursor, when
    // cursor_visible; empty when the terminal already shows exactly that.
    std::string frame(const Page& page, bool cursor_visible);
    // BEL for each bell rung since the last call (rung counts all bells ever rung).
    std::string bells(unsigned long rung);

private:
    struct Attr {
        std::uint8_t fg;
        std::uint8_t bg;
        bool blink;
        friend bool operator==(const Attr&, const Attr&) = default;
    };

    std::string too_small_frame();
    void draw_cell(std::string& out, int row, int col, const Cell& cell);
    void move_to(std::string& out, int row, int col);
    void set_attr(std::string& out, Attr attr);
    void place_cursor(std::string& out, const Page& page);

    int m_cols = screen_cols;
    int m_rows = screen_rows;
    // What the terminal shows, as far as it is known.
    bool m_valid = false;
    bool m_message_shown = false;
    std::array<Cell, screen_rows * screen_cols> m_shown{};
    int m_row = 0;  // the terminal's cursor; 0 when not known
    int m_col = 0;
    std::optional<Attr> m_attr;
    std::optional<bool> m_cursor_shown;
    unsigned long m_bells_sounded = 0;
};

}  // namespace queltrix
