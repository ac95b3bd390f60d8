// The translated engine against the plain one: random programs (all nine commands, commentary,
// nested and unmatched brackets, loop idioms, runs that carry mp past either end of memory) are
// run by both from the same random states with the same keys, in run and in loop-pass mode,
// and after every call the whole observable state must be the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/debugger.h"
#include "run/native_code.h"
#include "screen/console.h"
#include "engine_compare.h"
#include "machine_code_check.h"

namespace queltrix {
namespace {

// How many programs each mode must compare; calls that the plain engine does not finish within
// the command budget (endless loops) are not compared and do not count.
constexpr int programs_per_mode = 10000;
constexpr std::uint64_t command_budget = 4000;
constexpr int calls_per_program = 3;

struct Start {
    std::string program;
    std::vector<std::string> keys;
    std::int32_t mp = 0;
    std::int32_t code_pos = 1;
    std::vector<std::pair<int, std::uint8_t>> cells;
    bool full_memory = false;  // every cell not 0, so scans run off the ends
    std::uint8_t fill = 1;
};

class Generator {
public:
    // With outputs, a body holds pieces of blocks with outputs among their changes besides.
    explicit Generator(std::uint32_t seed, bool outputs = false)
        : m_rng(seed), m_outputs(outputs) {}

    Start start() { return around(body(0)); }

    // A program with random keys, mp and cells around it, and a start position; mp near an end
    // of memory at times, unless the program must keep `margin` cells from the ends.
    Start around(std::string program, int margin = 0) {
        Start s;
        s.program = std::move(program);
        int n_keys = pick(0, 4);
        for (int i = 0; i < n_keys; ++i) s.keys.push_back(key());
        switch (margin > 0 ? 2 : pick(0, 2)) {
        case 0:
            s.mp = pick(0, 6);
            break;
        case 1:
            s.mp = memory_size - 1 - pick(0, 6);
            break;
        default:
            s.mp = pick(margin, memory_size - 1 - margin);
            break;
        }
        for (int off = -12; off <= 12; ++off) {
            int cell = s.mp + off;
            if (cell < 0 || cell >= memory_size || chance(50)) continue;
            s.cells.emplace_back(cell, static_cast<std::uint8_t>(pick(0, 255)));
        }
        s.full_memory = chance(3);
        s.fill = static_cast<std::uint8_t>(pick(1, 255));
        auto length = static_cast<std::int32_t>(s.program.size()) + 1;  // with the closing blank
        int where = pick(0, 99);
        s.code_pos = where < 70 ? 1 : where < 96 ? pick(1, length) : where < 98 ? 0 : length + 1;
        return s;
    }
    std::int32_t new_code_pos(std::int32_t length) {
        return chance(35) ? pick(1, length) : 0;
    }
    bool chance(int percent) { return pick(0, 99) < percent; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    // A change of a cell by n, as n "+" or -n "-".
    static std::string change(int n) { return std::string(static_cast<std::size_t>(std::abs(n)), n > 0 ? '+' : '-'); }
    static std::string moves(int n) { return std::string(static_cast<std::size_t>(std::abs(n)), n > 0 ? '>' : '<'); }
    int factor() { return pick(1, 255) * (chance(50) ? 1 : -1); }
    // Mostly small, odd or even; now and then one far beyond a byte.
    int small_step() { return chance(90) ? pick(1, 4) * (chance(50) ? 1 : -1) : factor(); }

    // A loop that changes its own cell by `step` a pass (before or after the rest) and adds
    // `first_factor`, then random factors, to one to four other cells: near ones, and now and
    // then one more than a byte of offset away, in any order, the same cell twice at times
    // (whose factors may cancel). An even step, or none, can make it endless.
    std::string copy_loop(int step, int first_factor) {
        const bool step_first = chance(50);
        std::string out = "[" + (step_first ? change(step) : "");
        int at = 0;
        const int targets = pick(1, 4);
        for (int i = 0; i < targets; ++i) {
            int offset = chance(10) ? pick(120, 140) : pick(1, 4);
            if (chance(50)) offset = -offset;
            out += moves(offset - at);
            at = offset;
            out += change(i == 0 ? first_factor : chance(70) ? small_step() : factor());
        }
        out += moves(-at);
        return out + (step_first ? "" : change(step)) + "]";
    }

private:

    // Outputs in a block: first and last, between changes of the same cell, after moves near
    // and far, around a copy loop (which ends the operation they are in), and many of them in
    // a row.
    std::string output_piece() {
        static const std::string far(130, '>');
        static const std::string back(130, '<');
        static const std::string pieces[] = {
            ".", "..", "+.", ".-", "+.-.+.", ">.", "<.", ".>", ".<<", ">.<+.", "+.>-.<.",
            "-.>>.<<+.", far + "." + back + ".", "." + back + "+." + far, ".[->+<].",
            "[-].+.", ".[-]>.", ">+.[->>+<<]>>.", ".\n+.",
        };
        if (chance(5)) {
            std::string many;
            for (int k = pick(2, 300); k > 0; --k) many += chance(50) ? "+." : ">.<";
            return many;
        }
        return pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    }

    std::string key() {
        if (chance(15)) return std::string(1, '\0') + static_cast<char>(pick(1, 140));
        int byte = pick(1, 254);
        if (byte == 3) byte = 255;  // Ctrl-C would interrupt at a moment that differs
        return std::string(1, static_cast<char>(byte));
    }

    std::string body(int depth) {
        // Moves farther than a byte of offset reaches.
        static const std::string far(130, '>');
        static const std::string back(130, '<');
        static const std::string idioms[] = {
            "[-]", "[+]", "[->+<]", "[-<+>]", "[->>+<<]", "[>+<-]", "[->+>+<<]", "[--->+<]",
            "[>]", "[<]", "[>>]", "[<<<]", "[>+-]", "[-<<]", "[->>]", "[>+<]", "[-]+",
            ">>>>>>>>", "<<<<<<<<", "+++", "---", "[-a>b+<c]", "[<>]", "[>.<-]", "[,]",
            "[>>>>]", "[<<<<<]",  // long strides, which scan in groups of moves
            far, back, far + "+" + back, "[-" + far + "+" + back + "]", "[-" + far + "]",
        };
        static const char singles[] = "+-<>.,@+-<>ab \n";
        std::string out;
        int n = pick(1, depth == 0 ? 14 : 6);
        for (int i = 0; i < n; ++i) {
            if (m_outputs && chance(30)) {
                out += output_piece();
                continue;
            }
            int what = pick(0, 99);
            if (what < 8) {
                // Mostly odd steps, which always end; even ones and none only now and then.
                const int step = chance(85) ? (2 * pick(0, 4) + 1) * (chance(50) ? 1 : -1) : 2 * pick(-2, 2);
                out += copy_loop(step, small_step());
            } else if (what < 50) {
                out += singles[pick(0, static_cast<int>(sizeof singles) - 2)];
            } else if (what < 75) {
                out += idioms[pick(0, static_cast<int>(std::size(idioms)) - 1)];
            } else if (what < 93 && depth < 3) {
                out += '[' + body(depth + 1) + ']';
            } else if (what < 96) {
                out += '[';  // unmatched, unless a later ] pairs with it
            } else {
                out += ']';
            }
        }
        return out;
    }

    std::mt19937 m_rng;
    bool m_outputs;
};

struct Machine {
    Console console;
    KeyFeeder feeder;
    Debugger d{console};

    Machine(const Start& s, bool translated, bool loop_pass, const CompileOptions& options = {})
        : feeder(s.keys) {
        console.set_backend(&feeder);
        console.select_pages(output_page);
        d.load_text(s.program);
        d.build_line_index();
        if (translated) d.compiled = compile_program(d.source_text, nullptr, options);
        if (s.full_memory) d.memory.fill(s.fill);
        for (auto [cell, value] : s.cells) d.memory[cell] = value;
        d.mp = s.mp;
        d.code_pos = s.code_pos;
        d.loop_pass_mode = loop_pass;
    }
};

// How the translated engine carries out Run.
enum class Run { operations, machine_code };

// What a mode compares: the operations carried out by machine code; of the programs translated
// in parts (at every [ outside every loop, with `in_parts`) how many had two or more; of those
// whose machine code comes in segments of `segment` operations, how many had it made apart.
struct Tally {
    bool in_parts = false;
    std::size_t segment = 0;
    CompiledKinds kinds;
    long split = 0;
    long apart = 0;
};

// Runs one program in one mode through both engines; returns whether any call was compared.
bool compare_program(const Start& s, bool loop_pass, Run run, Generator& gen, Tally& tally) {
    CompileOptions options;
    if (tally.in_parts) {
        options.part_bytes = 1;
        options.parts_on_one_processor = true;
    }
    Machine plain(s, false, loop_pass);
    Machine fast(s, true, loop_pass, options);
    fast.d.run_state.native_segment_ops = tally.segment;
    CompiledKinds& kinds = tally.kinds;
    fast.d.run_state.native = run == Run::machine_code;
    bool compared = false;
    for (int call = 0; call < calls_per_program; ++call) {
        plain.d.run_state.meter.limit = plain.d.run_state.meter.commands + command_budget;
        plain.d.execute();
        if (plain.d.status_text == "lim") break;  // maybe endless: nothing to compare
        // Far more than the plain engine needed: reaching it means the fast one did not stop.
        fast.d.run_state.meter.limit = fast.d.run_state.meter.work + (std::uint64_t{1} << 24);
        fast.d.execute();
        expect_same(plain, fast);
        if (run == Run::machine_code) {
            EXPECT_TRUE(machine_code_made(fast.d));
        }
        compared = true;
        if (::testing::Test::HasFailure() || plain.console.hung_up()) break;
        if (std::int32_t pos = gen.new_code_pos(plain.d.text_length())) {
            plain.d.code_pos = pos;
            fast.d.code_pos = pos;
        }
    }
    if (compared && run == Run::machine_code) kinds.add(fast.d);
    if (compared && fast.d.compiled.parts > 1) ++tally.split;
    const NativeCode* code = machine_code_of(fast.d);
    if (compared && code && code->made_apart()) ++tally.apart;
    return compared;
}

// The programs that Run carried out with machine code, and per kind the operations it carried
// out, at least: a kind left to the plain walk, or machine code gone, shows here.
struct Floors {
    long programs;
    std::initializer_list<std::pair<OpKind, long>> kinds;
};
const Floors machine_code_floors = {
    9400,
    {{OpKind::block, 11700},       {OpKind::copy_block, 10300},     {OpKind::output_terms, 3500},
     {OpKind::copy_terms, 420},    {OpKind::block_loop, 3280},      {OpKind::copy_block_loop, 1080},
     {OpKind::scan, 4150},         {OpKind::loop_open, 8600},       {OpKind::loop_close, 10150},
     {OpKind::if_close, 455},      {OpKind::skipped_loop, 9300},   {OpKind::open_unmatched, 5180}},
};

// Of the programs whose blocks hold outputs: the output_terms among the operations that the
// machine code carried out itself, and the blocks before them.
const Floors output_floors = {
    9400, {{OpKind::output_terms, 22000}, {OpKind::block, 15000}, {OpKind::copy_terms, 5000}},
};

void compare_mode(bool loop_pass, Run run, std::uint32_t seed, bool outputs = false,
                  bool in_parts = false, std::size_t segment = 0) {
    Generator gen(seed, outputs);
    int compared = 0;
    int tried = 0;
    Tally tally;
    tally.in_parts = in_parts;
    tally.segment = segment;
    while (compared < programs_per_mode && !::testing::Test::HasFailure()) {
        Start s = gen.start();
        ++tried;
        SCOPED_TRACE("program \"" + s.program + "\", mp " + std::to_string(s.mp) + ", code_pos " +
                     std::to_string(s.code_pos) + (s.full_memory ? ", memory full" : ""));
        if (compare_program(s, loop_pass, run, gen, tally)) ++compared;
        ASSERT_LT(tried, 4 * programs_per_mode) << "too few programs end within the budget";
    }
    EXPECT_EQ(compared, programs_per_mode);
    std::printf("%s%s: %d programs compared of %d generated, %ld translated in parts, %ld with "
                "machine code made apart\n",
                loop_pass ? "loop pass" : run == Run::machine_code ? "run" : "run (operations)",
                in_parts ? " (in parts)" : "", compared, tried, tally.split, tally.apart);
    if (in_parts) {
        // The parts' seams are what is compared: most programs must have some.
        EXPECT_GE(tally.split, programs_per_mode / 2) << "programs translated in parts";
    } else {
        EXPECT_EQ(tally.split, 0);
    }
    if (segment != 0 && has_code_generator) {
        // Programs long enough for two segments or more: most of them.
        EXPECT_GE(tally.apart, programs_per_mode / 2) << "programs with code made apart";
    }
    if (run == Run::machine_code && !in_parts && segment == 0) {
        tally.kinds.print("run");
        const Floors& floors = outputs ? output_floors : machine_code_floors;
        tally.kinds.expect_at_least(floors.programs, floors.kinds);
    }
}

// Where this machine has a code generator, Run goes through machine code; the operations
// themselves are what it falls back on elsewhere, so both are compared.
TEST(EngineDiff, RunModeMatchesThePlainEngine) {
    compare_mode(false, Run::machine_code, 20240601u);
}

TEST(EngineDiff, RunModeOfTheOperationsMatchesThePlainEngine) {
    compare_mode(false, Run::operations, 20240603u);
}

TEST(EngineDiff, LoopPassMatchesThePlainEngine) {
    compare_mode(true, Run::operations, 20240602u);
}

// Translated in parts, one at each [ outside every loop: a block that runs on across a part's
// start, moves alone at a part's end, and what the part before leaves known, in every mode.
TEST(EngineDiff, TranslationInPartsMatchesThePlainEngine) {
    compare_mode(false, Run::machine_code, 20261228u, false, true);
    compare_mode(false, Run::operations, 20261229u, true, true);
    compare_mode(true, Run::operations, 20261230u, false, true);
}

// Machine code in segments of four and eight operations, made apart (on threads at once, each
// in room of its own): jumps to the code of other segments' operations, both ways, and the jump
// from each segment's last operation to the next segment's first; with and without outputs,
// on the operations of a translation in parts, and Loop pass's code.
TEST(EngineDiff, MachineCodeMadeApartInSegmentsMatchesThePlainEngine) {
    compare_mode(false, Run::machine_code, 20261231u, false, false, 4);
    compare_mode(false, Run::machine_code, 20261232u, true, true, 8);
    compare_mode(true, Run::machine_code, 20261233u, false, false, 4);
}

// The same with outputs among the changes of blocks, which the blocks' operations carry out in
// order with them, and the machine code without handing back.
TEST(EngineDiff, OutputsInBlocksMatchThePlainEngine) {
    compare_mode(false, Run::machine_code, 20261225u, true);
    compare_mode(false, Run::operations, 20261226u, true);
    compare_mode(true, Run::operations, 20261227u, true);
}

// Loops whose blocks hold outputs among their changes, stopped by Ctrl-C at every look at the
// keyboard and run on from there each time, end as the plain engine ends them in one call: a
// stop inside them leaves the state of an operation's boundary, each output written once. In
// the operations and in machine code that counts its looks (one every so much loop work) and
// that takes them on a timer.
TEST(EngineDiff, OutputsInLoopsStoppedAtEveryLookEndAsThePlainEngine) {
    const std::string many = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += i % 2 ? "+." : ">.<";
        return text;
    }();
    const std::string programs[] = {
        "-[>-[>+.>.<-.+<-]<-]@",
        "-[>-[>+.+.-.<-]<-]@",
        "-[>-[>.[->+<]>[-<+>]<.+<-]<-]@",
        "-[>-[>>>.<<.>+.<<-]<-]@",
        "++++[>-[>" + many + "<-]<-]@",
    };
    struct Way {
        const char* what;
        bool native;
        bool counted;
    };
    const Way ways[] = {{"operations", false, false},
                        {"machine code, counted looks", true, true},
                        {"machine code, looks on a timer", true, false}};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program.substr(0, 60));
        Start s;
        s.program = program;
        Machine plain(s, false, false);
        plain.d.execute();
        ASSERT_EQ(plain.d.status_text, "end");
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            Machine fast(s, true, false);
            fast.d.run_state.native = way.native;
            fast.d.run_state.native_counts_looks = way.counted;
            int stops = 0;
            for (; stops < 100000; ++stops) {
                fast.console.push_key("\3");
                fast.d.execute();
                if (fast.d.status_text != "brk") break;
            }
            if (fast.console.queued_keys() > 0) fast.console.poll_key();  // the last Ctrl-C
            expect_same(plain, fast);
            if (way.native) {
                EXPECT_TRUE(machine_code_made(fast.d));
            }
            // The timer's looks come every 10 ms, which a quick machine may outrun.
            if (way.counted || !way.native) {
                EXPECT_GT(stops, 3);
            }
            std::printf("%s: %d stops\n", way.what, stops);
        }
    }
}

// The value a start gives the cell at `cell`.
int value_at(const Start& s, std::int32_t cell) {
    int value = s.full_memory ? s.fill : 0;
    for (auto [c, v] : s.cells)
        if (c == cell) value = v;
    return value;
}

// One call through both engines, told whether the call can end. One that cannot must not end in
// the translated engine either: both reach their limit. Returns whether the states were compared.
bool compare_call(const Start& s, bool loop_pass, Run run, bool can_end) {
    Machine plain(s, false, loop_pass);
    Machine fast(s, true, loop_pass);
    fast.d.run_state.native = run == Run::machine_code;
    // Enough for 255 passes of the longest loop made here.
    plain.d.run_state.meter.limit = can_end ? 1'000'000 : 20'000;
    plain.d.execute();
    if (plain.d.status_text == "lim") {
        EXPECT_FALSE(can_end) << "the plain engine's budget is too small for this program";
        // Its first look at the keyboard ends it, or one in eight times the second, so that the
        // way on from a look is taken too (the machine code looks every 10 ms); ending on its
        // own before that is the fault.
        static int endless_calls = 0;
        const std::uint64_t room = ++endless_calls % 8 == 0 ? std::uint64_t{1} << 17 : 1;
        fast.d.run_state.meter.limit = fast.d.run_state.meter.work + room;
        fast.d.execute();
        EXPECT_EQ(fast.d.status_text, "lim") << "a loop that never ends ended";
        return false;
    }
    fast.d.run_state.meter.limit = std::uint64_t{1} << 24;
    fast.d.execute();
    expect_same(plain, fast);
    if (run == Run::machine_code) {
        EXPECT_TRUE(machine_code_made(fast.d));
    }
    return true;
}

constexpr std::pair<bool, Run> every_mode[] = {
    {false, Run::machine_code}, {false, Run::operations}, {true, Run::operations}};

// A block of more outputs and changes than an operation holds ends there and goes on in blocks
// of its own, each with its output_terms operation and looking at the keyboard first, which
// carry it out as the plain engine does, in Run and in Loop pass.
TEST(EngineDiff, ABlockOfMoreOutputsThanAnOperationHoldsMatchesThePlainEngine) {
    Start s;
    for (int i = 0; i < 70000; ++i) s.program += i % 7 ? "+." : ">.<-.";
    s.program += "@";
    const CompiledProgram p = compile_program(s.program);
    int outputs_ops = 0;
    int looks_first = 0;
    for (const Op& op : p.ops) {
        outputs_ops += op.kind == OpKind::output_terms;
        looks_first += op.looks_first();
    }
    EXPECT_EQ(outputs_ops, 3);
    EXPECT_EQ(looks_first, 2);
    for (auto [loop_pass, run] : every_mode) {
        Machine plain(s, false, loop_pass);
        Machine fast(s, true, loop_pass);
        fast.d.run_state.native = run == Run::machine_code;
        plain.d.execute();
        fast.d.execute();
        EXPECT_EQ(plain.d.status_text, "end");
        expect_same(plain, fast);
        if (run == Run::machine_code) {
            EXPECT_TRUE(machine_code_made(fast.d));
        }
    }
}

// Copy and multiply loops over every step of their own cell, 0 and 1 to 255 up and down, with
// small factors (alone, and inside a loop with that step), and over every factor, 1 to 255 up
// and down, with small odd steps; from the
// loop's [ with random cells, near the ends of memory too. A step that shares a factor of 2
// with 256 ends only for some values of the cell; the others must run on in both engines.
TEST(EngineDiff, CopyLoopsOfEveryStepAndFactor) {
    Generator gen(20261224u);
    int compared = 0, endless = 0;
    struct Loop {
        std::string text;
        int step;  // of the loop's own cell
        int starts;
        int margin = 0;  // cells from either end of memory that mp keeps at the start
    };
    std::vector<Loop> loops;
    for (int n = -255; n <= 255; ++n) {
        loops.push_back({gen.copy_loop(n, gen.small_step()), n, 1});
        // The same steps for a loop whose body holds a short copy loop on another cell, 5 to 8
        // away, out of reach of that loop's own change.
        const int away = gen.pick(5, 8) * (gen.chance(50) ? 1 : -1);
        const int target = gen.pick(1, 4) * (gen.chance(50) ? 1 : -1);
        const std::string inner = "[-" + Generator::moves(target) + Generator::change(gen.pick(1, 4)) +
                                  Generator::moves(-target) + "]";
        // Started near an end of memory, the inner loop's reach may leave memory although it
        // never passes, and the translated engine walks the outer loop: an endless one must
        // still stop at a look.
        loops.push_back({"[" + Generator::moves(away) + inner + Generator::moves(-away) + Generator::change(n) + "]",
                         n, 1});
        if (n == 0) continue;
        const int odd = (2 * gen.pick(0, 2) + 1) * (gen.chance(50) ? 1 : -1);
        loops.push_back({gen.copy_loop(odd, n), odd, 1});
    }
    // A loop over more cells than a loop's terms may hold is carried out as an ordinary loop.
    std::string many = "[-";
    for (int i = 0; i < 257; ++i) many += ">+";
    loops.push_back({many + Generator::moves(-257) + "]", -1, 20});
    // One whose reach is wider than memory, which no start can carry out without leaving it.
    const std::string half = Generator::moves(15000);
    loops.push_back({"[-" + half + "+" + Generator::moves(-30000) + "+" + half + "]", -1, 3});
    for (const auto& loop : loops) {
        for (int start = 0; start < loop.starts; ++start) {
            Start s = gen.around(loop.text + "@", loop.margin);
            s.code_pos = 1;
            const int cell = value_at(s, s.mp);
            const bool can_end = cell % std::gcd(loop.step & 255, 256) == 0;
            SCOPED_TRACE("program \"" + s.program + "\", mp " + std::to_string(s.mp) + ", cell " +
                         std::to_string(cell));
            for (auto [loop_pass, run] : every_mode) {
                if (compare_call(s, loop_pass, run, can_end)) {
                    ++compared;
                } else {
                    ++endless;
                }
                // A fault seen once is enough; the next mode might not stop at all.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    std::printf("copy loops: %d calls compared, %d endless ones seen to run on\n", compared, endless);
    EXPECT_GT(endless, 100);
    EXPECT_GT(compared, 2500);
}

#if defined(__x86_64__)
// The comparison above only means something if the machine code is there.
TEST(EngineDiff, RunHasMachineCodeOnX86_64) {
    Start s;
    s.program = "+[->+<]>[>]@";
    Machine m(s, true, false);
    m.d.execute();
    EXPECT_EQ(m.d.status_text, "end");
    ASSERT_NE(m.d.run_state.native_code, nullptr);
    EXPECT_GT(m.d.run_state.native_code->size(), 0u);
}

// An output that the machine code calls for cannot throw through the code: what it throws is
// thrown by Run once the code hands back, here at the @.
TEST(EngineDiff, WhatAnOutputOfTheMachineCodeThrowsRunThrows) {
    struct Refusing : OutputSink {
        void program_byte(std::uint8_t) override { throw std::runtime_error("refused"); }
    } refusing;
    Start s;
    s.program = "++++++++++" + std::string(40, '.') + "@";
    Machine m(s, true, false);
    m.console.set_output_sink(&refusing);
    EXPECT_THROW(m.d.execute(), std::runtime_error);
    EXPECT_TRUE(machine_code_made(m.d));
    ASSERT_NE(m.d.run_state.native_code, nullptr);
}
#endif

// The same comparison on the example programs, where they are, with a few keys for their input.
TEST(EngineDiff, ExamplesMatchThePlainEngine) {
    std::string dir = std::string(QUELTRIX_SOURCE_DIR) + "/examples";
    for (const char* name : {"hello.bf", "alphabet.bf", "greet.bf", "loops.bf"}) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << "the example " << name << " is missing";
        std::string bytes;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
        std::fclose(f);
        SCOPED_TRACE(name);
        Start s;
        s.program = bytes;
        s.keys = {"Q", "u", "e", "l", "\r", "\n"};
        for (auto [loop_pass, run] : {std::pair{false, Run::machine_code},
                                      std::pair{false, Run::operations},
                                      std::pair{true, Run::operations}}) {
            Machine plain(s, false, loop_pass);
            Machine fast(s, true, loop_pass);
            fast.d.run_state.native = run == Run::machine_code;
            for (int call = 0; call < 20 && !plain.console.hung_up(); ++call) {
                plain.d.execute();
                fast.d.execute();
                expect_same(plain, fast);
                if (run == Run::machine_code) {
                    EXPECT_TRUE(machine_code_made(fast.d));
                }
                if (plain.d.status_text == "end" || plain.d.status_text == "err") break;
            }
        }
    }
}

}  // namespace
}  // namespace queltrix
