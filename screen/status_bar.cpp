// The status bar (row 24: status, cells 0 to 9 under their labels, the memory pointer) and the
// help line (row 25) of the debugger page.
#include "core/debugger.h"

#include <algorithm>
#include <string>

namespace queltrix {

namespace {

const std::string hline(1, static_cast<char>(196));
constexpr std::string_view label_text =
    "[g:    ip:   t0:   t1:   t2:   r1:   r2:   r3:   r4:   im:   MP:     ]";
constexpr std::string_view help_text =
    " Esc=Exit  F2=Reset  F3=Memory  F4=Output  F5=Step  Alt-F5=Loop pass  Sh-F5=Run ";

// The two-character label of cells 0 to 16 of the cell map.
std::string cell_label(int cell) {
    constexpr std::string_view first = "gitttrrrrittttt__";
    constexpr std::string_view second = "_p0121234m345670a";
    return {first[cell], second[cell]};
}

}  // namespace

void Debugger::draw_status_bar() {
    const Page& page = console.page(console.active_page());
    const int saved_row = page.row;
    const int saved_col = std::min(page.col, screen_cols);
    console.locate(24, 2);
    console.set_color(8, 3);
    console.write_text(hline + "[");
    if (status_text.empty()) {
        console.write_text("   ");
    } else {
        console.set_color(31, 4);
        console.write_text(status_text);
    }
    console.set_color(8, 3);
    console.write_text("]" + hline);
    console.write_text(label_text);
    console.write_text(hline + hline);

    for (int i = 0; i <= 9; ++i) {
        console.locate(24, 13 + 6 * i);
        console.write_text(std::to_string(memory[i]));
    }
    console.locate(24, 73);
    if (mp <= 16)
        console.write_text(cell_label(mp) + "  " + static_cast<char>('a' + mp));
    else
        console.write_text(std::to_string(mp));

    console.locate(25, 1);
    console.set_color(14);
    console.write_text(help_text);
    // With the current line scrolled out of the window the cursor stays where the view left it.
    if (cur_row > 0)
        console.locate(cur_row, 1);
    else
        console.locate(saved_row, saved_col);
    console.set_color(7, 0);
}

}  // namespace queltrix
