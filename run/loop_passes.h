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

#include "run/cell_facts.h"
#include "run/compile_options.h"
#include "run/loop_tree.h"

namespace queltrix {

// The multiplicative inverse of an odd byte, modulo 256: a loop that counts its cell down by an
// odd step d passes cell * -inverse_of_odd(d) times.
constexpr std::uint8_t inverse_of_odd(std::uint8_t d) {
    std::uint8_t x = d;  // d * d == 1 modulo 8; each step doubles the correct bits
    for (int i = 0; i < 3; ++i) x = static_cast<std::uint8_t>(x * (2 - d * x));
    return x;
}
static_assert(static_cast<std::uint8_t>(3 * inverse_of_odd(3)) == 1);
// The passes of a loop that changes its cell by the odd step d a pass are its cell times this.
constexpr std::uint8_t passes_per_count(std::uint8_t d) {
    return static_cast<std::uint8_t>(-inverse_of_odd(d));
}

// The forms of the loops that hold loops and are not plain, in text order. Loops without loops
// in them are the translation's own idioms. `cancel` set: nothing.
std::vector<LoopForm> find_loop_forms(const LoopTree& tree, std::string_view text,
                                      const std::atomic<bool>* cancel = nullptr,
                                      const CompileOptions& options = {});
// The same forms, written on their loops' nodes.
void mark_loop_forms(LoopTree& tree, std::string_view text, const std::atomic<bool>* cancel,
                     const CompileOptions& options);

// Of the walk that finds the forms: the work it counted against its budget, and the blocks
// whose text it read.
struct FormsWalkCounts {
    std::int64_t work = 0;
    std::size_t blocks_read = 0;
};
FormsWalkCounts count_forms_walk(const LoopTree& tree, std::string_view text,
                                 const CompileOptions& options = {});

// The forms of every loop, plain ones included, one line each: for tests and failing cases.
std::string print_loop_forms(const LoopTree& tree, std::string_view text,
                             const CompileOptions& options = {});

// The fewest and the most rungs of a ladder, and the most cells a rung changes, its own
// included: a longer nest is a ladder whose Lk starts another.
constexpr std::int32_t min_ladder_rungs = 2;
constexpr std::int32_t max_ladder_rungs = 64;
constexpr std::size_t max_rung_cells = 8;

// The ladders of the text, outermost first where one's Lk starts another, in text order.
std::vector<Ladder> find_ladders(const LoopTree& tree, std::string_view text);
// The same ladders, written on their outermost loops' nodes.
void mark_ladders(LoopTree& tree, std::string_view text);

// mark_loop_forms and then, where options runs them, mark_ladders, in one walk over the tree.
void mark_forms_and_ladders(LoopTree& tree, std::string_view text,
                            const std::atomic<bool>* cancel, const CompileOptions& options);

}  // namespace queltrix
