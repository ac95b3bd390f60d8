// queltrix: an interactive debugger for brainfuck programs on an 80x25 PC-style text screen.
// main alone ends the process: start-up, then the debugger on the controlling terminal, then
// the output page written to standard output, so that the shell continues below it or a file
// or a pipe gets what the program printed. Standard input, when it is not the terminal, is the
// program's input.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/debugger.h"
#include "screen/page_text.h"
#include "screen/terminal.h"

namespace {

constexpr std::string_view no_terminal = "Error: QUELTRIX needs a terminal";

std::string join_arguments(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail;
}

int run(queltrix::Console& console, int argc, char** argv) {
    queltrix::Debugger debugger(console);
    debugger.command_tail = join_arguments(argc, argv);
    if (auto status = debugger.start_up()) return *status;
    // Before the file is looked up: without a terminal no file is created.
    queltrix::Terminal terminal(console);
    if (!terminal.open()) {
        console.write_line(no_terminal);
        return 1;
    }
    if (auto status = debugger.load_program()) return *status;
    if (!::isatty(STDIN_FILENO)) debugger.input = queltrix::ProgramInput(STDIN_FILENO);
    if (!terminal.start()) {
        console.write_line(no_terminal);
        return 1;
    }
    console.set_backend(&terminal);
    debugger.start_debugger();
    console.set_backend(nullptr);
    terminal.restore();
    if (int sig = terminal.terminating_signal()) return 128 + sig;
    return 0;
}

// False, with errno set, when standard output did not take all of the text.
bool write_out(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    queltrix::Console console;
    int status = run(console, argc, argv);
    // What the program printed is lost when this fails (a full disk): that is no success.
    if (!write_out(queltrix::page_text(console.page(queltrix::output_page)))) {
        std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(errno));
        if (status == 0) status = 1;
    }
    return status;
}
