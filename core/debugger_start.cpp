// The debugger's start: the debugger page prepared, the machine in its initial state, the
// first screen drawn, then the key loop until an exit key.
#include "core/debugger.h"

namespace queltrix {

void Debugger::start_debugger() {
    console.select_pages(debugger_page, debugger_page);
    console.set_color(7, 0);
    console.set_cursor(1, 0, 31);
    console.clear_screen();
    // The input echo cell.
    console.set_color(std::nullopt, 5);
    console.locate(24, 1);
    console.write_text(" ");
    console.set_color(std::nullopt, 0);

    status_text.clear();
    mp = 0;
    code_pos = 1;

    refresh();
    key_loop();
}

}  // namespace queltrix
