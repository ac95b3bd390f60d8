// The loops that the loop tree's passes compute, against the plain engine: random programs of
// nested loops with constant counts, inner copy and clear loops, conditionals, values known
// along the way, and reaches that cross either end of memory, run by both engines from the same
// random states, in run and loop-pass mode (machine code and operations). After every
// call the whole observable state must be the same. A reference walk of each start counts how
// often the computed loops were really entered, so that a generator that stopped making them
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/debugger.h"
#include "run/loop_passes.h"
#include "run/loop_tree.h"
#include "screen/console.h"
#include "machine_code_check.h"

namespace queltrix {
namespace {

constexpr int programs_per_mode = 10000;
constexpr std::uint64_t command_budget = 20000;
constexpr int calls_per_program = 2;

struct Start {
    std::string program;
    std::int32_t mp = 0;
    std::int32_t code_pos = 1;
    std::vector<std::pair<int, std::uint8_t>> cells;
};

// Programs made of the shapes the passes fold; each loop body leaves mp where it found it
// unless the shape is one meant to be "don't know".
class ShapeGenerator {
public:
    explicit ShapeGenerator(std::uint32_t seed) : m_rng(seed) {}

    Start start() {
        Start s;
        s.program = sequence(0, pick(1, 5));
        // Mostly near an end of memory, so that the reach of many loops crosses it.
        const int where = pick(0, 4);
        s.mp = where < 2   ? pick(0, 5)
               : where < 4 ? memory_size - 1 - pick(0, 5)
                           : pick(0, memory_size - 1);
        for (int off = -10; off <= 10; ++off) {
            const int cell = s.mp + off;
            if (cell < 0 || cell >= memory_size || chance(60)) continue;
            // Now and then a count about as long as a ladder, from either side of 0.
            const int value = chance(85) ? pick(0, 4)
                              : chance(60) ? pick(0, 255)
                              : chance(50) ? pick(5, 14)
                                           : pick(242, 255);
            s.cells.emplace_back(cell, static_cast<std::uint8_t>(value));
        }
        const auto length = static_cast<int>(s.program.size()) + 1;
        s.code_pos = chance(75) ? 1 : chance(50) ? pick(1, length) : within_a_loop(s.program);
        if (chance(40)) at_a_close_whose_facts_fail(s);
        return s;
    }
    bool chance(int percent) { return pick(0, 99) < percent; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

private:
    // At the ] of a loop closed after its first pass, on a cell not 0, where the checks of
    // what its first pass leaves known fail: one known cell or all of them hold another value,
    // and the rest what they are known to hold. A start there must not compute the passes left.
    void at_a_close_whose_facts_fail(Start& s) {
        const CompiledProgram p = compile_program(s.program);
        std::vector<const Op*> closes;
        for (const Op& op : p.ops)
            if (op.kind == OpKind::closed_close && op.checks() > 0) closes.push_back(&op);
        if (closes.empty()) return;
        const Op& close =
            *closes[static_cast<std::size_t>(pick(0, static_cast<int>(closes.size()) - 1))];
        s.code_pos = text_position(close.pos);
        // Mostly away from the ends of memory, where the passes left are computed.
        if (chance(70)) {
            const int by = pick(20, memory_size - 21) - s.mp;
            s.mp += by;
            for (auto& cell : s.cells) cell.first += by;
        }
        // Mostly short counts, so that the plain engine ends within its budget.
        s.cells.emplace_back(s.mp,
                             static_cast<std::uint8_t>(chance(80) ? pick(1, 3) : pick(1, 255)));
        const int wrong = chance(60) ? -1 : pick(0, close.checks() - 1);
        for (int i = 0; i < close.checks(); ++i) {
            const Term& fact = p.terms[static_cast<std::size_t>(close.first_term() + i)];
            const int cell = s.mp + fact.offset;
            if (cell < 0 || cell >= memory_size) continue;
            const std::uint8_t other =
                static_cast<std::uint8_t>(fact.value + (chance(70) ? pick(1, 3) : pick(1, 255)));
            s.cells.emplace_back(cell, wrong < 0 || wrong == i ? other : fact.value);
        }
    }
    // Where the byte at `pos` of the program lies in the text the debugger holds, which has a
    // line break before every 70th byte of a line (69 before the first).
    static std::int32_t text_position(std::int32_t pos) {
        const std::int32_t i = pos - 1;
        const std::int32_t first = max_line_length - 1;
        return pos + (i < first ? 0 : (i - first) / max_line_length + 1);
    }
    // Just after a [: the start of a rung or of an innermost loop, among others.
    int within_a_loop(const std::string& program) {
        std::vector<int> after;
        for (std::size_t i = 0; i < program.size(); ++i)
            if (program[i] == '[') after.push_back(static_cast<int>(i) + 2);
        if (after.empty()) return 1;
        return after[static_cast<std::size_t>(pick(0, static_cast<int>(after.size()) - 1))];
    }
    std::string sequence(int depth, int items) {
        std::string out;
        for (int i = 0; i < items; ++i) out += item(depth);
        return out;
    }
    std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }
    // A shape that moves mp by j and back around what it holds.
    std::string shifted(int depth) {
        const int j = pick(1, 7);
        const bool right = chance(50);
        return repeat(right ? '>' : '<', j) + sequence(depth, pick(1, 2)) +
               repeat(right ? '<' : '>', j);
    }
    // A loop that copies its count out to cells of its own and back, so that what it leaves
    // there depends on the count: known only as the count's value plus a constant. The copy out
    // may land on a cell that was not cleared, and more may follow at the count's cell.
    std::string through_copies(int depth) {
        const int j = pick(1, 3);
        const std::string out(static_cast<std::size_t>(j), '>');
        const std::string back(static_cast<std::size_t>(j), '<');
        std::string s = "[" + repeat('-', chance(80) ? 1 : 3);
        // Clear the cell at j and the one past it, or only one of them.
        const int clears = pick(0, 3);
        if (clears & 1) s += out + "[-]" + back;
        if (clears & 2) s += out + ">[-]<" + back;
        // Count to both, then the one past back to the count.
        s += "[-" + out + "+>+<" + back + "]" + out + ">[-<" + back + "+" + out + ">]<" + back;
        if (chance(50)) s += out + repeat('+', pick(1, 3)) + back;
        if (chance(40) && depth < 3) s += out + through_copies(depth + 1) + back;
        return s + "]";
    }
    // A ladder: loops nested 2 to 12 deep after a count, each with the same rung before the next (its cell
    // counted by one step or three, other cells near it or up to 9 away changed), around an
    // innermost loop of one kind or another; now and then one rung unlike the others.
    std::string ladder(int depth) {
        const int rungs = pick(2, 12);
        const int step = chance(70) ? -1 : chance(50) ? 1 : chance(50) ? -3 : 3;
        auto rung = [&] {
            std::string r;
            const std::string count = repeat(step < 0 ? '-' : '+', std::abs(step));
            const bool count_first = chance(70);
            if (count_first) r += count;
            for (int c = pick(0, 2); c > 0; --c) {
                const int to = chance(70) ? pick(1, 2) : pick(3, 9);
                const bool right = chance(60);
                r += repeat(right ? '>' : '<', to) + repeat(chance(60) ? '+' : '-', pick(1, 3)) +
                     repeat(right ? '<' : '>', to);
            }
            if (!count_first) r += count;
            return r;
        };
        const std::string same = rung();
        static const char* const innermost[] = {
            "[-]", "[->+<]", "[>]", "[.-]", "[-<+>>+<]", "[++++[+>-<]>>-<<]", "[[-]>+<]",
        };
        std::string inner =
            chance(75) ? innermost[pick(0, static_cast<int>(std::size(innermost)) - 1)]
                       : "[" + sequence(depth + 1, pick(1, 2)) + "[-]]";
        const int odd_one = chance(15) ? pick(0, rungs - 1) : -1;
        // Mostly a count in front, about as many steps as there are rungs, either way.
        std::string out = chance(70) ? repeat(chance(60) ? '+' : '-', pick(1, 14)) : "";
        for (int i = 0; i < rungs; ++i) out += "[" + (i == odd_one ? rung() : same);
        return out + inner + repeat(']', rungs);
    }
    static std::string mirrored(std::string text, bool mirror) {
        if (mirror)
            for (char& c : text) c = c == '<' ? '>' : c == '>' ? '<' : c;
        return text;
    }
    std::string moves(int by) { return repeat(by > 0 ? '>' : '<', std::abs(by)); }
    // A loop that counts its cell down and sets a count of its own, 0 and 1 among others, for a
    // loop within it of one form or another: that count is known in context, so an inner loop
    // closed after its first pass may be passed over, or reach 0 on its first pass.
    std::string counted_nest(int depth) {
        const int j = pick(1, 3);
        const int count = chance(60) ? pick(0, 1) : pick(2, 4);
        const std::string down = repeat('-', chance(80) ? 1 : 3);
        const bool down_first = chance(60);
        // Now and then a cell right of the count set as well: one the inner loop may move.
        const int x = pick(1, 3);
        const std::string set =
            chance(60) ? moves(x) + "[-]" + repeat('+', pick(1, 3)) + moves(-x) : "";
        return "[" + (down_first ? down : "") + moves(j) + "[-]" + repeat('+', count) + set +
               inner_loop(depth + 1) + moves(-j) + (down_first ? "" : down) + "]";
    }
    // A loop on mp's cell of one form or another (closed after its first pass, closed, a
    // conditional, plain, a nest of its own), which changes cells to the right of it.
    std::string inner_loop(int depth) {
        static const char* const closed[] = {
            "[->+<]", "[->>[-]<<]", "[->+++>[-]<<]", "[-]", "[--->+<]", "[->[-]++>+<<]",
        };
        static const char* const others[] = {
            "[[-]>+<]", "[>[-]<[-]]", "[-[-]>+<]",          // conditionals
            "[>]<", "[-.]", "[->+>[>]<<]",                  // plain
        };
        const int what = pick(0, 9);
        if (what < 4) return closed_after_first(depth);
        if (what < 6) return closed[pick(0, static_cast<int>(std::size(closed)) - 1)];
        if (what < 8) return others[pick(0, static_cast<int>(std::size(others)) - 1)];
        if (what < 9 && depth < 5) return counted_nest(depth);
        return "[" + sequence(depth + 1, pick(1, 2)) + "-]";
    }
    // A loop closed after its first pass, as [->>[-]<[->+<]<]: each pass clears a cell p and
    // moves a cell q into it, so that q is 0 after the first pass and p is set from then on.
    std::string closed_after_first(int depth) {
        const int p = pick(1, 3);
        const int q = (p + pick(0, 1)) % 3 + 1;  // one of the other two
        std::string s = "[" + repeat('-', chance(80) ? 1 : 3) + moves(p) + "[-]" + moves(q - p) +
                        "[-" + moves(p - q) + repeat('+', chance(70) ? 1 : 2) + moves(q - p) + "]";
        if (chance(40)) s += moves(p - q) + repeat('+', pick(1, 3)) + moves(q - p);
        if (chance(30) && depth < 5)
            s += moves(4 - q) + "[-]" + repeat('+', pick(0, 2)) + inner_loop(depth + 1) +
                 moves(q - 4);
        return s + moves(-q) + "]";
    }
    std::string item(int depth) {
        static const char* const idioms[] = {
            "[-]", "[+]", "[->+<]", "[-<<+++>>]", "[--->+<]", "[->+>-<<]", "[-]+++",
            "[->>[-]<<]", "[-<+>>+<]", "[->+++++<]>[-]<",
        };
        static const char* const dont_know[] = {
            "[>]", "[<]", ">", "<", "[-<]", "[>+<]", "[--]", ".", "[.-]", "[-.>+<]",
        };
        const bool deep = depth < 4;
        const int what = pick(0, 131);
        if (what >= 116) {
            if (!deep) return "[-]";
            // Either way round: the cells they change to the right or to the left.
            return mirrored(chance(70) ? counted_nest(depth) : closed_after_first(depth),
                            chance(50));
        }
        if (what >= 110) return deep ? through_copies(depth) : "[-]";
        if (what >= 100) return deep ? ladder(depth) : "[-]";
        if (what < 12) return repeat(chance(70) ? '+' : '-', pick(1, 4));
        if (what < 22) return idioms[pick(0, static_cast<int>(std::size(idioms)) - 1)];
        if (what < 34) return shifted(depth);
        if (what < 40) {
            // A count, then a loop that reaches far to one side: near an end of memory its
            // passes would cross it.
            const int j = pick(2, 9);
            const bool right = chance(50);
            return repeat('+', pick(1, 3)) + "[" + repeat(right ? '>' : '<', j) +
                   idioms[pick(0, static_cast<int>(std::size(idioms)) - 1)] +
                   repeat(right ? '<' : '>', j) + "-]";
        }
        if (what < 60 && deep) {
            // A loop that counts down its cell by one or three, around a body that sets a count
            // in a cell of its own and loops on it.
            const int j = pick(1, 3);
            return "[" + repeat('>', j) + repeat('+', pick(0, 4)) + "[" +
                   sequence(depth + 1, pick(1, 3)) + repeat('-', chance(80) ? 1 : 3) + "]" +
                   repeat('<', j) + repeat('-', chance(80) ? 1 : 3) + "]";
        }
        if (what < 72 && deep) {
            // A loop that a pass always leaves at 0.
            return repeat('+', pick(1, 2)) + (chance(50)
                                                  ? "[" + sequence(depth + 1, pick(1, 2)) + "[-]]"
                                                  : "[[-]" + shifted(depth + 1) + "]");
        }
        if (what < 78 && deep) return "[" + sequence(depth + 1, pick(1, 3)) + "-]";
        if (what < 84 && deep) return through_copies(depth);
        if (what < 92) return dont_know[pick(0, static_cast<int>(std::size(dont_know)) - 1)];
        if (what < 95) return "@";
        if (what < 97) return "[";
        if (what < 99) return "]";
        return "+";
    }

    std::mt19937 m_rng;
};

struct Machine {
    Console console;
    Debugger d{console};

    Machine(const Start& s, bool translated, bool native, bool loop_pass) {
        console.select_pages(output_page);
        d.load_text(s.program);
        d.build_line_index();
        if (translated) d.compiled = compile_program(d.source_text);
        d.run_state.native = native;
        for (auto [cell, value] : s.cells) d.memory[static_cast<std::size_t>(cell)] = value;
        d.mp = s.mp;
        d.code_pos = s.code_pos;
        d.loop_pass_mode = loop_pass;
    }
};

// Everything a call leaves that someone can see, as one value.
auto seen(const Machine& m) {
    const Page& page = m.console.page(output_page);
    return std::tuple(m.d.status_text, m.d.code_pos, m.d.mp, m.d.memory, page.cells, page.row,
                      page.col);
}

void expect_same(const Machine& plain, const Machine& fast) {
    EXPECT_TRUE(seen(fast) == seen(plain))
        << "status \"" << fast.d.status_text << "\" at " << fast.d.code_pos << ", mp "
        << fast.d.mp << "; the plain engine: \"" << plain.d.status_text << "\" at "
        << plain.d.code_pos << ", mp " << plain.d.mp;
    EXPECT_TRUE(margins_are_zero(fast.d)) << "a cell beyond memory's ends was written";
}

// How often each computed form was reached on the generated starts.
struct Reached {
    std::array<int, 4> entered{};  // per LoopFormKind: a [ found its cell not 0
    int rest = 0;            // a ] of a loop closed after its first pass, with the cell not 0
    int crossing = 0;        // a computed loop entered where a pass would reach past an end
    int skipped = 0;         // programs whose translation passes over a loop on a known 0
    int through_copies = 0;  // a computed loop entered that copies its count out and back
    // Ladders entered: all of them, those that went on to their innermost loop, and those whose
    // rungs would reach past an end of memory.
    int ladders = 0;
    int ladder_inner = 0;
    int ladder_crossing = 0;
    int ladder_starts = 0;  // starts within a ladder, past its [
    // Loops closed after their first pass within a computed loop: passed over on a 0, and
    // entered and left 0 by their first pass.
    int inner_passed_over = 0;
    int inner_first_pass_ends = 0;
    // Starts at the ] of a loop closed after its first pass, on a cell not 0, where what its
    // first pass leaves known does not hold.
    int failing_checks = 0;
};

// Whether the loop from open to close holds, in its own body rather than in a loop within it,
// a copy back to its count, as through_copies makes.
bool copies_back(const std::string& text, std::int32_t open, std::int32_t close) {
    int depth = 0;
    for (std::int32_t p = open; p < close; ++p) {
        const char c = text[static_cast<std::size_t>(p - 1)];
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (c != '[' || depth != 2) continue;
        const std::string_view rest(text.data() + p - 1, static_cast<std::size_t>(close - p));
        for (const char* back : {"[-<<+>>]", "[-<<<+>>>]", "[-<<<<+>>>>]"})
            if (rest.starts_with(back)) return true;
    }
    return false;
}

// Carries the start out command by command, as the plain engine would until its first stop,
// and counts what the computed forms met, on the text as the debugger holds it (long lines
// broken) and the operations made of it.
void tally(const Start& s, const Debugger& d, Reached& r) {
    const std::string& text = d.source_text;
    const auto& ops = d.compiled.ops;
    const LoopTree tree = build_loop_tree(text);
    const std::vector<LoopForm> forms = find_loop_forms(tree, text);
    const auto n = static_cast<std::int32_t>(text.size());
    std::vector<std::int32_t> partner(static_cast<std::size_t>(n) + 2, 0);
    std::vector<const LoopForm*> form_at(static_cast<std::size_t>(n) + 2, nullptr);
    std::vector<std::int32_t> open;
    for (std::int32_t p = 1; p <= n; ++p) {
        if (text[p - 1] == '[') open.push_back(p);
        if (text[p - 1] == ']' && !open.empty()) {
            partner[open.back()] = p;
            partner[p] = open.back();
            open.pop_back();
        }
    }
    for (const LoopForm& f : forms) form_at[f.open] = form_at[f.close] = &f;
    // The loops closed after their first pass that lie within another computed loop, and their
    // passes since they were entered.
    std::vector<bool> nested(static_cast<std::size_t>(n) + 2, false);
    std::vector<int> passes(static_cast<std::size_t>(n) + 2, 0);
    for (const LoopForm& f : forms)
        for (const LoopForm& g : forms)
            if (f.kind == LoopFormKind::closed_after_first && g.open < f.open && f.close < g.close)
                nested[f.open] = nested[f.close] = true;
    // The ladders that the translation made, by the [ of their outermost and innermost loops.
    std::vector<const Op*> ladder_at(static_cast<std::size_t>(n) + 2, nullptr);
    std::vector<const Op*> inner_of(static_cast<std::size_t>(n) + 2, nullptr);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind != OpKind::ladder) continue;
        ladder_at[ops[i].pos] = &ops[i];
        if (ops[i].pos < s.code_pos && s.code_pos <= ops[i].close_pos()) ++r.ladder_starts;
        inner_of[ops[i + static_cast<std::size_t>(ops[i].inner_ahead())].pos] = &ops[i];
    }
    const Op* climbed = nullptr;  // the ladder last entered from its outermost [
    std::vector<std::uint8_t> mem(memory_size, 0);
    for (auto [cell, value] : s.cells) mem[static_cast<std::size_t>(cell)] = value;
    std::int32_t mp = s.mp;
    if (const LoopForm* f = form_at[s.code_pos];
        f && f->close == s.code_pos && f->kind == LoopFormKind::closed_after_first &&
        mem[mp] != 0) {
        r.failing_checks += std::any_of(f->facts.begin(), f->facts.end(), [&](const CellChange& c) {
            const int cell = mp + c.offset;
            return cell >= 0 && cell < memory_size &&
                   mem[static_cast<std::size_t>(cell)] != c.value;
        });
    }
    for (std::int32_t pc = s.code_pos, steps = 0; pc >= 1 && pc <= n && steps < 20000; ++steps) {
        const char c = text[pc - 1];
        if (c == '@' || c == '.' || c == ',') break;
        if (c == '+') ++mem[mp];
        if (c == '-') --mem[mp];
        if (c == '>' && ++mp >= memory_size) break;
        if (c == '<' && --mp < 0) break;
        if (c == '[' || c == ']') {
            if (!partner[pc]) break;
            const LoopForm* f = form_at[pc];
            if (c == '[' && f && mem[mp] != 0) {
                ++r.entered[static_cast<std::size_t>(f->kind)];
                if (mp + f->lo < 0 || mp + f->hi >= memory_size) ++r.crossing;
                if (copies_back(text, f->open, f->close)) ++r.through_copies;
            }
            if (c == ']' && f && f->kind == LoopFormKind::closed_after_first && mem[mp] != 0)
                ++r.rest;
            if (nested[pc] && c == '[') {
                passes[pc] = 0;
                r.inner_passed_over += mem[mp] == 0;
            }
            if (nested[pc] && c == ']' && ++passes[partner[pc]] == 1 && mem[mp] == 0)
                ++r.inner_first_pass_ends;
            if (c == '[' && mem[mp] != 0) {
                if (const Op* l = ladder_at[pc]) {
                    ++r.ladders;
                    if (static_cast<std::uint32_t>(mp + l->offset) >
                        static_cast<std::uint32_t>(l->limit))
                        ++r.ladder_crossing;
                    climbed = l;
                }
                if (inner_of[pc] && inner_of[pc] == climbed) {
                    ++r.ladder_inner;
                    climbed = nullptr;
                }
            }
            if (c == '[' && mem[mp] == 0) {
                pc = partner[pc];
            } else if (c == ']') {
                pc = partner[pc];
                continue;
            }
        }
        ++pc;
    }
}

enum class Mode { run_native, run_operations, loop_pass_native, loop_pass };

// The operations of each kind that machine code carried out over the programs of a mode, at
// least: a kind left to the plain walk, or machine code gone for many programs, shows here.
// Loop pass leaves the blocks that hold loops, and the ]s whose passes are computed, to the
// plain walk.
const std::initializer_list<std::pair<OpKind, long>> run_floors = {
    {OpKind::block, 54900},        {OpKind::copy_block, 11600},   {OpKind::output_terms, 1450},
    {OpKind::copy_terms, 32},      {OpKind::block_loop, 2270},    {OpKind::copy_block_loop, 3370},
    {OpKind::scan, 1090},          {OpKind::loop_open, 41800},    {OpKind::loop_close, 24000},
    {OpKind::closed_close, 3940},  {OpKind::if_close, 17600},     {OpKind::skipped_loop, 7000},
    {OpKind::ladder, 3760},        {OpKind::open_unmatched, 1030},
};
const std::initializer_list<std::pair<OpKind, long>> loop_pass_floors = {
    {OpKind::block, 53800},        {OpKind::output_terms, 1420},  {OpKind::copy_terms, 32},
    {OpKind::block_loop, 976},     {OpKind::scan, 1130},          {OpKind::loop_open, 46100},
    {OpKind::loop_close, 27400},   {OpKind::if_close, 18300},     {OpKind::skipped_loop, 7500},
    {OpKind::ladder, 3930},        {OpKind::open_unmatched, 1090},
};

void compare_mode(Mode mode, std::uint32_t seed) {
    ShapeGenerator gen(seed);
    Reached reached;
    int compared = 0;
    int tried = 0;
    const bool loop_pass = mode == Mode::loop_pass || mode == Mode::loop_pass_native;
    const bool native = mode == Mode::run_native || mode == Mode::loop_pass_native;
    CompiledKinds kinds;
    while (compared < programs_per_mode && !::testing::Test::HasFailure()) {
        const Start s = gen.start();
        ++tried;
        ASSERT_LT(tried, 4 * programs_per_mode) << "too few programs end within the budget";
        SCOPED_TRACE("program \"" + s.program + "\", mp " + std::to_string(s.mp) +
                     ", code_pos " + std::to_string(s.code_pos));
        Machine plain(s, false, false, loop_pass);
        Machine fast(s, true, native, loop_pass);
        bool any = false;
        for (int call = 0; call < calls_per_program; ++call) {
            plain.d.run_state.meter.limit = plain.d.run_state.meter.commands + command_budget;
            plain.d.execute();
            if (plain.d.status_text == "lim") break;
            fast.d.run_state.meter.limit = fast.d.run_state.meter.work + (std::uint64_t{1} << 24);
            fast.d.execute();
            expect_same(plain, fast);
            any = true;
            if (::testing::Test::HasFailure()) {
                const LoopTree tree = build_loop_tree(s.program);
                ADD_FAILURE() << "tree:\n"
                              << print_loop_tree(tree, s.program) << "forms:\n"
                              << print_loop_forms(tree, s.program);
                break;
            }
        }
        if (!any) continue;
        if (native) {
            ASSERT_TRUE(machine_code_made(fast.d));
            kinds.add(fast.d);
        }
        ++compared;
        const auto& ops = fast.d.compiled.ops;
        reached.skipped += std::any_of(ops.begin(), ops.end(), [](const Op& op) {
            return op.kind == OpKind::skipped_loop;
        });
        tally(s, fast.d, reached);
    }
    EXPECT_EQ(compared, programs_per_mode);
    std::printf(
        "%s: %d programs compared of %d; loops entered: closed %d, conditional %d, closed after "
        "first %d (the rest on what the first pass left known: %d), reaching past an end %d, "
        "carrying their count through copies %d; programs with loops passed over on a known 0: "
        "%d; ladders entered %d (their innermost loop %d, reaching past an end %d), starts "
        "within one %d; loops closed after their first pass within a computed one: passed over "
        "%d, left by their first pass %d; starts at their ] where what is known fails: %d\n",
        mode == Mode::loop_pass          ? "loop pass (operations)"
        : mode == Mode::loop_pass_native ? "loop pass"
        : mode == Mode::run_native       ? "run"
                                         : "run (operations)",
        compared, tried, reached.entered[1], reached.entered[2], reached.entered[3], reached.rest,
        reached.crossing, reached.through_copies, reached.skipped, reached.ladders,
        reached.ladder_inner, reached.ladder_crossing, reached.ladder_starts,
        reached.inner_passed_over, reached.inner_first_pass_ends, reached.failing_checks);
    // Each transformation must be reached by many of the programs, or the comparison proves
    // nothing about it.
    EXPECT_GT(reached.entered[static_cast<std::size_t>(LoopFormKind::closed)], 1000);
    EXPECT_GT(reached.entered[static_cast<std::size_t>(LoopFormKind::conditional)], 1000);
    EXPECT_GT(reached.entered[static_cast<std::size_t>(LoopFormKind::closed_after_first)], 1000);
    EXPECT_GT(reached.rest, 1000);
    EXPECT_GT(reached.crossing, 100);
    EXPECT_GT(reached.skipped, 100);
    EXPECT_GT(reached.through_copies, 700);
    EXPECT_GT(reached.ladders, 1000);
    EXPECT_GT(reached.ladder_inner, 300);
    EXPECT_GT(reached.ladder_crossing, 100);
    EXPECT_GT(reached.ladder_starts, 100);
    EXPECT_GT(reached.inner_passed_over, 1000);
    EXPECT_GT(reached.inner_first_pass_ends, 1000);
    EXPECT_GT(reached.failing_checks, 500);
    if (native) {
        kinds.print(loop_pass ? "loop pass" : "run");
        kinds.expect_at_least(programs_per_mode, loop_pass ? loop_pass_floors : run_floors);
    }
}

TEST(LoopFormDiff, RunMatchesThePlainEngine) { compare_mode(Mode::run_native, 20261201u); }

TEST(LoopFormDiff, RunOfTheOperationsMatchesThePlainEngine) {
    compare_mode(Mode::run_operations, 20261202u);
}

TEST(LoopFormDiff, LoopPassMatchesThePlainEngine) {
    compare_mode(Mode::loop_pass_native, 20261204u);
}

TEST(LoopFormDiff, LoopPassOfTheOperationsMatchesThePlainEngine) {
    compare_mode(Mode::loop_pass, 20261203u);
}

const char* mode_name(Mode mode) {
    return mode == Mode::loop_pass          ? "loop pass (operations)"
           : mode == Mode::loop_pass_native ? "loop pass"
           : mode == Mode::run_native       ? "run"
                                            : "run (operations)";
}

// Starts that once showed a fault of the passes or of the engines, in every mode, against the
// plain engine and against what it is known to leave.
TEST(LoopFormDiff, FixedStartsMatchThePlainEngine) {
    struct Row {
        const char* what;
        Start start;
        std::pair<int, std::uint8_t> leaves;  // a cell and what the plain engine leaves in it
    };
    const Row rows[] = {
        // The inner loop, closed after its first pass, is entered on a count of 1 that the
        // outer loop sets: its first pass leaves it 0, so the passes after it set nothing.
        {"an inner count that reaches 0 on the first pass",
         {"[->[-]+[->>[-]<[->+<]<]<]@", 0, 1, {{0, 1}, {2, 5}}}, {3, 5}},
        // A start at the ] of a loop closed after its first pass, where the cell its first
        // pass leaves 0 holds 3: the passes left go as they stand, and move it on.
        {"a start where the first pass's known cell does not hold",
         {"[>++[>+<-]<-]@", 0, 13, {{0, 2}, {1, 3}}}, {2, 7}},
    };
    for (const Row& r : rows) {
        for (Mode mode : {Mode::run_native, Mode::run_operations, Mode::loop_pass_native,
                          Mode::loop_pass}) {
            SCOPED_TRACE(std::string(r.what) + ", mode " + mode_name(mode));
            const bool loop_pass = mode == Mode::loop_pass || mode == Mode::loop_pass_native;
            const bool native = mode == Mode::run_native || mode == Mode::loop_pass_native;
            Machine plain(r.start, false, false, loop_pass);
            Machine fast(r.start, true, native, loop_pass);
            // Loop pass stops after each loop left.
            for (int call = 0; call < 20 && plain.d.status_text != "end"; ++call) {
                plain.d.execute();
                fast.d.execute();
                expect_same(plain, fast);
            }
            EXPECT_EQ(plain.d.status_text, "end");
            EXPECT_EQ(plain.d.memory[static_cast<std::size_t>(r.leaves.first)], r.leaves.second);
        }
    }
}

// Loops side by side on one cell, where the first leaves it 0, share one skipped_loop; the [s of
// loops nested right inside one another share one loop_open, and a ] right after a loop's end
// makes no operation when its [ is one of those. Starts at every command, in every mode, on
// cells of 0, 1 and 2, the nests and runs longer than one operation takes.
TEST(LoopFormDiff, LoopsThatShareAnOperationMatchThePlainEngine) {
    auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string programs[] = {
        "+[-.][-.]x[->]\n[>+.<-] [[-]>.]<[-.]>@",
        "+[-.]" + repeated("[->+<.]", 40) + "@",
        "+++[[[->+<.]>-]<-]>@",
        "+[[[[-.]]]]>[[-.][-.]][-.]@",
        "++" + repeated("[", 40) + "-." + repeated("]", 40) + "@",
        "++" + repeated("[", 36) + "-." + repeated("]>", 36) + "@",
        ">[>[[-.]<]]<[[.-]]@",
    };
    int compared = 0;
    for (const std::string& program : programs) {
        for (Mode mode : {Mode::run_native, Mode::run_operations, Mode::loop_pass_native,
                          Mode::loop_pass}) {
            const bool loop_pass = mode == Mode::loop_pass || mode == Mode::loop_pass_native;
            const bool native = mode == Mode::run_native || mode == Mode::loop_pass_native;
            for (std::int32_t pos = 1; pos <= static_cast<std::int32_t>(program.size()); ++pos) {
                if (!is_command_char(static_cast<unsigned char>(program[pos - 1U]))) continue;
                for (std::uint8_t value : {0, 1, 2}) {
                    SCOPED_TRACE(program + ", mode " + mode_name(mode) + ", code_pos " +
                                 std::to_string(pos) + ", cell " + std::to_string(value));
                    const Start s{program, 2, pos, {{1, 1}, {2, value}, {3, 2}}};
                    Machine plain(s, false, false, loop_pass);
                    Machine fast(s, true, native, loop_pass);
                    for (int call = 0; call < 8; ++call) {
                        plain.d.run_state.meter.limit =
                            plain.d.run_state.meter.commands + command_budget;
                        plain.d.execute();
                        if (plain.d.status_text == "lim") break;
                        fast.d.run_state.meter.limit =
                            fast.d.run_state.meter.work + (std::uint64_t{1} << 24);
                        fast.d.execute();
                        expect_same(plain, fast);
                        ++compared;
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    EXPECT_GT(compared, 5000);
}

// Ctrl-C during a run in which loops are computed stops on a command with the very state that
// the plain engine has there at some moment of its own run: a computed loop is one step between
// two looks at the keyboard, never a stop in the middle of its passes.
TEST(LoopFormDiff, CtrlCStopsInAStateThePlainEnginePasses) {
    struct Row {
        const char* program;
        std::int32_t stop;  // the ] where the counted looks of both kinds of Run stop
    };
    const Row rows[] = {
        {"+[>+++[>++[>+<-]<-]<]@", 21},                // closed after its first pass: the outer ]
        {"+[>+++[>++[>+<-]>+>+>+<<<<-]<]@", 28},       // the same, stopped at its own ]
        {"+[>+++[>++[>+<-]>+>+>+>+>+<<<<<<-]<]@", 34},
        {"+[>++++[>+++[-]>+<<-]>[-]<<]@", 28},         // closed, with an inner clear
        {"+[>+[[-]>+>+>+>+<<<<]>[-]<<]@", 21},         // a conditional, stopped at its ]
        {"+[>++[>++++[>+<-]<-]>>[-]<<<]@", 29},        // a nest; its first pass sets a count
        {"++++[->+<[->+<[>+<]]]@", 19},                // a ladder's innermost loop never ends
    };
    for (const Row& r : rows) {
        for (bool native : {false, true}) {
            SCOPED_TRACE(std::string(r.program) + (native ? ", machine code" : ", operations"));
            Start s;
            s.program = r.program;
            Machine fast(s, true, native, false);
            fast.d.run_state.native_counts_looks = true;
            fast.console.push_key("\x03");
            fast.d.execute();
            ASSERT_EQ(fast.d.status_text, "brk");
            if (native) {
                EXPECT_TRUE(machine_code_made(fast.d));
            }
            EXPECT_EQ(fast.d.code_pos, r.stop);
            Machine plain(s, false, false, false);
            plain.d.step_mode = true;
            bool passed = false;
            for (int step = 0; step < 5000000 && !passed; ++step) {
                plain.d.execute();  // a step: "err" there only says a cell wrapped
                ASSERT_NE(plain.d.status_text, "end");
                passed = plain.d.code_pos == fast.d.code_pos && plain.d.mp == fast.d.mp &&
                         plain.d.memory == fast.d.memory;
            }
            EXPECT_TRUE(passed) << "stopped at " << fast.d.code_pos << ", mp " << fast.d.mp;
        }
    }
}

}  // namespace
}  // namespace queltrix
