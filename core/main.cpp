// queltrix: an interactive debugger for brainfuck programs on an 80x25 PC-style text screen.
// main alone ends the process: start-up, then the debugger on the controlling terminal. When
// standard output is the terminal, the output page is written to it at the end, so that the
// shell continues below it. When it is a file or a pipe, a session writes to it the bytes the
// program writes and nothing else, as they come, so that it can be compared with what the
// program is meant to write; the debugger's own texts (the banner, the file line, the run
// prompt) stay on its screen. Start-up that ends before a session (the usage text, a file that
// cannot be opened) writes the output page to it, there being no program output to keep apart.
// Standard input, when it is not the terminal, is the program's input.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/debugger.h"
#include "screen/cp437.h"
#include "screen/key_decoder.h"
#include "screen/output_stream.h"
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

void report_no_terminal() { std::fprintf(stderr, "%s\n", no_terminal.data()); }

struct Ending {
    int status;
    bool session;  // the debugger ran, the program's bytes went to its sink
};

// program_output: where a session's program bytes go, if anywhere but the output page.
Ending run(queltrix::Console& console, queltrix::OutputSink* program_output, int argc, char** argv) {
    queltrix::Debugger debugger(console);
    debugger.command_tail = join_arguments(argc, argv);
    // The name as the terminal's keys would type it.
    debugger.pc_command_tail = queltrix::pc_text(debugger.command_tail, queltrix::locale_sends_latin1());
    if (auto status = debugger.start_up()) return {*status, false};
    // Before the file is looked up: without a terminal no file is created.
    queltrix::Terminal terminal(console);
    if (!terminal.open()) {
        report_no_terminal();
        return {1, false};
    }
    if (auto status = debugger.load_program()) return {*status, false};
    if (!::isatty(STDIN_FILENO)) debugger.input = queltrix::ProgramInput(STDIN_FILENO);
    if (!terminal.start()) {
        report_no_terminal();
        return {1, false};
    }
    console.set_output_sink(program_output);
    console.set_backend(&terminal);
    debugger.start_debugger();
    console.set_backend(nullptr);
    console.set_output_sink(nullptr);
    terminal.restore();
    if (int sig = terminal.terminating_signal()) return {128 + sig, true};
    // Input that could not be kept for F2 was cut short: told on standard error as the input
    // goes, and no success.
    return {debugger.input.error().empty() ? 0 : 1, true};
}

}  // namespace

int main(int argc, char** argv) {
    // A pipe whose reader has gone is a write error like a full disk, told below.
    std::signal(SIGPIPE, SIG_IGN);
    queltrix::Console console;
    const bool to_terminal = ::isatty(STDOUT_FILENO);
    queltrix::OutputStream out(STDOUT_FILENO);
    Ending ending = run(console, to_terminal ? nullptr : &out, argc, argv);
    if (to_terminal || !ending.session) out.write(queltrix::page_text(console.page(queltrix::output_page)));
    // What the program printed is lost when this fails: that is no success.
    if (!out.finish()) {
        std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(out.error()));
        if (ending.status == 0) ending.status = 1;
    }
    return ending.status;
}
