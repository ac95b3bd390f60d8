// The machine's width and the constants that the engines, the loop passes and the machine code
// share, so that each stage can take them without the debugger and its console.
#pragma once

#include <cstdint>

namespace queltrix {

// Memory's cells, 0 .. memory_last.
constexpr int memory_size = 30000;
constexpr std::int32_t memory_last = memory_size - 1;

// How much work a run does between two looks at the keyboard, for Ctrl-C: the characters the
// plain engine's ] scans pass, or the loop work of the operations. Far below a millisecond.
constexpr std::int64_t break_interval = 1 << 16;
// And the commands the plain engine carries out between two looks however few ] they hold:
// some ten milliseconds where nearly every command is an output, far less where none is.
constexpr std::uint64_t commands_between_looks = 1 << 18;

}  // namespace queltrix
