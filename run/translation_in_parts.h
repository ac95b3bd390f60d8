// A long text translated in parts, on the machine's threads at once. Each part runs from a [
// outside every loop to the next part's, so that its loop tree is that part of the whole text's,
// and the parts' operations, joined in text order, carry out the text as one translation's
// would. Only at a part's start may they differ, and only in how much they leave to the machine:
// a block that runs on into the part is two operations there, moves alone before it are a block
// of their own, and what the part before leaves known of the cell (0 after a loop) is not known
// to the part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "run/compile_options.h"
#include "run/lowering.h"

namespace queltrix {

// Where the parts start: at 0, then at the first [ outside every loop from each of the even
// marks on that split the text in `parts`; fewer where there is no such [.
std::vector<std::size_t> part_starts(std::string_view text, std::size_t parts);

// The whole text, in as many parts as options.part_bytes makes; in one where the process may run
// on one processor alone.
CompiledProgram translate_in_parts(std::string_view text, const std::atomic<bool>* cancel,
                                   const CompileOptions& options);

}  // namespace queltrix
