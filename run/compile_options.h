// The passes of the translation, each named for what it proves, in the order they run, and the
// options that switch them off: with a pass off its loops keep the form the passes before it
// left them, so that a case where the engines disagree can be taken to the pass that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace queltrix {

// Over the loop tree, for every loop, tried in this order (run/loop_passes.cpp):
//   closed               every pass has the same effect and the cell counts down: closed form
//   conditional          a pass always leaves the cell 0: at most one pass
//   closed_after_first   the first pass leaves facts after which the rest are closed
//   ladders              nests of one rung around an innermost loop: the rungs at once
// In the translation of loops without loops in them (run/lowering.cpp):
//   copy_loops           a loop that counts down by an odd step: clear and copy terms
//   scans                a loop of moves alone: a scan
//   known_counts         a copy loop on a cell that its block has set: its changes alone
//   skipped_loops        a loop on a cell known to be 0: passed over
//   block_loops          a loop of one block without output: the block repeated
// One list makes the names and the enum, so that the names follow the order they run in.
#define QUELTRIX_PASSES(X)                                                                   \
    X(closed) X(conditional) X(closed_after_first) X(ladders) X(copy_loops) X(scans)         \
    X(known_counts) X(skipped_loops) X(block_loops)

enum class Pass : std::uint8_t {
#define QUELTRIX_PASS(p) p,
    QUELTRIX_PASSES(QUELTRIX_PASS)
#undef QUELTRIX_PASS
};

// The passes' names as the benchmark's --no-pass takes them, in the order they run.
constexpr std::string_view pass_names[] = {
#define QUELTRIX_PASS(p) #p,
    QUELTRIX_PASSES(QUELTRIX_PASS)
#undef QUELTRIX_PASS
};

struct CompileOptions {
    std::uint32_t off = 0;  // a bit per Pass
    // A long text is translated in parts, on the machine's threads at once, of at least this
    // many bytes from a [ outside every loop to the next such [ (tests make them small).
    std::size_t part_bytes = std::size_t{1} << 19;
    // Where the process may run on one processor alone, the parts would be made one after
    // another, which costs more than one translation: such a text is one translation that
    // forgets at the parts' starts (seams below), unless this is set (tests make the parts
    // all the same).
    bool parts_on_one_processor = false;
    // The bytes of the text at which the parts of a long text start, past the first, where it
    // is translated in one part all the same: there the translation forgets what a part's start
    // does not know (the block and moves before it, what they leave known, the passes' budget),
    // so that its operations are those the parts make, on every machine.
    std::span<const std::size_t> seams;

    bool runs(Pass p) const { return (off >> static_cast<unsigned>(p) & 1) == 0; }
    CompileOptions& switch_off(Pass p) {
        off |= std::uint32_t{1} << static_cast<unsigned>(p);
        return *this;
    }
    static std::optional<Pass> pass_named(std::string_view name) {
        for (unsigned i = 0; i < std::size(pass_names); ++i)
            if (pass_names[i] == name) return static_cast<Pass>(i);
        return std::nullopt;
    }
};
static_assert(std::size(pass_names) == static_cast<std::size_t>(Pass::block_loops) + 1);

}  // namespace queltrix
