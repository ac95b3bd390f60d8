// The operations' names, and the scan that the interpreter and the machine code share.
#include "run/operations.h"

#include <cstring>
#include <iterator>

#include "run/machine_limits.h"

namespace queltrix {

// mp moved by shift while its cell is not 0 and the move stays within memory. Groups of four
// moves test only their far end against memory's ends.
std::int32_t scan_cells(const std::uint8_t* mem, std::int32_t mp, std::int32_t shift) {
    if (mem[mp] == 0) return mp;
    if (shift == 1) {
        auto* zero = static_cast<const std::uint8_t*>(std::memchr(mem + mp, 0, memory_size - mp));
        return zero ? static_cast<std::int32_t>(zero - mem) : memory_last;
    }
    if (shift == -1) {
        auto* zero = static_cast<const std::uint8_t*>(memrchr(mem, 0, mp + 1));
        return zero ? static_cast<std::int32_t>(zero - mem) : 0;
    }
    const std::int32_t group = 4 * shift;
    while (static_cast<std::uint32_t>(mp + group) <= memory_last) {
        if (mem[mp + shift] == 0) return mp + shift;
        if (mem[mp + 2 * shift] == 0) return mp + 2 * shift;
        if (mem[mp + 3 * shift] == 0) return mp + 3 * shift;
        mp += group;
        if (mem[mp] == 0) return mp;
    }
    while (mem[mp] != 0 && static_cast<std::uint32_t>(mp + shift) <= memory_last) mp += shift;
    return mp;
}

const char* op_kind_name(OpKind kind) {
    // The list of kinds follows OpKind entry by entry, so that every table made from it does.
    constexpr std::size_t kinds_listed_from = __COUNTER__ + 1;
#define QUELTRIX_IN_ORDER(k)                                                                      \
    static_assert(static_cast<std::size_t>(OpKind::k) == __COUNTER__ - kinds_listed_from,        \
                  "QUELTRIX_OP_KINDS leaves OpKind's order at " #k);
    QUELTRIX_OP_KINDS(QUELTRIX_IN_ORDER)
#undef QUELTRIX_IN_ORDER
#define QUELTRIX_NAME(k) #k,
    static const char* const names[] = {QUELTRIX_OP_KINDS(QUELTRIX_NAME)};
#undef QUELTRIX_NAME
    static_assert(std::size(names) == op_kind_count);
    const auto i = static_cast<std::size_t>(kind);
    return i < op_kind_count ? names[i] : "?";
}

}  // namespace queltrix
