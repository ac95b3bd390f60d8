// The machine: the nine commands carried out one character at a time from code_pos, with the
// stop conditions of step, loop-pass and run mode.
#include "core/debugger.h"
#include "run/run.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace queltrix {

namespace {

// Run and loop-pass mode end at Ctrl-C, and at the meter's limit; true when the call ends here.
bool run_interrupted(Debugger& d) {
    if (d.run_state.meter.commands >= d.run_state.meter.limit) {
        d.status_text = "lim";
        return true;
    }
    if (!d.console.check_break()) return false;
    d.status_text = "brk";
    return true;
}

}  // namespace

// Step uses the plain engine; Run and Loop pass the translation (execute_run). The keys typed
// during a Run or Loop pass up to a Ctrl-C are the run's: a Ctrl-C still queued when it stops
// for another reason was typed to stop it, and the keys before it were the program's input, so
// none of them is for the prompt or the key loop.
void Debugger::execute() {
    if (step_mode) return execute_plain();
    console.start_looks();
    execute_run();
    if (status_text == "brk") return;
    if (const std::optional<std::size_t> at = console.find_break()) console.drop_keys(0, *at + 1);
}

// Run and Loop pass in the translation, when the text has one. One that begins before the
// translation is made starts at once in what is made so far, the plain engine first, and goes on
// from the very state where that hands over.
void Debugger::execute_run() {
    while (translation) {
        const Made made = translation_made();
        if (made == Made::all) {
            take_translation();
            break;
        }
        if (!execute_before_made(made)) return;
    }
    if (compiled.ops.empty())
        execute_plain();
    else
        execute_compiled();
}

// The call in what the translation's thread has made so far; true when it stopped to go on in
// what has been made since.
bool Debugger::execute_before_made(Made made) {
    running_on = made;
    handed_over = false;
    if (made == Made::nothing || translation_operations().ops.empty())
        run_plain<true>();
    else
        execute_operations(translation_operations());
    running_on = Made::all;
    return std::exchange(handed_over, false);
}

bool Debugger::match_bracket(int direction) {
    const std::optional<std::int32_t> partner = brackets.partner(source_text, code_pos, direction);
    if (!partner) return false;
    code_pos = *partner;
    return true;
}

void Debugger::execute_plain() { run_plain<false>(); }

// The carrying out of each command is inlined here: this loop is the reference the translated
// engine is measured against, and a call per command would make that reference slower. While
// the translation is made (hand_over), each look at the keyboard also asks whether to hand over
// to it; a test may have it asked after a given count of commands as well.
template <bool hand_over>
[[gnu::flatten]] void Debugger::run_plain() {
    bool stop_flag = false;
    std::int64_t break_budget = break_interval;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ask_at = never;
    if (hand_over && run_state.hand_over_at) ask_at = run_state.hand_over_at->operations;
    // A text that runs long without a ] is looked at by its commands' count.
    std::uint64_t look_at = step_mode ? never : run_state.meter.commands + commands_between_looks;
    std::uint64_t next_ask = std::min(ask_at, look_at);
    status_text.clear();
    while (!stop_flag) {
        if (code_pos < 1 || code_pos > text_length()) {
            status_text = "err";
            code_pos = code_pos < 1 ? 1 : text_length();
            break;
        }
        unsigned char command = char_at(code_pos);
        // Every endless run passes a ] again and again, so that is where Run and Loop pass look
        // for Ctrl-C, before carrying it out.
        if (command == ']' && !step_mode &&
            (break_budget <= 0 || run_state.meter.commands >= run_state.meter.limit)) {
            break_budget = break_interval;
            if (run_interrupted(*this)) break;
            if (hand_over && hand_over_now()) break;
        }
        if (run_state.meter.commands >= next_ask) {
            if (run_state.meter.commands >= look_at) {
                look_at = run_state.meter.commands + commands_between_looks;
                if (run_interrupted(*this)) break;
            }
            if (hand_over && run_state.meter.commands >= ask_at) {
                ask_at = never;
                if (run_interrupted(*this) || hand_over_now()) break;
            }
            next_ask = std::min(ask_at, look_at);
        }
        run_state.meter.commands += is_command_char(command);
        const std::int32_t from = code_pos;
        stop_flag = carry_out_command();
        if (command == ']') break_budget -= from - code_pos;
    }
    if (code_pos > text_length()) code_pos = text_length();
}

bool Debugger::carry_out_command() {
    const std::uint8_t value = memory[mp];
    bool stop_flag = false;
    switch (char_at(code_pos)) {
    case '@':
        status_text = "end";
        return true;
    case '<':
        --mp;
        ++code_pos;
        if (mp < 0) {
            status_text = "err";
            mp += memory_size;
            return true;
        }
        return step_mode;
    case '>':
        ++mp;
        ++code_pos;
        if (mp >= memory_size) {
            status_text = "err";
            mp -= memory_size;
            return true;
        }
        return step_mode;
    case '+':
        if (step_mode && value == 255) status_text = "err";
        memory[mp] = static_cast<std::uint8_t>(value + 1);
        ++code_pos;
        return step_mode;
    case '-':
        if (step_mode && value == 0) status_text = "err";
        memory[mp] = static_cast<std::uint8_t>(value - 1);
        ++code_pos;
        return step_mode;
    case '.':
        console.select_pages(output_page);
        console.write_program_byte(value);
        ++code_pos;
        if (step_mode) console.select_pages(debugger_page);
        return step_mode;
    case ',':
        return read_input();
    case ']':
        // An unmatched bracket stops every mode on itself, so the code view shows it.
        if (!match_bracket(-1)) {
            status_text = "err";
            return true;
        }
        return step_mode;
    case '[':
        if (value == 0) {
            if (!match_bracket(+1)) {
                status_text = "err";
                return true;
            }
            stop_flag = loop_pass_mode;
        }
        ++code_pos;
        return stop_flag || step_mode;
    default:
        ++code_pos;
        return false;
    }
}

std::optional<std::uint8_t> Debugger::next_input() {
    if (!input.at_hand() && !input.ended()) {
        if (step_mode) draw_input_marker(pipe_marker);
        if (!wait_for_pipe()) return std::nullopt;
    }
    if (auto byte = input.next()) return byte;
    if (input.take_new_error()) show_input_error();
    if (step_mode) draw_input_marker(key_marker);
    return next_key();
}

// A pipe that is slow: the screen is kept up while it waits, and as this is no wait for a key,
// Ctrl-C stops the call here in every mode, with code_pos still on the , . The keys typed
// meanwhile are dropped: the program reads the pipe, not them, and nothing else may take them
// (the Run's prompt would, at once). False when the call ends here.
bool Debugger::wait_for_pipe() {
    const std::size_t typed_before = console.queued_keys();
    std::optional<std::size_t> ctrl_c;
    bool broken = false;
    while (!input.at_hand() && !input.ended()) {
        console.keep_live();
        ctrl_c = console.find_break();
        broken = ctrl_c || console.hung_up();
        if (broken) break;
        input.wait(Console::idle_wait_ms);
    }
    console.drop_keys(typed_before, console.queued_keys());
    if (!broken) return true;
    if (console.hung_up()) return false;
    status_text = "brk";
    // A Ctrl-C typed before the wait goes alone in a step; in a Run or Loop pass the keys before
    // it, the program's, which it has not read, go with it. One typed meanwhile has gone with the
    // keys typed meanwhile, and in a Run or Loop pass all the keys typed before the wait go too.
    if (*ctrl_c < typed_before)
        console.drop_keys(step_mode ? *ctrl_c : 0, *ctrl_c + 1);
    else if (!step_mode)
        console.drop_keys(0, typed_before);
    return false;
}

// The first byte of a key. In Run and Loop pass, Ctrl-C is no input: it stops the call here
// ("brk") with code_pos still on the , , once the keys typed before it have been read as input;
// in a step it is the key 3 as any other. Nothing when the call ends here or the console hangs up.
std::optional<std::uint8_t> Debugger::next_key() {
    const std::string ctrl_c(1, '\3');
    for (;;) {
        std::string key = console.poll_key();
        if (key.empty() && console.hung_up()) return std::nullopt;
        if (key.empty()) continue;
        if (step_mode || key != ctrl_c) return static_cast<std::uint8_t>(key[0]);
        if (!console.hung_up()) status_text = "brk";
        return std::nullopt;
    }
}

// The marker of a step's , in the status field: "inp" (blinking) while it waits for a key, the
// steady "pip" while it waits for a pipe that is slow, which takes no key.
void Debugger::draw_input_marker(std::string_view marker) {
    console.set_color(marker == key_marker ? 31 : 15, 4);
    console.locate(24, 4);
    console.write_text(marker);
    console.locate(24, 1);
}

// An input that could not be kept for Reset has ended early: the output page says so where the
// program's output stands, whatever page is on screen.
void Debugger::show_input_error() {
    const int active = console.active_page();
    const int visible = console.visible_page();
    console.select_pages(output_page, visible);
    if (console.page(output_page).col != 1) console.write_line("");
    // A word at a time, so that the fit check breaks the line between words.
    const std::string& error = input.error();
    for (std::size_t at = 0; at < error.size();) {
        const std::size_t blank = error.find(' ', at);
        const std::size_t next = blank == std::string::npos ? error.size() : blank + 1;
        console.write_text(error.substr(at, next - at));
        at = next;
    }
    console.write_line("");
    console.select_pages(active, visible);
}

// The , command: the next byte of the input, else a key, whatever mode; only step mode shows
// the marker (while it waits) and the echo. Returns whether the call stops here.
bool Debugger::read_input() {
    std::optional<std::uint8_t> byte = next_input();
    if (!byte) return true;
    memory[mp] = *byte;
    if (step_mode) {
        console.set_color(7, 3);
        console.locate(24, 4);
        console.write_text("   ");
        console.set_color(7, 0);
        if (memory[mp] >= 32) {
            console.set_color(std::nullopt, 5);
            console.locate(24, 1);
            console.write_text(std::string(1, static_cast<char>(memory[mp])));
            console.set_color(std::nullopt, 0);
        }
    }
    ++code_pos;
    return step_mode;
}

}  // namespace queltrix
