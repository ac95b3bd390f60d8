// The key loop of the debugger page: each key is compared with the table of actions; every
// action that can move the machine is followed by refresh.
#include "core/debugger.h"

namespace queltrix {

namespace {

std::string extended(char scan) { return std::string(1, '\0') + scan; }

const std::string esc_key = "\x1b";
const std::string ctrl_q_key = "\x11";
const std::string ctrl_x_key = "\x18";
const std::string alt_x_key = extended(45);
const std::string alt_q_key = extended(16);
const std::string up_key = extended(72);
const std::string down_key = extended(80);
const std::string f2_key = extended(60);
const std::string f3_key = extended(61);
const std::string f4_key = extended(62);
const std::string f5_key = extended(63);
const std::string shift_f5_key = extended(88);
const std::string alt_f5_key = extended(108);

}  // namespace

std::string Debugger::wait_key() {
    for (;;) {
        std::string key = console.poll_key();
        if (!key.empty() || console.hung_up()) return key;
    }
}

void Debugger::refresh() {
    next_command();
    find_cur_line();
    view_line = cur_line;
    draw_code_view();
    draw_status_bar();
}

void Debugger::exit_debugger() {
    console.select_pages(output_page, output_page);
    exiting = true;
}

void Debugger::key_loop() {
    while (!exiting && !console.hung_up()) {
        std::string key = console.poll_key();
        if (key == esc_key || key == ctrl_q_key || key == ctrl_x_key || key == alt_x_key ||
            key == alt_q_key) {
            exit_debugger();
        } else if (key == up_key) {
            if (view_line > 0) {
                --view_line;
                draw_code_view();
            }
        } else if (key == down_key) {
            if (view_line < last_line) {
                ++view_line;
                draw_code_view();
            }
        } else if (key == f4_key) {
            console.select_pages(output_page, output_page);
            wait_key();
            console.select_pages(debugger_page, debugger_page);
        } else if (key == f5_key) {
            step_mode = true;
            execute();
            step_mode = false;
            refresh();
        } else if (key == shift_f5_key) {
            console.select_pages(output_page);
            execute();
            console.write_line("");
            console.write_line("Press any key to continue...");
            wait_key();
            console.select_pages(debugger_page, debugger_page);
            refresh();
        } else if (key == alt_f5_key) {
            console.select_pages(output_page);
            loop_pass_mode = true;
            execute();
            loop_pass_mode = false;
            console.select_pages(debugger_page, debugger_page);
            refresh();
        } else if (key == f2_key) {
            memory.fill(0);
            code_pos = 1;
            mp = 0;
            status_text.clear();
            refresh();
        } else if (key == f3_key) {
            memory_view();
        }
    }
}

}  // namespace queltrix
