// The machine: the nine commands carried out one character at a time from code_pos, with the
// stop conditions of step, loop-pass and run mode.
#include "core/debugger.h"
#include "core/machine_limits.h"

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

// Step uses the plain engine; Run and Loop pass the translation, when the text has one, once
// it is made. Ctrl-C while they wait for it ends the call with nothing carried out.
void Debugger::execute() {
    if (!step_mode && translation && !wait_for_translation()) {
        status_text = "brk";
        return;
    }
    if (step_mode || compiled.ops.empty())
        execute_plain();
    else
        execute_compiled();
}

bool Debugger::match_bracket(int direction) {
    std::int32_t pos = code_pos;
    std::int32_t depth = 1;
    while (depth > 0) {
        pos += direction;
        if (pos < 1 || pos > text_length()) return false;
        unsigned char c = char_at(pos);
        if (c == '[') depth += direction;
        if (c == ']') depth -= direction;
    }
    code_pos = pos;
    return true;
}

// The carrying out of each command is inlined here: this loop is the reference the translated
// engine is measured against, and a call per command would make that reference slower.
[[gnu::flatten]] void Debugger::execute_plain() {
    bool stop_flag = false;
    std::int64_t break_budget = break_interval;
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
        console.write_text(std::string(1, static_cast<char>(value)));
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
    // A pipe that is slow: the screen is kept up while it waits, and as this is no wait for a
    // key, Ctrl-C stops the call here, with code_pos still on the , .
    while (!input.at_hand() && !input.ended()) {
        if (console.check_break()) {
            if (!console.hung_up()) status_text = "brk";
            return std::nullopt;
        }
        input.wait(Console::idle_wait_ms);
    }
    if (auto byte = input.next()) return byte;
    std::string key = wait_key();
    if (key.empty()) return std::nullopt;  // the console hung up: no key will come
    return static_cast<std::uint8_t>(key[0]);
}

// The , command: the next byte of the input, else a key, whatever mode; only step mode shows
// the marker (while it waits) and the echo. Returns whether the call stops here.
bool Debugger::read_input() {
    if (step_mode && !input.at_hand()) {
        console.set_color(31, 4);
        console.locate(24, 4);
        console.write_text("inp");
        console.locate(24, 1);
    }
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
