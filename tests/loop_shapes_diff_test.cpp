// Every shape of loop that the machine code compiles, with moves that go beyond the cells it
// changes on either side, run from the first and last cells of memory against the plain engine.
// The loops come in each form the generator has code for (own-cell loops that move, strided and
// in-place block loops, copy loops within them, scans, conditionals, ladders), each with
// excursions left and right of the span between a pass's start and its net move; memory all 0
// or all set; in Run and in Loop pass, with looks counted and polled, and in segments made
// apart. Each way the generator can make an operation's code is counted over the operations
// that the runs reached, and must be reached often enough for the comparison to prove it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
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

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }
std::string moves(int n) { return n > 0 ? repeat('>', n) : repeat('<', -n); }
std::string change(int n) { return n > 0 ? repeat('+', n) : repeat('-', -n); }

// How a call is made: Run or Loop pass, by machine code or the operations, its looks counted
// or on the timer, its code in segments made apart.
struct Way {
    const char* what;
    bool loop_pass;
    bool native;
    bool counted;
    std::size_t segment = 0;
};
constexpr Way ways[] = {
    {"run", false, true, false},
    {"run, counted looks", false, true, true},
    {"run, in segments of 4", false, true, true, 4},
    {"run of the operations", false, false, false},
    {"loop pass", true, true, false},
    {"loop pass, counted looks", true, true, true},
    {"loop pass of the operations", true, false, false},
};

struct Start {
    std::string program;
    std::int32_t mp = 0;
    bool filled = false;  // every cell set, to fill; else all 0
    std::uint8_t fill = 0;
};

// No keys: the shapes read none, and a , would find the console hung up.
struct Machine {
    Console console;
    KeyFeeder feeder{{}};
    Debugger d{console};

    Machine(const Start& s, bool translated, const Way& way) {
        console.set_backend(&feeder);
        console.select_pages(output_page);
        d.load_text(s.program);
        d.build_line_index();
        if (translated) d.compiled = compile_program(d.source_text);
        d.run_state.native = way.native;
        d.run_state.native_counts_looks = way.counted;
        d.run_state.native_segment_ops = way.segment;
        d.run_state.native_notes_choices = true;
        if (s.filled) d.memory.fill(s.fill);
        d.mp = s.mp;
        d.loop_pass_mode = way.loop_pass;
    }
};

// Loop pass stops at every loop left; Run at the first stop. Calls until the plain engine
// ends, errs or runs out of its budget, each compared; whether one was.
bool compare_calls(const Start& s, const Way& way, Machine& fast,
                   std::uint64_t budget = 200000) {
    Machine plain(s, false, way);
    bool compared = false;
    for (int call = 0; call < 12; ++call) {
        plain.d.run_state.meter.limit = plain.d.run_state.meter.commands + budget;
        plain.d.execute();
        if (plain.d.status_text == "lim") break;
        fast.d.run_state.meter.limit = fast.d.run_state.meter.work + (std::uint64_t{1} << 26);
        fast.d.execute();
        expect_same(plain, fast);
        if (way.native) {
            EXPECT_TRUE(machine_code_made(fast.d));
        }
        compared = true;
        if (::testing::Test::HasFailure() || plain.d.status_text != "") break;
    }
    return compared;
}

// The table of loops that once went past an end of memory unseen in machine code: a pass that
// changes only its own cell, whose moves go beyond both its start and its net move.
TEST(LoopShapes, LoopsWhoseMovesReachBeyondTheirSpanStopAtAnEndOfMemory) {
    struct Row {
        std::string program;
        std::int32_t mp;
        const char* status;
        std::int32_t mp_after;
    };
    const Row rows[] = {
        {"+[-<<>]@", 1, "err", 29999},
        {"+[-<<>>>]@", 0, "err", 29999},
        {"+[->><<<]@", 29999, "err", 0},
        {"+[-" + moves(-52) + moves(54) + "]@", 20, "err", 29999},
        {"+[-<<>>>]+[]@", 0, "err", 29999},
        // The same past the other end, and strides that go by vectors.
        {"+[->>>><<]@", 29998, "err", 0},
        {"+[->>><<<<<]@", 1, "err", 29999},
        {"+[-" + moves(-9) + moves(12) + "]@", 4, "err", 29999},
    };
    for (const Row& r : rows) {
        for (const Way& way : ways) {
            SCOPED_TRACE(r.program + ", mp " + std::to_string(r.mp) + ", " + way.what);
            const Start s{r.program, r.mp};
            Machine fast(s, true, way);
            ASSERT_TRUE(compare_calls(s, way, fast));
            EXPECT_EQ(fast.d.status_text, r.status);
            EXPECT_EQ(fast.d.mp, r.mp_after);
        }
    }
}

// A look at the keyboard that the code takes within an operation with moves in front of it
// goes on after those moves: a nest long enough for hundreds of counted looks, which the plain
// engine ends at its @ with mp on cell 0. The operations, which the differential tests hold to
// the plain engine, give the memory.
TEST(LoopShapes, ALookGoesOnAfterTheMovesInFrontOfItsOperation) {
    const Start s{"-[>-[>-[->>[>]<<]<-]<-]@", 0};
    const Way of_the_operations{"run of the operations", false, false, false};
    Machine operations(s, true, of_the_operations);
    operations.d.execute();
    ASSERT_EQ(operations.d.status_text, "end");
    for (const Way& way : ways) {
        if (!way.native || !way.counted || way.loop_pass) continue;
        SCOPED_TRACE(way.what);
        Machine fast(s, true, way);
        fast.d.execute();
        EXPECT_TRUE(machine_code_made(fast.d));
        EXPECT_EQ(fast.d.status_text, "end");
        EXPECT_EQ(fast.d.code_pos, 24);
        EXPECT_EQ(fast.d.mp, 0);
        EXPECT_TRUE(fast.d.memory == operations.d.memory) << "memory differs";
        if (has_code_generator) {
            EXPECT_GT(fast.d.run_state.meter.looks, 100u) << "looks taken";
        }
    }
}

// Loops of every form the generator compiles, each pass with moves out and back beyond the
// cells it changes, on either side.
class ShapeMaker {
public:
    explicit ShapeMaker(std::uint32_t seed) : m_rng(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    // A loop of one form, with a count in front for memory that is all 0.
    std::string loop() {
        std::string body;
        const int form = pick(0, 10);
        switch (form) {
        case 0: body = own_cell(); break;
        case 1: body = own_cell_far(); break;
        case 2: body = strided(); break;
        case 3: body = in_place(); break;
        case 4: body = with_copy_loop(); break;
        case 5: body = conditional(); break;
        case 6: return count() + "[" + scan_moves() + "]";
        case 7: return ladder();
        case 8: body = held(); break;
        case 9: body = long_body(); break;
        default: body = strided_far(); break;
        }
        return count() + "[" + body + "]";
    }

private:
    std::string count() { return change(pick(1, 6)); }
    int odd_step() { return (2 * pick(0, 1) + 1) * (chance(70) ? -1 : 1); }
    int sign() { return chance(50) ? 1 : -1; }
    int stride() { return (chance(70) ? pick(1, 7) : pick(8, 45)) * sign(); }
    // Moves out by n and back, to the right for n > 0: cells passed over, none changed.
    static std::string excursion(int n) { return moves(n) + moves(-n); }
    int reach() { return chance(75) ? pick(1, 6) : pick(7, 60); }
    // A body with excursions put in before, amid or after its commands: one side or both.
    std::string with_excursions(const std::string& body) {
        std::string out = body;
        const int how = pick(0, 3);  // left, right, both, or one left of the other
        auto put = [&](int n) {
            const std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(out.size())));
            out.insert(at, excursion(n));
        };
        if (how != 1) put(-reach());
        if (how != 0) put(reach());
        return out;
    }
    // Counts its own cell and moves: the shape that adds to one cell a pass.
    std::string own_cell() { return with_excursions(change(odd_step()) + moves(stride())); }
    // The same with the moves out first and a net move of their own after them.
    std::string own_cell_far() {
        const int out = reach() * (chance(50) ? 1 : -1);
        const int net = stride();
        return change(odd_step()) + moves(out) + moves(net - out);
    }
    // Changes cells around it and moves.
    std::string strided() {
        std::string b = change(odd_step());
        for (int k = pick(1, 3); k > 0; --k) {
            const int at = pick(1, 4) * (chance(50) ? 1 : -1);
            b += moves(at) + change(pick(-3, 3) | 1) + moves(-at);
        }
        return with_excursions(b + moves(stride()));
    }
    std::string strided_far() {
        const int out = reach() * (chance(50) ? 1 : -1);
        const int net = stride();
        const int at = pick(1, 3) * (chance(50) ? 1 : -1);
        return change(odd_step()) + moves(at) + "+" + moves(out - at) + moves(net - out);
    }
    // Stays in place: changes cells, sets one now and then (known after every pass).
    std::string in_place() {
        std::string b = change(odd_step());
        const int at = pick(1, 4) * (chance(50) ? 1 : -1);
        const std::string set = chance(50) ? "[-]" : "";
        b += moves(at) + set + change(pick(1, 3)) + moves(-at);
        return with_excursions(b);
    }
    // A copy loop within: near, or reaching farther than the moves around it.
    std::string with_copy_loop() {
        const int at = pick(1, 3) * (chance(50) ? 1 : -1);
        const int to = (chance(60) ? pick(1, 4) : pick(20, 40)) * sign();
        const std::string copy = moves(at) + "[-" + moves(to) + "+" + moves(-to) + "]" + moves(-at);
        const int net = chance(50) ? 0 : stride();
        return with_excursions(change(odd_step()) + copy + moves(net));
    }
    // A pass leaves its cell 0.
    std::string conditional() {
        const int at = pick(1, 4) * (chance(50) ? 1 : -1);
        return with_excursions("[-]" + moves(at) + change(pick(1, 3)) + moves(-at));
    }
    // More terms than a group of four passes takes, or a stride too wide for groups.
    std::string long_body() {
        std::string b = change(odd_step());
        const int cells = pick(17, 22);
        for (int k = 0; k < cells; ++k) b += ">" + change(pick(1, 2));
        const int net = chance(50) ? pick(1, 5) * (chance(50) ? 1 : -1)
                                   : pick(3000, 12000) * (chance(50) ? 1 : -1);
        return with_excursions(b + moves(-cells) + moves(net));
    }
    // Cells that two terms touch, held in registers, and a net move now and then.
    std::string held() {
        const int at = pick(1, 3) * (chance(50) ? 1 : -1);
        std::string b = change(odd_step()) + moves(at) + "+" + moves(-at) + moves(at) + "++" +
                        moves(-at);
        return with_excursions(b + (chance(50) ? "" : moves(stride())));
    }
    // Moves alone: a scan, with moves out and back in it now and then.
    std::string scan_moves() {
        const int s = stride();
        return chance(60) ? moves(s) : with_excursions(moves(s));
    }
    // Rungs with moves beyond the cells they change, around an innermost loop.
    std::string ladder() {
        const int rungs = pick(2, 6);
        const int at = pick(1, 2) * (chance(50) ? 1 : -1);
        const std::string rung = with_excursions("-" + moves(at) + "+" + moves(-at));
        std::string out = change(pick(1, 8));
        for (int k = 0; k < rungs; ++k) out += "[" + rung;
        return out + (chance(50) ? "[-]" : "[->+<]") + repeat(']', rungs);
    }

    std::mt19937 m_rng;
};

// The operations whose code took each choice and that a run reached, counted over programs.
struct ChoiceCount {
    std::array<long, native_choice_count> taken{};
    long apart = 0;  // programs whose code was made apart in segments

    // Reached: the plain engine passed the operation's start, a loop's [ on a cell not 0.
    void add(const Debugger& d, const std::vector<bool>& entered) {
        const NativeCode* code = machine_code_of(d);
        if (!code) return;
        apart += code->made_apart();
        for (std::size_t i = 0; i < d.compiled.ops.size(); ++i) {
            const auto pos = static_cast<std::size_t>(d.compiled.ops[i].pos);
            if (pos >= entered.size() || !entered[pos]) continue;
            const std::uint16_t bits = code->choices(i);
            for (std::size_t c = 0; c < native_choice_count; ++c) taken[c] += (bits >> c) & 1;
        }
    }
    long of(NativeChoice c) const {
        std::size_t bit = 0;
        while ((1u << bit) != static_cast<unsigned>(c)) ++bit;
        return taken[bit];
    }
};

// The positions that the plain engine passes from the start, as far as its first stop: a [ only
// when it enters the loop.
std::vector<bool> entered_positions(const Start& s) {
    Console console;
    Debugger d(console);
    d.load_text(s.program);
    d.build_line_index();
    if (s.filled) d.memory.fill(s.fill);
    d.mp = s.mp;
    std::vector<bool> entered(d.source_text.size() + 2, false);
    d.step_mode = true;
    for (int step = 0; step < 200000; ++step) {
        const std::int32_t pos = d.code_pos;
        const bool nonzero = d.memory[static_cast<std::size_t>(d.mp)] != 0;
        if (pos < 1 || pos > static_cast<std::int32_t>(d.source_text.size())) break;
        const char c = d.source_text[static_cast<std::size_t>(pos - 1)];
        if (c == '@' || c == ',') break;
        if (c != '[' || nonzero) entered[static_cast<std::size_t>(pos)] = true;
        const std::int32_t mp = d.mp;
        d.execute();
        if ((c == '<' && mp == 0) || (c == '>' && mp == memory_size - 1)) break;
    }
    return entered;
}

// Floors per choice from one run of the test (the counts it prints), at about three quarters.
struct ChoiceFloor {
    NativeChoice choice;
    long floor;
};

TEST(LoopShapes, EveryChoiceOfTheMachineCodeMatchesThePlainEngineAtBothEnds) {
    ShapeMaker make(20270105u);
    ChoiceCount count;
    int compared = 0;
    int crossed = 0;
    const std::int32_t starts[] = {0, 1, 2, 3, memory_size - 4, memory_size - 3, memory_size - 2,
                                   memory_size - 1};
    for (int program = 0; program < 600 && !::testing::Test::HasFailure(); ++program) {
        // Two loops in a row: the second starts where the first left mp.
        std::string text = make.loop();
        if (make.chance(30)) text += make.loop();
        text += "@";
        for (std::int32_t mp : starts) {
            for (bool filled : {false, true}) {
                const int fill = make.chance(50) ? 1 : make.pick(1, 255);
                Start s{text, mp, filled, static_cast<std::uint8_t>(fill)};
                const std::vector<bool> entered = entered_positions(s);
                for (const Way& way : ways) {
                    SCOPED_TRACE("program \"" + s.program + "\", mp " + std::to_string(mp) +
                                 (filled ? ", memory set to " + std::to_string(fill)
                                         : std::string(", memory 0")) +
                                 ", " + way.what);
                    Machine fast(s, true, way);
                    if (!compare_calls(s, way, fast)) continue;
                    ++compared;
                    crossed += fast.d.status_text == "err";
                    if (way.native) count.add(fast.d, entered);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    std::printf("%d calls compared, %d of them ending at an end of memory; programs with code "
                "made apart %ld; operations reached, by the choice their code took:",
                compared, crossed, count.apart);
    for (std::size_t c = 0; c < native_choice_count; ++c)
        std::printf(" %s %ld", native_choice_name(static_cast<NativeChoice>(1u << c)),
                    count.taken[c]);
    std::printf("\n");
    EXPECT_GT(compared, 50000);
    EXPECT_GT(crossed, 10000);
    if (!has_code_generator) return;
    const ChoiceFloor floors[] = {
        {NativeChoice::held_cells, 2600},       {NativeChoice::peeled, 1250},
        {NativeChoice::first_pass_apart, 11200}, {NativeChoice::grouped, 14500},
        {NativeChoice::vectors, 5000},          {NativeChoice::careful, 2000},
        {NativeChoice::conditional, 1850},      {NativeChoice::reaches_behind, 14000},
        {NativeChoice::reaches_ahead, 5500},    {NativeChoice::reads_margins, 6000},
        {NativeChoice::scan_call, 300},
    };
    for (const ChoiceFloor& f : floors)
        EXPECT_GE(count.of(f.choice), f.floor)
            << native_choice_name(f.choice) << " taken less often";
    EXPECT_GT(count.apart, 2850) << "programs with code made apart";
}

}  // namespace
}  // namespace queltrix
