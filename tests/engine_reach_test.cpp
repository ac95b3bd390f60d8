// Scans and blocks near memory's ends, where the translated engine's checks of reach decide
// between carrying out the unit and leaving it to the plain walk: scans of every stride (the
// machine code makes the moves inline, four or eight to a test against the ends), block loops
// that move mp (their passes four or two to a test where they fit), and blocks whose
// copy loops reach farther than their moves (carried out only when their cell is not 0, and
// checked then), and blocks with outputs among their changes. Each program runs from every
// start near either end, over memory of a few kinds, through the plain engine, the operations
// and the machine code, which must all leave the same state and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/debugger.h"
#include "screen/console.h"
#include "machine_code_check.h"

namespace queltrix {
namespace {

std::string left(int n) { return std::string(static_cast<std::size_t>(n), '<'); }
std::string right(int n) { return std::string(static_cast<std::size_t>(n), '>'); }

struct Shape {
    std::string what;
    std::string program;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"scan right", "[>]@"},
        {"scan left", "[<]@"},
        {"scan by 2", "[>>]@"},
        {"scan back by 3", "[<<<]@"},
        {"scan by 9", "[" + right(9) + "]@"},
        {"scan back by 9", "[" + left(9) + "]@"},
        {"scan by 40", "[" + right(40) + "]@"},
        {"scan by a third of memory", "[" + right(10000) + "]@"},
        {"scan back by more than memory", "[" + left(memory_size) + "]@"},
        {"block loop whose copy loop reaches back", "[>>>>[-" + left(36) + "+" + right(36) + "]>>>>>]@"},
        {"block loop whose copy loop reaches ahead", "[<<<<[-" + right(36) + "+" + left(36) + "]<<<<<]@"},
        {"block loop in place whose copy loop reaches back",
         "[>>[-" + left(20) + "+" + right(20) + "]<<-]@"},
        {"copy loop on a cell changed before it",
         "[>>+[-" + left(20) + "+" + right(20) + "]>]@"},
        {"copy loop that moves past the cells it changes",
         "[>>[-" + left(20) + ">+" + right(19) + "]>>>]@"},
        {"two copy loops reaching both ways",
         "[>>[-" + left(15) + "+" + right(15) + "]>[-" + right(15) + "+" + left(15) + "]>>]@"},
        {"block whose copy loop reaches back", ">>>>[-" + left(36) + "+" + right(36) + "]>+@"},
        {"block whose copy loop comes after an output",
         ">>.>>[-" + left(36) + "+" + right(36) + "]>+@"},
        // Outputs among a block's changes: the block leaves memory at the moves before or after
        // them, and the plain walk writes the outputs before the one that leaves it.
        {"outputs after moves back", "+.<.-<<.+<.>>>>.@"},
        {"outputs after moves ahead", ".>+.>>-.>.<<<<.@"},
        {"outputs far back and ahead", "." + left(40) + "+." + right(80) + "-." + left(40) + ".@"},
        {"outputs around a copy loop reaching back",
         "+.>>[-" + left(36) + "+" + right(36) + "].<.@"},
        {"outputs in a loop moving ahead", "[.>+.-.>]@"},
        {"outputs in a loop moving back", "[<.-.<+.]@"},
    };
    return all;
}

enum class Kind { plain, operations, machine_code };

// Memory of one kind, the same for every engine. sparse: small values, mostly 0 (copy loops
// mostly left out, scans short); dense: 1 to 255 with a 0 now and then; full: no 0 at all, so
// that scans run to an end.
enum class Fill { sparse, dense, full };

void fill(std::array<std::uint8_t, memory_size>& memory, Fill kind, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& cell : memory) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t r = x >> 16;
        switch (kind) {
        case Fill::sparse:
            cell = static_cast<std::uint8_t>(r % 5 == 0 ? 1 + r / 5 % 3 : 0);
            break;
        case Fill::dense:
            cell = static_cast<std::uint8_t>(r % 23 == 0 ? 0 : 1 + r % 255);
            break;
        case Fill::full:
            cell = 1;
            break;
        }
    }
}

struct Outcome {
    std::string status;
    std::int32_t code_pos = 0;
    std::int32_t mp = 0;
    std::array<std::uint8_t, memory_size> memory{};
    Page output;
};

// The program loaded for the engine of `kind`, in Run or Loop pass; counted: machine code that
// counts its work for its looks, as tests make it.
void load_for(Debugger& d, const std::string& program, Kind kind, bool loop_pass, bool counted) {
    d.load_text(program);
    d.build_line_index();
    if (kind != Kind::plain) d.compiled = compile_program(d.source_text);
    d.run_state.native = kind == Kind::machine_code;
    d.run_state.native_counts_looks = counted;
    d.loop_pass_mode = loop_pass;
}

// The program carried out from its first command with mp at `mp`, as far as the meter lets it.
void carry_out_from(Debugger& d, Console& console, std::int32_t mp, Kind kind) {
    d.mp = mp;
    d.code_pos = 1;
    console.select_pages(output_page);
    d.run_state.meter.limit = std::uint64_t{1} << 26;
    d.execute();
    if (kind == Kind::machine_code) {
        EXPECT_TRUE(machine_code_made(d));
    }
    EXPECT_TRUE(margins_are_zero(d)) << "a cell beyond memory's ends was written";
}

Outcome run(const Shape& shape, Kind kind, bool loop_pass, std::int32_t mp, Fill f,
            bool counted = false) {
    Console console;
    Debugger d(console);
    load_for(d, shape.program, kind, loop_pass, counted);
    fill(d.memory, f, static_cast<std::uint32_t>(mp));
    carry_out_from(d, console, mp, kind);
    return {d.status_text, d.code_pos, d.mp, d.memory, console.page(output_page)};
}

void expect_same(const Outcome& fast, const Outcome& plain) {
    EXPECT_EQ(fast.status, plain.status);
    EXPECT_EQ(fast.code_pos, plain.code_pos);
    EXPECT_EQ(fast.mp, plain.mp);
    EXPECT_TRUE(fast.memory == plain.memory) << "memory differs";
    EXPECT_TRUE(fast.output.cells == plain.output.cells) << "output page differs";
    EXPECT_EQ(fast.output.row, plain.output.row);
    EXPECT_EQ(fast.output.col, plain.output.col);
}

std::vector<std::int32_t> starts_near_the_ends() {
    std::vector<std::int32_t> starts;
    for (std::int32_t i = 0; i < 46; ++i) {
        starts.push_back(i);
        starts.push_back(memory_size - 1 - i);
    }
    return starts;
}

TEST(EngineReach, ScansAndFarCopyLoopsNearTheEndsMatchThePlainEngine) {
    int compared = 0;
    for (const Shape& shape : shapes()) {
        for (Fill f : {Fill::sparse, Fill::dense, Fill::full}) {
            for (std::int32_t mp : starts_near_the_ends()) {
                SCOPED_TRACE(std::string(shape.what) + ", mp " + std::to_string(mp) + ", fill " +
                             std::to_string(static_cast<int>(f)));
                const Outcome plain = run(shape, Kind::plain, false, mp, f);
                if (plain.status == "lim") continue;
                for (Kind kind : {Kind::operations, Kind::machine_code})
                    expect_same(run(shape, kind, false, mp, f), plain);
                SCOPED_TRACE("loop pass");
                expect_same(run(shape, Kind::operations, true, mp, f),
                            run(shape, Kind::plain, true, mp, f));
                ++compared;
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    EXPECT_GT(compared, 3000);
}

// The stops that make the test above worth its time are reached: some runs of each shape end
// with "err" (mp wrapped, the plain engine's stop) and some end at the @.
TEST(EngineReach, EveryShapeBothStopsAtAnEndAndRunsToItsAt) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        bool wrapped = false;
        bool ended = false;
        for (Fill f : {Fill::sparse, Fill::dense, Fill::full}) {
            for (std::int32_t mp : starts_near_the_ends()) {
                const Outcome o = run(shape, Kind::machine_code, false, mp, f);
                wrapped = wrapped || o.status == "err";
                ended = ended || o.status == "end";
            }
        }
        EXPECT_TRUE(wrapped);
        EXPECT_TRUE(ended);
    }
}

// mp moved by n cells, right for n > 0.
std::string moves(int n) { return n > 0 ? right(n) : left(-n); }

// Loops of every stride both ways, whose passes the machine code checks against the end of
// memory they move towards only, after a first pass that checks both: in full memory they run
// until a pass would cross that end, which must stop at the very command that crosses.
std::vector<Shape> strided_shapes() {
    std::vector<Shape> all;
    for (int step = 1; step <= 12; ++step) {
        for (int s : {step, -step}) {
            const std::string by = " by " + std::to_string(s);
            // The cell a pass adds to is the one the pass before left 0.
            all.push_back({"copy loop against the moves" + by,
                           "[>[-" + moves(-s) + "+" + moves(s) + "]<" + moves(s) + "]@"});
            // Beyond the moves' reach ahead: carried out only when its cell is not 0.
            all.push_back({"copy loop reaching ahead" + by,
                           "[>[-" + moves(3 * s) + "+" + moves(-3 * s) + "]<" + moves(s) + "]@"});
            // A cell every pass sets, which the next pass finds at another offset.
            all.push_back({"a cell set by every pass" + by, "[->[-]++<" + moves(s) + "]@"});
            // Nine cells that two copy loops each touch: more than there are registers.
            std::string chain;
            for (int k = 0; k < 9; ++k) chain += "[->+<]>";
            all.push_back({"a chain of copy loops" + by, "[" + chain + moves(s - 9) + "]@"});
            all.push_back({"scan" + by, "[" + moves(s) + "]@"});
        }
    }
    return all;
}

struct Case {
    std::int32_t mp;
    Fill fill;
};

// Starts near the end the loop moves towards, from which one of its first passes crosses it;
// and near the other end, which the first pass checks, from which in full memory the loop runs
// the width of memory before it crosses.
std::vector<Case> cases_for(std::int32_t shift) {
    const std::int32_t step = shift < 0 ? -shift : shift;
    auto from_end = [&](bool ahead, std::int32_t i) {
        return (shift < 0) == ahead ? i : memory_size - 1 - i;
    };
    std::vector<Case> cases;
    for (std::int32_t i = 0; i < 2 * step + 4; ++i)
        for (Fill f : {Fill::full, Fill::dense}) cases.push_back({from_end(true, i), f});
    for (std::int32_t i = 0; i < step + 4; ++i) {
        cases.push_back({from_end(false, i), Fill::dense});
        if (i < 3) cases.push_back({from_end(false, i), Fill::full});
    }
    return cases;
}

TEST(EngineReach, StridedLoopsStopAtThePassThatCrossesAnEnd) {
    int compared = 0;
    int crossed = 0;
    int shape_index = 0;
    for (const Shape& shape : strided_shapes()) {
        // The shapes come five to a shift: 1, -1, 2, -2, ...
        const int step = shape_index / 10 + 1;
        const std::int32_t shift = shape_index / 5 % 2 == 0 ? step : -step;
        ++shape_index;
        for (const Case& c : cases_for(shift)) {
            SCOPED_TRACE(shape.what + ", mp " + std::to_string(c.mp) + ", fill " +
                         std::to_string(static_cast<int>(c.fill)));
            const Outcome plain = run(shape, Kind::plain, false, c.mp, c.fill);
            if (plain.status == "lim") continue;
            expect_same(run(shape, Kind::machine_code, false, c.mp, c.fill), plain);
            expect_same(run(shape, Kind::machine_code, false, c.mp, c.fill, true), plain);
            SCOPED_TRACE("loop pass");
            expect_same(run(shape, Kind::machine_code, true, c.mp, c.fill),
                        run(shape, Kind::plain, true, c.mp, c.fill));
            ++compared;
            crossed += plain.status == "err";
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("%d cases, %d of them crossing an end\n", compared, crossed);
    EXPECT_GT(compared, 5000);
    EXPECT_GT(crossed, 4000);
}

// Loops that move mp, whose machine code makes their passes in groups with one check of the
// end they move towards where the whole group fits, and one at a time nearer it: strides short
// and long both ways, bodies of one cell, of several, of more than a group of four takes, with
// a copy loop inside, and scans; from starts at every distance in passes from the end ahead
// (each pass of a group the one that would cross it), near the other end and in the middle,
// with the 0 that ends the loop after each pass of a group, or none; in Run with both kinds of
// looks, and in Loop pass.
struct MovingLoop {
    std::string what;
    std::string program;
    std::int32_t shift;
};

std::vector<MovingLoop> moving_loops() {
    std::vector<MovingLoop> all;
    for (int step : {1, 2, 3, 4, 5, 6, 7, 8, 9, 45, 200, 29999}) {
        for (int s : {step, -step}) {
            const std::string by = " by " + std::to_string(s);
            all.push_back({"one cell" + by, "[-" + moves(s) + "]@", s});
            all.push_back({"one cell set" + by, "[[-]+++" + moves(s) + "]@", s});
            all.push_back({"cells on both sides" + by, "[->++<<+>" + moves(s) + "]@", s});
            all.push_back({"a copy loop inside" + by,
                           "[" + moves(1) + "+" + moves(2) + "[" + moves(-4) + "+" + moves(4) +
                               "-]" + moves(s - 3) + "]@",
                           s});
            std::string many;
            for (int k = 0; k < 20; ++k)
                many += ">" + std::string(static_cast<std::size_t>(k % 3 + 1), '+');
            all.push_back({"twenty cells" + by, "[-" + many + moves(s - 20) + "]@", s});
            all.push_back({"scan" + by, "[" + moves(s) + "]@", s});
        }
    }
    // A scan wider than the margins that the narrower ones read past an end.
    for (int s : {5000, -5000})
        all.push_back({"scan by " + std::to_string(s), "[" + moves(s) + "]@", s});
    return all;
}

struct Grouped {
    Outcome outcome;
    int passes_per_check = -1;  // that of the operation whose is not 1, if any; -1 without code
    bool by_vectors = false;    // the code of a scan or block loop goes on 16 cells to a test
};

// From mp, in memory of 1s but for a 0 `zero_after` passes on (none when it is 0).
Grouped run_moving(const MovingLoop& loop, Kind kind, std::int32_t mp, int zero_after,
                   bool counted, bool loop_pass = false) {
    Console console;
    Debugger d(console);
    load_for(d, loop.program, kind, loop_pass, counted);
    d.memory.fill(1);
    const std::int64_t zero = mp + std::int64_t{zero_after} * loop.shift;
    if (zero_after > 0 && zero >= 0 && zero < memory_size)
        d.memory[static_cast<std::size_t>(zero)] = 0;
    carry_out_from(d, console, mp, kind);
    Grouped g{{d.status_text, d.code_pos, d.mp, d.memory, console.page(output_page)}};
    if (kind == Kind::machine_code) {
        if (const NativeCode* code = machine_code_of(d)) {
            g.passes_per_check = 1;
            for (std::size_t i = 0; i < d.compiled.ops.size(); ++i)
                if (const int passes = code->passes_per_check(i); passes != 1)
                    g.passes_per_check = passes;
            for (std::size_t i = 0; i < d.compiled.ops.size(); ++i)
                g.by_vectors = g.by_vectors || code->goes_by_vectors(i);
        }
    }
    return g;
}

// Starts from which the loop has 0 to `most` whole passes before the end it moves towards,
// each at the first and last cell of its stride; two near the other end, and one in the middle.
std::vector<std::int32_t> moving_starts(std::int32_t shift, std::int64_t most) {
    const std::int32_t step = shift < 0 ? -shift : shift;
    auto from_end = [&](bool ahead, std::int64_t i) {
        return static_cast<std::int32_t>((shift < 0) == ahead ? i : memory_size - 1 - i);
    };
    std::vector<std::int32_t> starts;
    for (std::int64_t passes = 0; passes <= most; ++passes)
        for (std::int64_t within : {std::int64_t{0}, std::int64_t{step} - 1})
            if (passes * step + within < memory_size)
                starts.push_back(from_end(true, passes * step + within));
    for (std::int32_t i : {0, 1}) starts.push_back(from_end(false, i));
    starts.push_back(memory_size / 2);
    return starts;
}

TEST(EngineReach, MovingLoopsInGroupsOfPassesMatchThePlainEngine) {
    int compared = 0;
    int crossed = 0;
    for (const MovingLoop& loop : moving_loops()) {
        const std::int32_t step = loop.shift < 0 ? -loop.shift : loop.shift;
        const bool long_body = loop.what.starts_with("twenty");
        const bool copies = loop.what.starts_with("a copy loop");
        const bool scan = loop.what.starts_with("scan");
        const bool one_cell = loop.what.starts_with("one cell by");
        // A block loop that adds to its own cell alone, of moves of one to seven cells, and a
        // scan of moves of two to seven: 16 cells to a test after 16 moves one at a time, which
        // the 0s from 17 passes on reach, as do the ends from the starts that far from them.
        const bool by_vectors = (scan && step > 1 && step < 8) || (one_cell && step < 8);
        // The passes go in groups wherever three strides and the reach fit within memory,
        // but for bodies with copy loops. A scan of moves within the margins checks the end
        // once, where it stops (0); wider moves go four to a group, then one at a time nearer
        // the end.
        const int group = one_cell && by_vectors ? 0
                          : scan ? (step == 1 || 4 * step > memory_last ? 1
                                    : step <= memory_margin             ? 0
                                                                        : 4)
                          : step > 200 || copies ? 1
                          : long_body            ? 2
                                                 : 4;
        const std::vector<int> zeros =
            by_vectors ? std::vector<int>{0, 1, 2, 3, 4, 5, 8, 12, 16, 17, 18, 20, 25, 30, 40, 50}
            : scan     ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}
                       : std::vector<int>{0, 1, 2, 3, 4, 5, 8};
        bool checked_group = false;
        for (std::int32_t mp : moving_starts(loop.shift, by_vectors ? 40 : scan ? 17 : 9)) {
            for (int zero_after : zeros) {
                SCOPED_TRACE(loop.what + ", mp " + std::to_string(mp) + ", a 0 after " +
                             std::to_string(zero_after) + " passes");
                const Grouped plain = run_moving(loop, Kind::plain, mp, zero_after, false);
                if (plain.outcome.status == "lim") continue;
                for (bool counted : {false, true}) {
                    const Grouped fast =
                        run_moving(loop, Kind::machine_code, mp, zero_after, counted);
                    expect_same(fast.outcome, plain.outcome);
                    if (has_code_generator && !checked_group) {
                        EXPECT_EQ(fast.passes_per_check, group) << "passes to a check";
                        EXPECT_EQ(fast.by_vectors, by_vectors) << "16 cells to a test";
                        checked_group = true;
                    }
                }
                if (zero_after == 0 || zero_after == 3) {
                    SCOPED_TRACE("loop pass");
                    expect_same(run_moving(loop, Kind::machine_code, mp, zero_after, false, true)
                                    .outcome,
                                run_moving(loop, Kind::plain, mp, zero_after, false, true).outcome);
                }
                ++compared;
                crossed += plain.outcome.status == "err";
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    std::printf("%d cases, %d of them crossing an end\n", compared, crossed);
    EXPECT_GT(compared, 10000);
    EXPECT_GT(crossed, 3000);
}

}  // namespace
}  // namespace queltrix
