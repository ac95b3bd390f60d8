// The machine's commands and stop conditions, case by case: each run and loop-pass case is
// carried out by the plain engine and by the translated one, which must leave the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/debugger.h"
#include "run/native_code.h"
#include "machine_code_check.h"
#include "screen/console.h"
#include "screen/pc_keys.h"

namespace queltrix {
namespace {

enum class Mode { step, loop_pass, run };
// The translated engine carries out its operations, or runs through machine code where Run has
// a code generator; both are checked wherever the translation is.
enum class Engine { plain, operations, translated };
constexpr Engine engines[] = {Engine::plain, Engine::operations, Engine::translated};

const char* engine_name(Engine e) {
    return e == Engine::plain        ? ", plain"
           : e == Engine::operations ? ", operations"
                                     : ", translated";
}

const char* mode_name(Mode m) {
    return m == Mode::step ? "step" : m == Mode::loop_pass ? "loop pass" : "run";
}

// Types one key whenever the machine waits for one, as a person would; when the keys have run
// out the console hangs up, so a , with no key left ends the call.
class KeyFeeder : public ConsoleBackend {
public:
    KeyFeeder(Console& console, std::vector<std::string> keys) : m_keys(keys.begin(), keys.end()) {
        console.set_backend(this);
    }
    void sync(Console& console, int wait_ms) override {
        if (wait_ms == 0 || console.queued_keys() > 0) return;
        if (on_wait) on_wait();
        if (m_keys.empty()) {
            console.hang_up();
            return;
        }
        console.push_key(m_keys.front());
        m_keys.pop_front();
    }
    std::function<void()> on_wait;

private:
    std::deque<std::string> m_keys;
};

struct Machine {
    Console console;
    Debugger d{console};

    Machine(std::string_view file_bytes, Engine engine, const CompileOptions& options = {}) {
        d.load_text(file_bytes);
        d.build_line_index();
        if (engine != Engine::plain) d.compiled = compile_program(d.source_text, nullptr, options);
        d.run_state.native = engine == Engine::translated;
    }
    void execute(Mode mode) {
        d.step_mode = mode == Mode::step;
        d.loop_pass_mode = mode == Mode::loop_pass;
        d.console.select_pages(mode == Mode::step ? debugger_page : output_page);
        d.execute();
        d.step_mode = d.loop_pass_mode = false;
    }
};

// A starting state and what the call leaves; cells not named keep their value.
struct Case {
    const char* program;  // the file's bytes; loading adds the closing blank
    std::vector<Mode> modes;
    std::int32_t code_pos = 1;
    std::int32_t mp = 0;
    std::vector<std::pair<int, std::uint8_t>> cells;  // set before the call
    std::int32_t want_code_pos;
    std::int32_t want_mp;
    std::vector<std::pair<int, std::uint8_t>> want_cells;
    const char* want_status;
};

const std::vector<Mode> all_modes = {Mode::step, Mode::loop_pass, Mode::run};

const Case cases[] = {
    // + and - wrap the cell; only a step reports it.
    {"+@", {Mode::step}, 1, 0, {{0, 255}}, 2, 0, {{0, 0}}, "err"},
    {"+@", {Mode::run, Mode::loop_pass}, 1, 0, {{0, 255}}, 2, 0, {{0, 0}}, "end"},
    {"-@", {Mode::step}, 1, 0, {{0, 0}}, 2, 0, {{0, 255}}, "err"},
    {"-@", {Mode::run, Mode::loop_pass}, 1, 0, {{0, 0}}, 2, 0, {{0, 255}}, "end"},
    {"+@", {Mode::step}, 1, 0, {{0, 7}}, 2, 0, {{0, 8}}, ""},
    // A wrap of mp stops every mode, code_pos past the command that wrapped.
    {"<+@", all_modes, 1, 0, {}, 2, 29999, {{29999, 0}}, "err"},
    {">+@", all_modes, 1, 29999, {}, 2, 0, {{0, 0}}, "err"},
    {"+>>>>>+@", {Mode::run, Mode::loop_pass}, 1, 29997, {}, 5, 0, {{29997, 1}, {0, 0}}, "err"},
    {"+<<<<<+@", {Mode::run, Mode::loop_pass}, 1, 2, {}, 5, 29999, {{2, 1}, {29999, 0}}, "err"},
    {"+<a<>><<<@", {Mode::run, Mode::loop_pass}, 1, 1, {}, 5, 29999, {{1, 1}}, "err"},
    {"+>a><<<<>@", {Mode::run, Mode::loop_pass}, 1, 1, {}, 9, 29999, {{1, 1}}, "err"},
    // A zero cell at [ skips the loop with its nested pairs in one step.
    {"[[-]+[+]]+@", {Mode::step}, 1, 0, {}, 10, 0, {{0, 0}}, ""},
    // ] goes back to its [, which tests the cell again.
    {"+[-]@", {Mode::step}, 4, 0, {{0, 1}}, 2, 0, {{0, 1}}, ""},
    {"+[-]@", {Mode::step}, 2, 0, {{0, 1}}, 3, 0, {{0, 1}}, ""},
    // Loop pass stops after the first loop left or skipped, at any depth.
    {"[-]+@", {Mode::loop_pass}, 1, 0, {}, 4, 0, {{0, 0}}, ""},
    {"[->+<]+@", {Mode::loop_pass}, 1, 0, {{0, 3}}, 7, 0, {{0, 0}, {1, 3}}, ""},
    {"+[>++[-]+<-]@", {Mode::loop_pass}, 3, 0, {{0, 1}}, 9, 1, {{0, 1}, {1, 0}}, ""},
    {"+[>++[>]+<-]@", {Mode::loop_pass}, 3, 0, {{0, 1}}, 9, 2, {{1, 2}, {2, 0}}, ""},
    {"+[>++[->+<]+<-]@", {Mode::loop_pass}, 3, 0, {{0, 1}}, 12, 1, {{1, 0}, {2, 2}}, ""},
    {"+[>++[-.]+<-]@", {Mode::loop_pass}, 3, 0, {{0, 1}}, 10, 1, {{1, 0}}, ""},
    {"[-]+@", {Mode::run}, 1, 0, {{0, 5}}, 5, 0, {{0, 1}}, "end"},
    // A loop pass with no loop to leave ends like a run.
    {"+>+@", {Mode::loop_pass, Mode::run}, 1, 0, {}, 4, 1, {{0, 1}, {1, 1}}, "end"},
    {"+", {Mode::loop_pass, Mode::run}, 1, 0, {}, 2, 0, {{0, 1}}, "err"},
    {"ab", all_modes, 1, 0, {}, 3, 0, {}, "err"},
    // @ stays where it is.
    {"+@+", all_modes, 2, 0, {}, 2, 0, {{0, 0}}, "end"},
    // Commentary never ends a step: the step carries out the next command.
    {"ab+cd+", {Mode::step}, 1, 0, {}, 4, 0, {{0, 1}}, ""},
    // An unmatched bracket stops every mode on itself.
    {"+a]+", all_modes, 3, 0, {}, 3, 0, {{0, 0}}, "err"},
    {"[+", all_modes, 1, 0, {}, 1, 0, {{0, 0}}, "err"},
    {"[[]", {Mode::run, Mode::loop_pass}, 1, 0, {}, 1, 0, {}, "err"},
    {"+[+@", {Mode::run, Mode::loop_pass}, 1, 0, {}, 4, 0, {{0, 2}}, "end"},
    {"+[-]]@", {Mode::run}, 1, 0, {}, 5, 0, {{0, 0}}, "err"},
    // A start inside a folded run or a loop idiom carries out only what follows.
    {"+++++@", {Mode::run, Mode::loop_pass}, 4, 0, {}, 6, 0, {{0, 2}}, "end"},
    {">>>>+@", {Mode::run, Mode::loop_pass}, 3, 0, {}, 6, 2, {{2, 1}}, "end"},
    {"[->+<]@", {Mode::run}, 4, 1, {{0, 2}}, 7, 0, {{0, 0}, {1, 3}}, "end"},
    {"[->+<]@", {Mode::run}, 5, 1, {{0, 2}}, 7, 0, {{0, 0}, {1, 2}}, "end"},
};

void expect_case(const Case& c, Mode mode, Engine engine) {
    SCOPED_TRACE(std::string("program \"") + c.program + "\", " + mode_name(mode) +
                 engine_name(engine));
    Machine m(c.program, engine);
    m.d.code_pos = c.code_pos;
    m.d.mp = c.mp;
    for (auto [cell, value] : c.cells) m.d.memory[cell] = value;
    m.execute(mode);
    EXPECT_EQ(m.d.code_pos, c.want_code_pos);
    EXPECT_EQ(m.d.mp, c.want_mp);
    EXPECT_EQ(m.d.status_text, c.want_status);
    for (auto [cell, value] : c.want_cells) EXPECT_EQ(m.d.memory[cell], value) << "cell " << cell;
}

TEST(Engine, CommandsAndStops) {
    for (const Case& c : cases) {
        for (Mode mode : c.modes) {
            expect_case(c, mode, Engine::plain);
            if (mode == Mode::step) continue;
            expect_case(c, mode, Engine::operations);
            expect_case(c, mode, Engine::translated);
        }
    }
}

TEST(Engine, EndOfTextAgainAndAgain) {
    for (Engine engine : engines) {
        for (Mode mode : all_modes) {
            SCOPED_TRACE(mode_name(mode));
            Machine m("@", engine);
            m.execute(mode);
            m.execute(mode);
            EXPECT_EQ(m.d.status_text, "end");
            EXPECT_EQ(m.d.code_pos, 1);
            Machine e("+", engine);
            e.d.code_pos = 2;
            e.execute(mode);
            EXPECT_EQ(e.d.status_text, "err");
            EXPECT_EQ(e.d.code_pos, 2);
            e.d.code_pos = 0;
            e.execute(mode);
            EXPECT_EQ(e.d.status_text, "err");
            EXPECT_EQ(e.d.code_pos, 1);
        }
    }
}

// A ] far from its [ is matched through the index of the text's brackets. A second text of the
// same length, loaded into the same debugger, has its [ elsewhere: the step finds that one, not
// where the first text had it.
TEST(Engine, AFarBracketOfASecondTextIsMatchedInThatText) {
    const std::string body(10000, '\n');
    const std::string first = std::string(4095, '\n') + "[" + body + "]";
    const std::string second = std::string(5071, '\n') + "[" + body.substr(976) + "]";
    ASSERT_EQ(first.size(), second.size());
    const auto far_close = static_cast<std::int32_t>(first.size());  // the ]
    Machine m(first, Engine::plain);
    m.d.code_pos = far_close;
    m.execute(Mode::step);
    EXPECT_EQ(m.d.code_pos, 4096);
    m.d.load_text(second);
    m.d.build_line_index();
    m.d.code_pos = far_close;
    m.execute(Mode::step);
    EXPECT_EQ(m.d.code_pos, 5072);
}

TEST(Engine, InputTakesTheKeysFirstByte) {
    struct Row {
        std::string key;
        Mode mode;
        std::uint8_t want;
    };
    const Row rows[] = {
        {std::string("\0;", 2), Mode::step, 0},  // F1: an extended key gives 0
        {std::string("\0;", 2), Mode::run, 0},
        {"\x1b", Mode::run, 27},  // Esc is input while a run waits
        {"\x1b", Mode::loop_pass, 27},
        {"\x03", Mode::step, 3},  // so is Ctrl-C in a step
        {"A", Mode::step, 65},
    };
    for (const Row& r : rows) {
        for (Engine engine : engines) {
            if (r.mode == Mode::step && engine != Engine::plain) continue;
            SCOPED_TRACE(std::string(mode_name(r.mode)) + " key " + std::to_string(r.want));
            Machine m(",@", engine);
            KeyFeeder keys(m.console, {r.key});
            m.d.memory[0] = 9;
            m.execute(r.mode);
            EXPECT_EQ(m.d.memory[0], r.want);
            EXPECT_EQ(m.d.code_pos, 2);
            EXPECT_EQ(m.d.status_text, r.mode == Mode::step ? "" : "end");
        }
    }
}

// Run and Loop pass waiting at , for a key end at Ctrl-C with nothing carried out by that , :
// after keys taken as input one by one, and after the keys typed ahead of it, which are input
// too; the keys typed after it stay queued.
TEST(Engine, CtrlCAtACommaThatWaitsForAKeyStopsRunAndLoopPass) {
    struct Row {
        std::vector<std::string> typed;  // one at a time, as the , waits
        std::vector<std::string> ahead;  // queued before the call
        std::uint8_t want_cell;
        std::size_t want_left;  // keys still queued after the call
    };
    const Row rows[] = {
        {{"a", "b", "\x03"}, {}, 'b', 0},
        {{}, {"x", "\x03", "y"}, 'x', 1},
    };
    for (const Row& r : rows) {
        for (Mode mode : {Mode::run, Mode::loop_pass}) {
            for (Engine engine : engines) {
                SCOPED_TRACE(std::string(mode_name(mode)) + engine_name(engine) + ", " +
                             std::to_string(r.typed.size()) + " typed");
                Machine m("+[>,<]@", engine);
                KeyFeeder keys(m.console, r.typed);
                for (const std::string& key : r.ahead) m.console.push_key(key);
                m.d.memory[1] = 9;
                m.execute(mode);
                EXPECT_EQ(m.d.status_text, "brk");
                EXPECT_EQ(m.d.code_pos, 4) << "on the ,";
                EXPECT_EQ(m.d.mp, 1);
                EXPECT_EQ(m.d.memory[1], r.want_cell);
                EXPECT_EQ(m.console.queued_keys(), r.want_left);
                EXPECT_FALSE(m.console.hung_up()) << "the keys ran out before the Ctrl-C";
#if defined(__x86_64__) && defined(__linux__)
                if (engine == Engine::translated) {
                    EXPECT_NE(mode == Mode::run ? m.d.run_state.native_code : m.d.run_state.native_loop_pass_code,
                              nullptr)
                        << "the machine code ran";
                }
#endif
            }
        }
    }
}

TEST(Engine, InputWithNoKeyLeftStopsOnTheComma) {
    for (Engine engine : engines) {
        Machine m("+,+@", engine);
        KeyFeeder keys(m.console, {});
        m.execute(Mode::run);
        EXPECT_EQ(m.d.code_pos, 2);
        EXPECT_EQ(m.d.memory[0], 1);
        EXPECT_EQ(m.d.status_text, "");
    }
}

TEST(Engine, StepInputShowsTheMarkerAndEchoesTheKey) {
    Machine m(",@", Engine::plain);
    m.console.select_pages(debugger_page, debugger_page);
    m.console.locate(24, 1);
    m.console.write_text("x");
    KeyFeeder keys(m.console, {"A"});
    std::vector<Cell> marker;
    keys.on_wait = [&] {
        for (int col = 4; col <= 6; ++col) marker.push_back(m.console.page(debugger_page).at(24, col));
    };
    m.execute(Mode::step);
    ASSERT_EQ(marker.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(marker[i].ch, static_cast<std::uint8_t>("inp"[i]));
        EXPECT_EQ(marker[i].fg, 15);
        EXPECT_TRUE(marker[i].blink);
        EXPECT_EQ(marker[i].bg, 4);
    }
    const Page& page = m.console.page(debugger_page);
    for (int col = 4; col <= 6; ++col) {
        EXPECT_EQ(page.at(24, col), (Cell{32, 7, 3, false})) << "column " << col;
    }
    EXPECT_EQ(page.at(24, 1), (Cell{'A', 7, 5, false}));
    EXPECT_EQ(m.console.fg(), 7);
    EXPECT_EQ(m.console.bg(), 0);
    EXPECT_EQ(m.console.page(output_page).at(1, 1).ch, 32);  // nothing echoed on the output page
}

TEST(Engine, StepInputBelowBlankKeepsTheEcho) {
    Machine m(",@", Engine::plain);
    m.console.select_pages(debugger_page, debugger_page);
    m.console.locate(24, 1);
    m.console.write_text("x");
    KeyFeeder keys(m.console, {std::string("\0;", 2)});
    m.execute(Mode::step);
    EXPECT_EQ(m.console.page(debugger_page).at(24, 1).ch, 'x');
}

TEST(Engine, OutputGoesToTheOutputPage) {
    Machine step(".@", Engine::plain);
    step.console.select_pages(debugger_page, debugger_page);
    step.d.memory[0] = 65;
    step.execute(Mode::step);
    EXPECT_EQ(step.console.page(output_page).at(1, 1).ch, 'A');
    EXPECT_EQ(step.console.page(debugger_page).at(1, 1).ch, 32);
    EXPECT_EQ(step.console.active_page(), debugger_page);
    EXPECT_EQ(step.console.visible_page(), debugger_page);
    EXPECT_EQ(step.d.code_pos, 2);

    for (Engine engine : engines) {
        Machine run("++++++++[>++++++++<-]>+.+.>.@", engine);
        run.console.select_pages(debugger_page, debugger_page);
        run.d.step_mode = false;
        run.d.execute();
        const Page& out = run.console.page(output_page);
        EXPECT_EQ(out.at(1, 1).ch, 'A');
        EXPECT_EQ(out.at(1, 2).ch, 'B');
        EXPECT_EQ(out.at(1, 3).ch, 0);  // the byte 0 takes a cell of its own
        EXPECT_EQ(out.col, 4);
        EXPECT_EQ(run.console.active_page(), output_page);
        EXPECT_EQ(run.console.visible_page(), output_page);
    }
}

// What a redirected standard output gets: each byte a . writes, as it is, whatever the engine
// (the operations and the machine code write theirs from inside loops), and nothing of the
// debugger's own.
TEST(Engine, EveryEngineGivesTheSinkTheProgramsBytes) {
    struct Recorder : OutputSink {
        std::string bytes;
        void program_byte(std::uint8_t byte) override { bytes += static_cast<char>(byte); }
    };
    // Every byte value from 0 up, then 10 down to 1 from another loop, then three tabs.
    const char* program = ".+[.+]++++++++++[.-]+++++++++...@";
    std::string expected;
    for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
    for (int b = 10; b > 0; --b) expected += static_cast<char>(b);
    expected += "\t\t\t";
    for (Mode mode : {Mode::run, Mode::loop_pass, Mode::step}) {
        for (Engine engine : engines) {
            if (mode == Mode::step && engine != Engine::plain) continue;
            SCOPED_TRACE(std::string(mode_name(mode)) + engine_name(engine));
            Machine m(program, engine);
            Recorder recorder;
            m.console.set_output_sink(&recorder);
            for (int calls = 0; m.d.status_text != "end" && calls < 5000; ++calls) m.execute(mode);
            EXPECT_EQ(m.d.status_text, "end");
            EXPECT_EQ(recorder.bytes, expected);
            if (engine == Engine::translated && mode == Mode::run) {
                EXPECT_TRUE(machine_code_made(m.d));
                EXPECT_NE(machine_code_of(m.d), nullptr);
            }
        }
    }
}

// Ctrl-C typed during an endless run that reads no key ends it on the command not yet carried
// out; the key typed before it, which the program did not read, is dropped, and the one typed
// after it stays queued.
TEST(Engine, CtrlCInterruptsRunAndLoopPass) {
    struct Row {
        const char* program;
        std::vector<Mode> modes;  // a loop pass ends at an inner loop that is left
        std::int32_t want_code_pos;
    };
    const Row rows[] = {
        {"+[]@", {Mode::run, Mode::loop_pass}, 3},       // a loop without body
        {"+[>+<]@", {Mode::run, Mode::loop_pass}, 6},    // a loop of one block
        {"+[>[-]<]@", {Mode::run}, 8},                   // a loop around an idiom
        {"+[[>]<]@", {Mode::run}, 7},                    // a loop around a scan
        {"+[[[]]]@", {Mode::run, Mode::loop_pass}, 5},   // the innermost ] is where it runs
        {"+[>.<]@", {Mode::run, Mode::loop_pass}, 6},    // a loop that writes
    };
    for (const Row& r : rows) {
        for (Mode mode : r.modes) {
            for (Engine engine : engines) {
                SCOPED_TRACE(std::string(r.program) + ", " + mode_name(mode) +
                             engine_name(engine));
                Machine m(r.program, engine);
                m.console.push_key("x");
                m.console.push_key("\x03");
                m.console.push_key("y");
                m.execute(mode);
                EXPECT_EQ(m.d.status_text, "brk");
                EXPECT_EQ(m.d.code_pos, r.want_code_pos);
                EXPECT_EQ(m.d.mp, 0);
                EXPECT_EQ(m.d.memory[0], 1);
                ASSERT_EQ(m.console.queued_keys(), 1u);
                EXPECT_EQ(m.console.poll_key(), "y");
            }
        }
    }
}

// A long text without loops looks at the keyboard all the same: the plain engine by its
// commands' count, the translation at the blocks it ends at an operation's room. Ctrl-C stops
// the Run well before the end, and the next Run ends as a Run without the stop does.
TEST(Engine, CtrlCStopsALongTextWithoutLoops) {
    std::string round;  // a change of each of 32 cells, and one cell farther on
    for (int i = 0; i < 32; ++i) round += "+>";
    round += std::string(31, '<');
    std::string program;
    for (int i = 0; i < 12240; ++i) program += round;  // six operations' room of terms
    program += "@";
    Machine whole(program, Engine::plain);
    whole.execute(Mode::run);
    ASSERT_EQ(whole.d.status_text, "end");
    for (Engine engine : engines) {
        SCOPED_TRACE(engine_name(engine));
        Machine m(program, engine);
        m.d.run_state.native_counts_looks = true;
        m.console.push_key("\x03");
        m.execute(Mode::run);
        EXPECT_EQ(m.d.status_text, "brk");
        EXPECT_LT(m.d.code_pos, static_cast<std::int32_t>(program.size() / 2));
        if (engine != Engine::plain) {
            const auto& ops = m.d.compiled.ops;
            EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
                return op.looks_first() && op.pos == m.d.code_pos;
            })) << "stopped at " << m.d.code_pos << ", not where a block looks first";
        }
        m.execute(Mode::run);
        EXPECT_EQ(m.d.status_text, "end");
        EXPECT_EQ(m.d.mp, whole.d.mp);
        EXPECT_TRUE(m.d.memory == whole.d.memory);
    }
}

TEST(Engine, CtrlCIsNotLookedForInAStep) {
    Machine m("+[]@", Engine::plain);
    m.console.push_key("\x03");
    m.d.memory[0] = 1;
    m.d.code_pos = 3;
    m.execute(Mode::step);
    EXPECT_EQ(m.d.status_text, "");
    EXPECT_EQ(m.d.code_pos, 2);
    EXPECT_EQ(m.console.queued_keys(), 1u);
}

// A , reads the keys typed after the Ctrl-C that interrupted a run, in order, in a later run:
// the interrupt took the Ctrl-C and the key before it, which the endless loop did not read.
TEST(Engine, KeysTypedDuringARunReachLaterInput) {
    for (Engine engine : engines) {
        SCOPED_TRACE(engine_name(engine));
        Machine m("+[]>,>,@", engine);
        for (const char* key : {"a", "\x03", "b", "c"}) m.console.push_key(key);
        m.execute(Mode::run);
        ASSERT_EQ(m.d.status_text, "brk");
        m.d.code_pos = 4;
        m.execute(Mode::run);
        EXPECT_EQ(m.d.status_text, "end");
        EXPECT_EQ(m.d.memory[1], 'b');
        EXPECT_EQ(m.d.memory[2], 'c');
    }
}

// What the program wrote on the output page's first row, up to the first blank.
std::string first_output_row(const Machine& m) {
    std::string out;
    const Page& page = m.console.page(output_page);
    for (int col = 1; col <= screen_cols && page.at(1, col).ch != ' '; ++col)
        out += static_cast<char>(page.at(1, col).ch);
    return out;
}

std::vector<std::string> queued_keys(Console& console) {
    std::vector<std::string> keys;
    for (std::size_t n = console.queued_keys(); n > 0; --n) keys.push_back(console.poll_key());
    return keys;
}

// Keys typed in one burst before a Run or Loop pass reads them, as a paste or a busy machine
// delivers them. The keys before a Ctrl-C are the program's input, which its , reads in order;
// the run stops at the Ctrl-C when it comes to it: at a , or, once the program has stopped
// reading keys, at a look at the keyboard. What the program has not read of the keys before the
// Ctrl-C is dropped; the keys after it stay queued for the prompt and the key loop.
TEST(Engine, KeysBeforeACtrlCAreTheProgramsInputInOrder) {
    const std::string ctrl_c = "\x03";
    struct Row {
        const char* program;
        std::vector<Mode> modes;  // a loop pass stops at the first loop left
        std::vector<std::string> burst;
        std::string want_read;  // what the program wrote back of the keys it read
        const char* want_status;
        std::int32_t want_code_pos;
        std::vector<std::string> want_left;
    };
    const std::vector<Mode> both = {Mode::run, Mode::loop_pass};
    const Row rows[] = {
        {"+[,.]@", both, {"x", "y", "\x11", ctrl_c}, "xy\x11", "brk", 3, {}},
        {"+[,.[-]+]@", {Mode::run}, {"a", "b", "c", "d", ctrl_c}, "abcd", "brk", 3, {}},
        {"+[,.]@", both, {"a", ctrl_c, "b", ctrl_c}, "a", "brk", 3, {"b", ctrl_c}},
        // A program that reads no key, or has stopped reading them.
        {"+[]@", both, {"a", "b", ctrl_c, "c"}, "", "brk", 3, {"c"}},
        {",.+[]@", both, {"a", "b", ctrl_c, "c"}, "a", "brk", 5, {"c"}},
        // One that ends before it comes to the Ctrl-C, and one typed at without a Ctrl-C.
        {",.@", both, {"a", "b", ctrl_c, "c"}, "a", "end", 3, {"c"}},
        {",.@", both, {"a", "b"}, "a", "end", 3, {"b"}},
    };
    for (const Row& r : rows) {
        for (Mode mode : r.modes) {
            for (Engine engine : engines) {
                SCOPED_TRACE(std::string(r.program) + " with " + std::to_string(r.burst.size()) +
                             " keys, " + mode_name(mode) + engine_name(engine));
                Machine m(r.program, engine);
                KeyFeeder no_more_keys(m.console, {});  // a , left without a key ends the call
                for (const std::string& key : r.burst) m.console.push_key(key);
                m.execute(mode);
                EXPECT_EQ(first_output_row(m), r.want_read);
                EXPECT_EQ(m.d.status_text, r.want_status);
                EXPECT_EQ(m.d.code_pos, r.want_code_pos);
                EXPECT_FALSE(m.console.hung_up()) << "a , found no key left";
                EXPECT_EQ(queued_keys(m.console), r.want_left);
            }
        }
    }
}

// A program that works between its reads: the looks at the keyboard that come meanwhile (by the
// characters that the plain engine's ] pass back over, by the loop work of the operations and of
// machine code that counts it) find a key read since the look before, and leave the Ctrl-C to
// the , : every key typed before it is read.
TEST(Engine, LooksBetweenReadsLeaveTheCtrlCToTheComma) {
    // After each key less work than comes between two looks, so that a key is read between any
    // two: 50 passes of a loop that halves 254, which the padding makes pass back over 50 * 692
    // characters. The eight keys come to fewer commands than the plain engine carries out
    // between two looks by their count.
    const std::string program =
        "+[,.>" + std::string(50, '+') + "[>--[--]<" + std::string(300, 'x') + "-]<]@";
    for (Engine engine : engines) {
        SCOPED_TRACE(engine_name(engine));
        Machine m(program, engine);
        m.d.run_state.native_counts_looks = true;
        KeyFeeder no_more_keys(m.console, {});
        for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "\x03"}) m.console.push_key(key);
        m.execute(Mode::run);
        EXPECT_EQ(first_output_row(m), "abcdefgh");
        EXPECT_EQ(m.d.status_text, "brk");
        EXPECT_EQ(m.d.code_pos, 3);
        EXPECT_FALSE(m.console.hung_up());
        EXPECT_LT(m.d.run_state.meter.commands, commands_between_looks);
        if (engine != Engine::plain) {
            EXPECT_GE(m.d.run_state.meter.looks, 1u) << "a look came between the reads";
        }
    }
}

// The key that starts a Run or Loop pass is no read of the program's: a Ctrl-C typed with it
// stops a program that reads no key at the first look at the keyboard, as one typed before it.
TEST(Engine, CtrlCTypedWithTheKeyThatStartsARunStopsItAtTheFirstLook) {
    for (Mode mode : {Mode::run, Mode::loop_pass}) {
        for (Engine engine : {Engine::operations, Engine::translated}) {
            SCOPED_TRACE(std::string(mode_name(mode)) + engine_name(engine));
            Machine m("+[>+<]@", engine);
            m.d.run_state.native_counts_looks = true;
            m.console.push_key(pc_keys::shift_f5);
            m.console.push_key("\x03");
            ASSERT_EQ(m.console.poll_key(), pc_keys::shift_f5);
            m.execute(mode);
            EXPECT_EQ(m.d.status_text, "brk");
            EXPECT_EQ(m.d.run_state.meter.looks, 1u);
        }
    }
}

// In a step a Ctrl-C typed ahead is the key 3 like any other key, and no stop ("brk"): queued
// alone, before another key, and behind one, which the step reads instead.
TEST(Engine, CtrlCTypedAheadIsTheKey3InAStep) {
    struct Row {
        std::vector<std::string> queued;
        std::uint8_t want;
        std::size_t want_left;
    };
    const Row rows[] = {
        {{"\x03"}, 3, 0},
        {{"\x03", "a"}, 3, 1},
        {{"a", "\x03"}, 'a', 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.queued.size()) + " keys, read " + std::to_string(r.want));
        Machine m(",@", Engine::plain);
        KeyFeeder no_more_keys(m.console, {});
        for (const std::string& key : r.queued) m.console.push_key(key);
        m.d.memory[0] = 9;
        m.execute(Mode::step);
        EXPECT_EQ(m.d.memory[0], r.want);
        EXPECT_EQ(m.d.status_text, "");
        EXPECT_EQ(m.d.code_pos, 2);
        EXPECT_EQ(m.console.queued_keys(), r.want_left);
    }
}

// Where the looks at the keyboard are counted in loop work (the operations, and machine code
// where it cannot look on a timer), they come after a share of it however the work is spread:
// a pass that updates thousands of cells, scans across memory or runs inner loops across it
// counts for what it does. Each pass rings a bell, and the meter's limit ends the run at the
// first look.
TEST(Engine, LongPassesLookAtTheKeyboardAfterFewPasses) {
    struct Row {
        const char* what;
        std::string program;
        bool cells_of_7;  // cells 1 .. 29998 hold 7, mp starts on cell 1
    };
    std::string wide_block;
    for (int i = 0; i < 2000; ++i) wide_block += ">+";
    wide_block += std::string(2000, '<');
    const Row rows[] = {
        {"a block of 2000 terms", "+++++++[" + wide_block + ".]", false},
        {"two scans across memory", "[[>]<[<]>.]", true},
        {"two block loops across memory and back", "[[+>]<[-<]>.]", true},
    };
    for (const Row& r : rows) {
        for (Engine engine : {Engine::operations, Engine::translated}) {
            SCOPED_TRACE(std::string(r.what) + engine_name(engine));
            Machine m(r.program, engine);
            m.d.run_state.native_counts_looks = true;
            if (r.cells_of_7) {
                std::fill(m.d.memory.begin() + 1, m.d.memory.end() - 1, 7);
                m.d.mp = 1;
            }
            m.d.run_state.meter.limit = 1;
            m.execute(Mode::run);
            EXPECT_EQ(m.d.status_text, "lim");
            EXPECT_LE(m.console.bells(), 100u);
        }
    }
}

// Machine code that looks at the keyboard on a timer is sent back to look many times during a
// long run (a few tenths of a second here), and each time goes on where it was: the run ends as
// the same code counting its work ends it. A scan that never moves, in the innermost loop but
// one, keeps the nest from being computed in closed form.
TEST(Engine, LooksOnATimerLeaveTheRunAsCountedLooksDo) {
    const char* program = "++++++++++++++++++++[>-[>-[>-[>-[>+<-]>>[>]<<<-]<-]<-]<-]>[-]@";
    Machine timed(program, Engine::translated);
    Machine counted(program, Engine::translated);
    counted.d.run_state.native_counts_looks = true;
    timed.execute(Mode::run);
    counted.execute(Mode::run);
    EXPECT_EQ(timed.d.status_text, "end");
    EXPECT_EQ(timed.d.status_text, counted.d.status_text);
    EXPECT_EQ(timed.d.code_pos, counted.d.code_pos);
    EXPECT_EQ(timed.d.mp, counted.d.mp);
    EXPECT_TRUE(timed.d.memory == counted.d.memory);
    EXPECT_GT(timed.d.run_state.meter.looks, 0u);
}

TEST(Engine, PlainEngineCountsCommands) {
    Machine m("+a+[-] b@", Engine::plain);
    m.execute(Mode::run);
    // + + [ - ] [ - ] [ @: each ] goes back to its [, which tests again.
    EXPECT_EQ(m.d.run_state.meter.commands, 10u);
}

// Each pass switched off by name: the operations are not those made with it, and Run still
// leaves what the plain engine leaves, through the operations and through machine code.
TEST(Engine, EachPassCanBeSwitchedOffAndRunStaysThePlainEngines) {
    struct Row {
        Pass pass;
        const char* program;
    };
    const Row rows[] = {
        {Pass::closed, ">+++[<+++>->>>>>+++[->+++++<]>[-]<<<<<<]@"},
        {Pass::conditional, "+[[>++[>+<-]<-][-]]@"},
        {Pass::closed_after_first, "++[>++[>+<-]<-]@"},
        {Pass::ladders, ">>+++[->+<[->+<[-]]]@"},
        {Pass::copy_loops, "+++[->++<]@"},
        {Pass::scans, "+>+>+<<[>]@"},
        {Pass::known_counts, "[-]+++[->++<]@"},
        {Pass::skipped_loops, "[-][.>]@"},
        {Pass::block_loops, "+++++[->>+<]@"},
    };
    static_assert(std::size(rows) == std::size(pass_names));
    auto kinds = [](const Machine& m) {
        std::vector<OpKind> k;
        for (const Op& op : m.d.compiled.ops) k.push_back(op.kind);
        return k;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(pass_names[static_cast<std::size_t>(r.pass)]) + ": " + r.program);
        const CompileOptions off = CompileOptions{}.switch_off(r.pass);
        EXPECT_NE(kinds(Machine(r.program, Engine::operations)),
                  kinds(Machine(r.program, Engine::operations, off)));
        Machine plain(r.program, Engine::plain);
        plain.execute(Mode::run);
        ASSERT_EQ(plain.d.status_text, "end");
        for (Engine e : {Engine::operations, Engine::translated}) {
            SCOPED_TRACE(engine_name(e));
            Machine m(r.program, e, off);
            m.execute(Mode::run);
            EXPECT_EQ(m.d.status_text, plain.d.status_text);
            EXPECT_EQ(m.d.code_pos, plain.d.code_pos);
            EXPECT_EQ(m.d.mp, plain.d.mp);
            EXPECT_TRUE(m.d.memory == plain.d.memory);
        }
    }
}

// What a test sets on the run before the translation's thread is done holds once Run has taken
// the translation: the engine, looks counted and the meter's limit; code made on the thread for
// looks on a timer is not used where looks are counted.
TEST(Engine, SettingsMadeWhileTheTranslationIsMadeStay) {
    for (bool native : {false, true}) {
        SCOPED_TRACE(native ? "machine code" : "operations");
        Console console;
        console.select_pages(output_page);
        Debugger d(console);
        d.load_text("+[]");
        d.build_line_index();
        d.start_translation();
        d.run_state.hand_over_at = RunState::HandOver{};  // taken at once, waited for
        d.run_state.native = native;
        d.run_state.native_counts_looks = true;
        d.run_state.meter.limit = 3 * break_interval;
        d.execute();
        EXPECT_EQ(d.status_text, "lim");
        EXPECT_EQ(d.run_state.meter.looks, 3u);
        EXPECT_FALSE(d.compiled.ops.empty());
        EXPECT_EQ(d.run_state.native, native);
        EXPECT_TRUE(d.run_state.native_counts_looks);
#if defined(__x86_64__)
        ASSERT_EQ(d.run_state.native_code != nullptr, native);
        if (native) {
            EXPECT_EQ(d.run_state.native_code->looks(), NativeLooks::counted);
        }
#endif
    }
}

}  // namespace
}  // namespace queltrix
