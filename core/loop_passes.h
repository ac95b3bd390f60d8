// The passes over the loop tree: what each loop does as a whole, from values known along the
// path through its body. A loop whose every pass changes cells by the same amounts, or sets them
// to the same values, and counts its cell down to 0, is computed in closed form; one that a pass
// always leaves at 0 is a conditional; one that becomes so after its first pass is carried out
// once and then computed. What the passes cannot prove is "don't know": the plain form.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell_facts.h"
#include "core/compile_options.h"
#include "core/loop_tree.h"

namespace queltrix {

enum class LoopFormKind : std::uint8_t {
    plain,               // don't know: the loop as it stands
    closed,              // every pass from any entry, in closed form
    conditional,         // a pass always leaves the cell 0: at most one pass
    closed_after_first,  // the first pass as it stands, the rest in closed form
};

// A change of the cell at an offset from the loop's mp.
struct CellChange {
    std::int32_t offset = 0;
    std::uint8_t value = 0;
};

// The passes of a loop after which its cell is 0, n := cell * mult of them: each cell of `adds`
// gains n * value, each of `sets` becomes value when n is not 0, and the loop's cell becomes 0.
struct ClosedRule {
    std::uint8_t mult = 0;
    std::vector<CellChange> adds;
    std::vector<CellChange> sets;
};

struct LoopForm {
    LoopFormKind kind = LoopFormKind::plain;
    std::int32_t open = 0;   // the loop's brackets in the text
    std::int32_t close = 0;
    std::int32_t lo = 0;     // the lowest and highest offset from its mp that a pass reaches
    std::int32_t hi = 0;
    ClosedRule rule;         // closed, closed_after_first
    // closed_after_first: the values known at the ] after every pass, which the rule assumes.
    std::vector<CellChange> facts;
};

// The multiplicative inverse of an odd byte, modulo 256: a loop that counts its cell down by an
// odd step d passes cell * -inverse_of_odd(d) times.
constexpr std::uint8_t inverse_of_odd(std::uint8_t d) {
    std::uint8_t x = d;  // d * d == 1 modulo 8; each step doubles the correct bits
    for (int i = 0; i < 3; ++i) x = static_cast<std::uint8_t>(x * (2 - d * x));
    return x;
}
static_assert(static_cast<std::uint8_t>(3 * inverse_of_odd(3)) == 1);

// The forms of the loops that hold loops and are not plain, in text order. Loops without loops
// in them are the translation's own idioms. `cancel` set: nothing.
std::vector<LoopForm> find_loop_forms(const LoopTree& tree, std::string_view text,
                                      const std::atomic<bool>* cancel = nullptr,
                                      const CompileOptions& options = {});

// The forms of every loop, plain ones included, one line each: for tests and failing cases.
std::string print_loop_forms(const LoopTree& tree, std::string_view text,
                             const CompileOptions& options = {});

// A ladder: a nest of loops L1 ⊃ L2 ⊃ ... ⊃ Lk in which each Li before Lk is [ rung L(i+1) ],
// the rungs all the same block, which leaves mp in place and counts its cell down by an odd
// step d while it changes other cells by constants. From a cell x, with n := x * -inverse(d)
// the passes that would take it to 0, the nest carries out min(n, rungs) rungs, and then Lk
// only when the cell is still not 0; after it every ] of the rungs passes, as Lk leaves the
// cell 0. So the rungs can be computed at once, and only Lk runs as it stands.
struct Ladder {
    std::int32_t open = 0;   // the [ and ] of L1
    std::int32_t close = 0;
    std::int32_t inner = 0;  // the [ of Lk
    std::int32_t rungs = 0;
    std::int32_t lo = 0;     // the lowest and highest offset from mp that a rung reaches
    std::int32_t hi = 0;
};

// The fewest and the most rungs of a ladder, and the most cells a rung changes, its own
// included: a longer nest is a ladder whose Lk starts another.
constexpr std::int32_t min_ladder_rungs = 2;
constexpr std::int32_t max_ladder_rungs = 64;
constexpr std::size_t max_rung_cells = 8;

// The ladders of the text, outermost first where one's Lk starts another, in text order.
std::vector<Ladder> find_ladders(const LoopTree& tree, std::string_view text);

}  // namespace queltrix
