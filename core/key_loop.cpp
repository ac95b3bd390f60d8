// The key loop of the debugger page: each key is compared with the table of actions; every
// action that can move the machine is followed by refresh.
#include "core/debugger.h"

#include "screen/pc_keys.h"

namespace queltrix {

using namespace pc_keys;

// Polls until a key arrives; a hung-up console also ends the wait, so the result can be empty and
// callers are never stuck here.
std::string Debugger::wait_key() {
    for (;;) {
        std::string key = console.poll_key();
        if (!key.empty() || console.hung_up()) return key;
    }
}

// Finds the current line before drawing, and moves the view back to it, so any scrolling done with
// up or down is lost.
void Debugger::refresh() {
    next_command();
    find_cur_line();
    view_line = cur_line;
    draw_code_view();
    draw_status_bar();
}

// Only raises the flag: key_loop stops when it next tests its condition, after the current key's
// branch is done.
void Debugger::exit_debugger() {
    console.select_pages(output_page, output_page);
    exiting = true;
}

void Debugger::key_loop() {
    while (!exiting && !console.hung_up()) {
        std::string key = console.poll_key();
        if (key == esc || key == ctrl_q || key == ctrl_x || key == alt_x ||
            key == alt_q) {
            exit_debugger();
        } else if (key == up) {
            // Scrolling keeps view_line within 0..last_line and leaves cur_line alone; at either
            // end the key does nothing.
            if (view_line > 0) {
                --view_line;
                draw_code_view();
            }
        } else if (key == down) {
            if (view_line < last_line) {
                ++view_line;
                draw_code_view();
            }
        } else if (key == f4) {
            console.select_pages(output_page, output_page);
            wait_key();
            console.select_pages(debugger_page, debugger_page);
        } else if (key == f5) {
            // Set around this one execute, so that the runs started by the other keys find it
            // false.
            step_mode = true;
            execute();
            step_mode = false;
            refresh();
        } else if (key == shift_f5) {
            console.select_pages(output_page);
            execute();
            console.write_line("");
            console.write_line("Press any key to continue...");
            // Holds the output page until a key is pressed; without this the debugger page would
            // replace it at once.
            wait_key();
            console.select_pages(debugger_page, debugger_page);
            refresh();
        } else if (key == alt_f5) {
            console.select_pages(output_page);
            loop_pass_mode = true;
            execute();
            loop_pass_mode = false;
            console.select_pages(debugger_page, debugger_page);
            refresh();
        } else if (key == f2) {
            // Starts the run over: cells, both positions, status and input go back together,
            // before refresh draws from them.
            memory.fill(0);
            code_pos = 1;
            mp = 0;
            status_text.clear();
            input.rewind();
            refresh();
        } else if (key == f3) {
            memory_view();
        }
    }
}

}  // namespace queltrix
