// The machine's cells as they lie in memory: between two margins of zero bytes that the
// machine code's scans, and its block loops that test 16 cells at a time, may read past an end
// of memory, so that they check the end once, where they stop, instead of at every few moves.
// Nothing writes the margins: every change of a cell is checked against memory's ends before
// it is made, and a vector of cells written back holds a margin's bytes as it found them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "run/machine_limits.h"

namespace queltrix {

// Wider than any move of a scan whose code reads past an end, and than a vector of cells past
// a move; wider scans check the end as they go.
constexpr std::int32_t memory_margin = 4096;

struct MachineMemory {
    alignas(64) std::array<std::uint8_t, memory_margin> memory_before{};
    std::array<std::uint8_t, memory_size> memory{};
    std::array<std::uint8_t, memory_margin> memory_after{};
};
static_assert(offsetof(MachineMemory, memory) == memory_margin &&
              offsetof(MachineMemory, memory_after) == memory_margin + memory_size);

}  // namespace queltrix
