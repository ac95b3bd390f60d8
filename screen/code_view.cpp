// The code view: rows 1 to 23 of the debugger page show a window of display lines centred on
// view_line, with the line of the next command on blue and the command itself white on red.
#include "core/debugger.h"

#include <algorithm>

namespace queltrix {

namespace {

constexpr std::int32_t window_height = 23;
constexpr std::int32_t half_window = 11;

}  // namespace

// Every byte of a display line takes one column: a tab shows as a blank, and the other bytes
// that the console would act on show as their glyphs, so the command stays in column cur_col.
static std::string displayable(std::string_view bytes) {
    std::string shown(bytes);
    std::replace(shown.begin(), shown.end(), '\t', ' ');
    return shown;
}

void Debugger::draw_code_view() {
    if (view_line <= half_window) {
        window_first = 0;
        window_last = std::min(window_height - 1, last_line);
    } else if (last_line - view_line <= half_window) {
        window_last = last_line;
        window_first = std::max(last_line - (window_height - 1), 0);
    } else {
        window_first = view_line - half_window;
        window_last = view_line + half_window;
    }

    auto line_text = [&](std::int32_t line) {
        return std::string_view(source_text).substr(line_start[line] - 1, line_length[line]);
    };
    auto fill = [&](std::int32_t line) { return std::string(80 - line_length[line], ' '); };

    cur_row = 0;
    console.locate(1, 1);
    for (std::int32_t line = window_first; line <= window_last; ++line) {
        if (line == view_line) view_row = console.cursor_row();
        if (line == cur_line) {
            cur_row = console.cursor_row();
            console.write_line("");
            continue;
        }
        console.write_glyphs(displayable(line_text(line)));
        console.write_line(fill(line));
    }

    if (cur_row > 0) {
        std::string shown = displayable(line_text(cur_line));
        console.set_color(std::nullopt, 1);
        console.locate(cur_row, 1);
        console.write_glyphs(std::string_view(shown).substr(0, cur_col - 1));
        console.set_color(15, 4);
        console.write_glyphs(std::string_view(shown).substr(cur_col - 1, 1));
        console.set_color(7, 1);
        console.write_glyphs(std::string_view(shown).substr(cur_col));
        console.write_line(fill(cur_line));
        console.set_color(std::nullopt, 0);
    }
    console.locate(view_row, 1);
}

}  // namespace queltrix
