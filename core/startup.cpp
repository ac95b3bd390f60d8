// Start-up: the banner on the output page, the command line, the usage text, the file name and
// the loading of the program. Besides "-?" the command line knows the usual --help, -h and
// --version, each only as the whole command line, so that every other name stays a file name.
#include "core/debugger.h"

#include <string_view>

namespace queltrix {

namespace {

constexpr std::string_view banner = "VARNO Debugger, version 0.21.";

}  // namespace

void Debugger::show_usage() {
    console.write_line("Usage: QUELTRIX file[.bf] [-?]");
    console.write_line("Where: file     Input filename");
    console.write_line("       -?       Display usage information");
}

std::optional<int> Debugger::start_up() {
    console.select_pages(output_page, output_page);
    console.write_line(banner);
    std::string_view tail = pc_command_tail;
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    if (tail == "--version") return 0;
    console.write_line("");
    if (tail == "--help" || tail == "-h") {
        show_usage();
        return 0;
    }

    // Only a to z: the file is found ignoring the case of those alone, so an upper-cased é
    // would name a file that the lookup never takes for é's.
    file_name.assign(tail);
    for (char& c : file_name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    if (file_name.find("-?") != std::string::npos) {
        show_usage();
        return 0;
    }
    if (file_name.empty()) {
        show_usage();
        console.write_line("");
        console.write_line("Error: No input file given");
        return 0;
    }
    if (file_name.find('.') == std::string::npos) file_name += ".BF";
    console.write_text("Input file: ");
    console.write_line(file_name);
    return std::nullopt;
}

std::optional<int> Debugger::load_program() {
    if (auto error = load_source()) {
        console.write_line(*error);
        return 255;
    }
    // The translation reads the text alone: its thread goes on while the lines are found.
    start_translation();
    build_line_index();
    return std::nullopt;
}

}  // namespace queltrix
