// The debugger's whole state: the loaded program text and its display lines, the machine
// (memory, pointer, code position, status), the code view's and memory view's positions, and
// the console it draws on. Its operations take no arguments and work on this state, so a test
// can make as many debuggers as it likes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bracket_index.h"
#include "core/program_input.h"
#include "run/run.h"
#include "screen/console.h"

namespace queltrix {

constexpr int max_line_length = 70;

class Debugger : public MachineMemory {
public:
    explicit Debugger(Console& console);
    ~Debugger();  // a translation still at work is stopped
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    Console& console;

    // Start-up. The program's arguments joined by single blanks, as the system gives them: the
    // file is looked up by this name.
    std::string command_tail;
    // The same as the screen shows a typed text, in the PC character set: file_name is made
    // of it, for the "Input file: " line.
    std::string pc_command_tail;
    std::string file_name;

    // Source text and line index. Positions are 1-based: character p is source_text[p - 1].
    std::string source_text;
    std::vector<std::int32_t> line_start;
    std::vector<std::int32_t> line_length;
    // Where the brackets' partners lie, for jumps across long stretches of the text.
    BracketIndex brackets;
    std::int32_t last_line = 0;
    std::int32_t code_pos = 1;
    std::int32_t cur_line = 0;
    std::int32_t cur_col = 1;

    // The machine: memory, with its margins, from MachineMemory.
    std::int32_t mp = 0;
    std::string status_text;
    bool step_mode = false;
    bool loop_pass_mode = false;
    // What , reads before it waits for keys: standard input when it is not the terminal.
    ProgramInput input;

    // The code view.
    std::int32_t view_line = 0;
    std::int32_t window_first = 0;
    std::int32_t window_last = 0;
    std::int32_t view_row = 1;
    std::int32_t cur_row = 0;

    // The memory view.
    std::int32_t mem_top = 0;

    // Set by exit_debugger: the key loop returns and main ends the program with status 0.
    bool exiting = false;

    // The translation of source_text that Run and Loop pass carry out. start_translation makes
    // it, and the machine code where there is a code generator, on a thread of its own, so
    // that the first screen and Step need not wait. A Run or Loop pass that begins before it
    // is made does not wait either: it starts in the plain engine and goes on in the operations,
    // and then (Run) in the machine code, at the first look at the keyboard that finds them made.
    CompiledProgram compiled;
    RunState run_state;
    void start_translation();
    // What sets the look flag while machine code with polled looks runs: one thread for the
    // debugger's life, started at the first such run, stopped and joined when the debugger ends.
    LookTimer look_timer;

    // Start-up: banner, command line, the file's name. Returns the exit status when the
    // program ends here, nothing when the file is to be loaded.
    std::optional<int> start_up();
    // Loads and translates the file: the exit status when it cannot be loaded, else nothing.
    std::optional<int> load_program();
    void show_usage();

    // Source text and line index.
    std::optional<std::string> load_source();  // the error line when the file cannot be loaded
    void load_text(std::string_view file_bytes);  // the file's bytes into source_text
    void break_long_lines();  // the forced breaks into the bytes in source_text, and the blank
    void build_line_index();
    void next_command();
    void find_cur_line();
    std::int32_t text_length() const { return static_cast<std::int32_t>(source_text.size()); }
    unsigned char char_at(std::int32_t pos) const {
        return static_cast<unsigned char>(source_text[pos - 1]);
    }

    // The engine.
    void execute();
    bool match_bracket(int direction);  // false when the bracket has no partner
    // The character at code_pos carried out as the mode says; true when the call stops here.
    bool carry_out_command();
    // The byte for a , : the program's input while it lasts (waiting for a pipe that is slow),
    // then the first byte of a key. Nothing when the console hangs up, or when Ctrl-C ends a
    // wait for a slow pipe, or a Run's or Loop pass's wait for a key ("brk").
    std::optional<std::uint8_t> next_input();
    // The status field while a step's , waits: for a key, and for a pipe that is slow.
    static constexpr std::string_view key_marker = "inp";
    static constexpr std::string_view pipe_marker = "pip";

    // The screens.
    void draw_code_view();
    void draw_status_bar();
    void memory_view();
    void draw_memory_page();

    // The key loop and the debugger's start.
    void start_debugger();
    void key_loop();
    void refresh();
    void exit_debugger();
    std::string wait_key();  // polls until a key comes (or the console hangs up)
    // Cancels a translation still at work and waits for its thread, as ending the debugger does;
    // counts it when it stopped before its operations or machine code were made.
    void stop_translation();
    std::uint64_t translations_stopped_early = 0;
    // At a look at the keyboard of a Run or Loop pass that began before the translation was
    // made: true when the engine at work is to stop here, as Ctrl-C stops it but without a
    // status, so that the call goes on from this very state in what has been made since.
    bool hand_over_now();

private:
    struct Translation;
    std::unique_ptr<Translation> translation;  // while one is at work or not yet taken
    // What of the translation is made: the operations come first, then everything.
    enum class Made : std::uint8_t { nothing, operations, all };
    Made translation_made();
    const CompiledProgram& translation_operations() const;  // once they are made
    void take_translation();  // once it is all made
    // While the translation is made: what the engine at work carries out (the text, or the
    // operations made so far), and whether it stopped to hand over.
    Made running_on = Made::all;
    bool handed_over = false;
    bool execute_before_made(Made made);  // true when it handed over

    void execute_run();
    void execute_plain();
    template <bool hand_over>
    void run_plain();
    void execute_compiled();
    void execute_operations(const CompiledProgram& program);
    bool read_input();
    bool wait_for_pipe();
    std::optional<std::uint8_t> next_key();
    void draw_input_marker(std::string_view marker);
    void show_input_error();
};

}  // namespace queltrix
