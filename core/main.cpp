// queltrix: an interactive debugger for brainfuck programs on an 80x25 PC-style text screen.
// main alone ends the process: start-up, then the debugger on the controlling terminal, then
// the output page written to standard output, so that the shell continues below it or a file
// or a pipe gets what the program printed. When standard output is not the terminal it also
// gets every row that scrolls off the output page, as it scrolls, so that it reads as the
// page's whole history. Standard input, when it is not the terminal, is the program's input.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/debugger.h"
#include "screen/output_stream.h"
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

void report_no_terminal() { std::fprintf(stderr, "%s\n", no_terminal.data()); }

int run(queltrix::Console& console, int argc, char** argv) {
    queltrix::Debugger debugger(console);
    debugger.command_tail = join_arguments(argc, argv);
    if (auto status = debugger.start_up()) return *status;
    // Before the file is looked up: without a terminal no file is created.
    queltrix::Terminal terminal(console);
    if (!terminal.open()) {
        report_no_terminal();
        return 1;
    }
    if (auto status = debugger.load_program()) return *status;
    if (!::isatty(STDIN_FILENO)) debugger.input = queltrix::ProgramInput(STDIN_FILENO);
    if (!terminal.start()) {
        report_no_terminal();
        return 1;
    }
    console.set_backend(&terminal);
    debugger.start_debugger();
    console.set_backend(nullptr);
    terminal.restore();
    if (int sig = terminal.terminating_signal()) return 128 + sig;
    // Input that could not be kept for F2 was cut short: told on standard error as the input
    // goes, and no success.
    return debugger.input.error().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A pipe whose reader has gone is a write error like a full disk, told below.
    std::signal(SIGPIPE, SIG_IGN);
    queltrix::Console console;
    // On the terminal the page stays as shown; a file gets the lines the program wrote.
    const bool to_terminal = ::isatty(STDOUT_FILENO);
    queltrix::OutputStream out(stdout, to_terminal ? queltrix::Rows::as_shown : queltrix::Rows::joined);
    if (!to_terminal) console.set_output_sink(&out);
    int status = run(console, argc, argv);
    // What the program printed is lost when this fails: that is no success.
    if (!out.finish(console.page(queltrix::output_page))) {
        std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(out.error()));
        if (status == 0) status = 1;
    }
    return status;
}
