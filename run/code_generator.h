// The code generator for Run's machine code as the layout sees it: the bounds of the room each
// operation's code needs, which the layout adds up, the held cells, the tables the generators
// fill, and the two ways to make the code (in one walk, or a segment apart). The generator
// itself, one function per kind of operation, is code_generator.cpp's alone.
// The code is written straight into a mapping that is writable while the code is written and
// executable once it is done, never both at once. It comes in segments of a few thousand
// operations, each with the exits' stubs of its operations and a copy of the exit code in
// front of it, so that every jump to a stub stays short however long the program is; a jump
// that cannot reach its target (a loop whose code spans more than 2 GiB) gives the code up.
// A stub is four bytes: the low byte of its exit code, and a short jump back to a tail that
// the stubs of the next few operations share, which adds the rest of the code.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "run/cell_facts.h"
#include "run/loop_passes.h"
#include "run/machine_limits.h"
#include "run/machine_memory.h"
#include "run/native_code.h"
#include "run/operations.h"
#include "run/reserved_allocator.h"
#include "run/x86_encoder.h"

namespace queltrix::x86 {

// A block, block loop or closed_close: its terms, from the program's.
inline const Term* terms_of(const CompiledProgram& p, const Op& op) {
    return p.terms.data() + op.first_term();
}

// Leaves room for the exit reason below the operation's index in the code handed back.
constexpr int reason_bits = 4;
constexpr std::size_t max_native_ops = std::size_t{1} << (31 - reason_bits);

inline std::uint32_t exit_code(NativeExit reason, std::size_t op) {
    return static_cast<std::uint32_t>(op << reason_bits) | static_cast<std::uint32_t>(reason);
}

#ifdef QUELTRIX_NATIVE_X86_64

// What the code knows of cells, at offsets from mp, in the facts type of the loop passes; it
// makes use of the values among them (a cell set, or left 0), which it can write instead of
// changing.
using CellFacts = std::vector<std::pair<std::int32_t, Known>>;

// What every pass of a block loop leaves in cells whatever they held before it, at offsets
// from mp before its move: the cells a term sets to a value, or a copy loop leaves 0, that no
// later term changes by an unknown amount. Into `known`, which it clears first.
inline void left_by_every_pass(const Term* t, const Term* end, CellFacts& known) {
    known.clear();
    auto find = [&](std::int32_t offset) {
        return std::find_if(known.begin(), known.end(),
                            [&](const auto& k) { return k.first == offset; });
    };
    auto forget = [&](std::int32_t offset) {
        if (auto it = find(offset); it != known.end()) known.erase(it);
    };
    auto set = [&](std::int32_t offset, std::uint8_t value) {
        if (auto it = find(offset); it != known.end())
            it->second = known_value(value);
        else
            known.emplace_back(offset, known_value(value));
    };
    while (t != end) {
        if (t->mult == 0) {
            const auto it = find(t->offset);
            if (t->keep == 0)
                set(t->offset, t->value);
            else if (it != known.end())
                set(t->offset, static_cast<std::uint8_t>((it->second.c & t->keep) + t->value));
            ++t;
            continue;
        }
        const Term* f = t + 1;
        const Term* next = factors_end(t);
        if (auto it = find(t->offset); it != known.end() && it->second.is(0)) {
            t = next;  // a copy loop on 0 changes nothing
            continue;
        }
        set(t->offset, 0);
        for (; f != next; ++f)
            if (f->keep == 0 || f->value != 0) forget(f->offset);
        t = next;
    }
}

// Whether every pass leaves the loop's own cell 0: the loop passes once at most.
inline bool passes_once(const CellFacts& after_pass) {
    return std::any_of(after_pass.begin(), after_pass.end(),
                       [](const auto& k) { return k.first == 0 && k.second.is(0); });
}


// A field of the NativeState.
inline Mem state_field(std::size_t offset) {
    return {state_reg, Reg::rsp, static_cast<std::int32_t>(offset)};
}

// Below the registers saved and the return address, the stack is aligned for calls.
constexpr std::int32_t stack_pad = 8;
static_assert(((saved_regs.size() + 1) * 8 + stack_pad) % 16 == 0);

// The entry, called as (memory, state, where): the registers that live through the code are
// saved and set up, and the code jumps in.
inline void write_entry(Emitter& e) {
    for (Reg r : saved_regs) e.push(r);
    e.ri(Ext::sub, Reg::rsp, stack_pad, Width::qword);
    e.rr(opcode::mov_rm_r, arg_regs[0], memory_base, Width::qword);
    e.rr(opcode::mov_rm_r, arg_regs[1], state_reg, Width::qword);
    e.rm(opcode::mov_r_rm, mp_reg, state_field(offsetof(NativeState, mp)), Width::dword);
    e.rm(opcode::mov_r_rm, budget_reg, state_field(offsetof(NativeState, budget)), Width::qword);
    e.rm(opcode::mov_r_rm, look_flag_reg, state_field(offsetof(NativeState, poll)), Width::qword);
    e.r(opcode::group5_rm, Ext::jmp, arg_regs[2], Width::qword);
}

// The exit, with the exit code in result_reg: mp and the budget go back to the state, and the
// registers saved to the caller.
inline void write_exit(Emitter& e) {
    e.rm(opcode::mov_rm_r, mp_reg, state_field(offsetof(NativeState, mp)), Width::dword);
    e.rm(opcode::mov_rm_r, budget_reg, state_field(offsetof(NativeState, budget)), Width::qword);
    e.ri(Ext::add, Reg::rsp, stack_pad, Width::qword);
    for (auto r = saved_regs.rbegin(); r != saved_regs.rend(); ++r) e.pop(*r);
    e.ret();
}

// The routine that the code's outputs call, with the cell's byte in the second argument's
// register: the state's output function, called with the state's output_to, returns to the code.
// The registers that live through the code are the callee's to keep.
inline void write_output_routine(Emitter& e) {
    e.rm(opcode::mov_r_rm, arg_regs[0], state_field(offsetof(NativeState, output_to)),
         Width::qword);
    e.rm(opcode::group5_rm, Ext::jmp, state_field(offsetof(NativeState, output)), Width::dword);
}

// The bytes that `emit` writes, counted.
template <class Emit>
inline std::size_t code_size(Emit emit) {
    Emitter counter(nullptr, 0, SIZE_MAX - 1, 0);
    emit(counter);
    return counter.used();
}
inline std::size_t entry_code_size() {
    static const std::size_t size = code_size(write_entry);
    return size;
}
inline std::size_t exit_code_size() {
    static const std::size_t size = code_size(write_exit);
    return size;
}
inline std::size_t output_routine_size() {
    static const std::size_t size = code_size(write_output_routine);
    return size;
}

// The room for code follows from the encoders: at most so many instructions, each at most
// the longest they write. Per operation apart from its terms, per term, and per copy loop
// whose reach the careful path checks:
constexpr std::size_t longest = Emitter::longest_instruction;
constexpr std::size_t max_op_code = 20 * longest;
constexpr std::size_t max_term_code = 5 * longest;
constexpr std::size_t max_far_copy_code = 4 * longest;
// An output is a term of its operation: the move of the cell base, the load of its cell and
// the call.
constexpr std::size_t output_code = 2 * longest + 1 + 4;
static_assert(output_code <= max_term_code);
// A stub: the exit code into result_reg, then a jump to the exit.
constexpr std::size_t stub_code = longest + Emitter::longest_jump;
// The stubs of a block loop (three exits) and of most operations (two).
constexpr std::size_t max_op_stubs = 3 * stub_code;
constexpr std::size_t few_op_stubs = 2 * stub_code;
// The groups of four moves of one cell made inline before the scan calls scan_cells, which
// looks for the zero many cells at a time. Longer moves stay inline: a call makes up for
// nothing when each move is a test of its own.
constexpr std::uint32_t inline_scan_groups_of_1 = 1;
// Scans whose moves read the margins check memory's end only where they stop, and their moves
// of more than four cells go this many to a group: their cells lie apart, so that more of them
// are tested for each jump back. Other moves go four to a group, wider ones with a check of
// memory's end for each.
constexpr std::int32_t max_scan_group = 8;
inline bool reads_margins(std::int32_t shift) {
    return shift >= -memory_margin && shift <= memory_margin;
}
// Scans of moves of two to seven cells, and one-cell block loops of moves of one to seven, go
// on 16 cells to a test after their first moves, where the cells of their stride are 16 down
// to 3 of them: fewer do not pay for the test.
constexpr std::int32_t max_vector_step = 7;
constexpr std::int32_t vector_cells = 16;
inline bool vector_step(std::int32_t shift) {
    return shift != 0 && shift >= -max_vector_step && shift <= max_vector_step;
}
// The first of the 16 cells that a test loads: those after mp's, or before it moving left.
inline std::int32_t vector_from(std::int32_t shift) {
    return shift > 0 ? shift : shift - (vector_cells - 1);
}
// The moves or passes made one test to a move first, written out with no count of them: the
// tests of 16 cells wait for the cells where a move's test is guessed, and so lose on scans of
// a few vectors' moves, which most scans are.
constexpr std::int32_t moves_before_vectors = 16;
// Its mark among the operations whose passes to a check are not 1.
constexpr std::uint8_t vector_mark = 0x80;
inline bool scans_by_vectors(std::int32_t shift) {
    return vector_step(shift) && shift != 1 && shift != -1;
}
// The lanes of a vector of 16 cells for moves of `shift`: from the nearest cell, moving
// right the first cell's bit and each `shift` on, moving left the last's and each back.
inline std::int32_t vector_lanes(std::int32_t shift) {
    return (vector_cells - 1) / (shift < 0 ? -shift : shift) + 1;
}
inline std::uint32_t lane_bits(std::int32_t shift) {
    const std::int32_t step = shift < 0 ? -shift : shift;
    std::uint32_t bits = 0;
    for (std::int32_t j = 0; j < vector_lanes(shift); ++j)
        bits |= 1u << (shift > 0 ? j * step : vector_cells - 1 - j * step);
    return bits;
}
// A block loop whose pass adds to its own cell alone and moves (`[->>>]`, `[+<<]`): the cells
// its passes change lie behind those it tests next, so a pass is a scan's move and a change of
// the cell it leaves, made 16 cells at a time as far as no cell of the stride is 0.
// A pass of a loop that moves mp goes from its start to where it leaves mp, and its moves may
// go beyond both: behind its start, which only the first pass can take out of memory, and
// ahead of where it ends, which every pass can.
inline std::int32_t reach_low(const Op& op) { return op.offset; }
inline std::int32_t reach_high(const Op& op) { return op.offset + memory_last - op.limit; }
inline bool reaches_behind(const Op& op) {
    return op.mp_move() > 0 ? reach_low(op) < 0 : reach_high(op) > 0;
}
inline bool reaches_ahead(const Op& op) {
    return op.mp_move() > 0 ? reach_high(op) > op.mp_move() : reach_low(op) < op.mp_move();
}
// The vectors test only the cells a pass ends on, so a loop whose passes reach ahead of them
// goes a pass to a check.
inline bool changes_by_vectors(const CompiledProgram& p, const Op& op) {
    if (op.kind != OpKind::block_loop || op.term_count != 1) return false;
    const Term& t = *terms_of(p, op);
    return t.offset == 0 && t.keep == 255 && t.mult == 0 && !t.is_output() &&
           vector_step(op.mp_move()) && !reaches_ahead(op);
}
inline std::int32_t scan_group_moves(std::int32_t shift) {
    return reads_margins(shift) && (shift > 4 || shift < -4) ? max_scan_group : 4;
}
// The terms of the passes of a block loop short enough for its first pass to have a code of
// its own even where the passes know nothing of the cells.
constexpr std::uint16_t max_first_pass_terms = 16;
// The most operations in a segment.
constexpr std::size_t max_segment_ops = 16384;

// A block loop that moves mp makes its passes so many at a time where all of them fit within
// memory, with one check of the end it moves towards: each pass's cells at offsets of its own
// from mp, which moves once for them all. Longer bodies go two at a time, to keep the code
// short; where so many passes never fit, or the reach ahead never needs a check, one at a time.
// Bodies with copy loops go one at a time: in groups their copies that reach beyond their moves
// cost more in checks than the groups save.
constexpr std::uint16_t max_four_pass_terms = 16;
inline std::int32_t passes_per_group(const Op& op) {
    if (op.kind != OpKind::block_loop) return 1;
    const std::int32_t shift = op.mp_move();
    if (shift == 0) return 1;
    if (shift > 0 ? op.limit - op.offset >= memory_last : op.offset >= 0) return 1;
    const std::int64_t step = shift < 0 ? -std::int64_t{shift} : shift;
    const std::int32_t passes = op.term_count <= max_four_pass_terms ? 4 : 2;
    // The bound that mp is checked against must lie within memory.
    const std::int64_t span = (passes - 1) * step;
    const std::int64_t bound = shift > 0 ? std::int64_t{op.limit} - op.offset - span
                                         : span - op.offset;
    return bound >= 0 && bound <= memory_last ? passes : 1;
}

inline std::size_t max_code_of(const Op& op) {
    std::size_t code = max_op_code + max_term_code * op.term_count;
    if (op.kind == OpKind::ladder) code += max_term_code * max_rung_cells;  // its rung's terms
    if (op.kind == OpKind::scan)  // a test and a find a move of its groups, its end's check,
        code += 2 * longest * (moves_before_vectors + max_scan_group + 1) +
                8 * longest;  // and the tests of 16 cells
    // A block loop whose first pass has a code of its own.
    if (op.kind == OpKind::block_loop || op.kind == OpKind::copy_block_loop)
        code += max_op_code + max_term_code * op.term_count;
    // Its passes in groups: each with its terms, a test, and a move and a jump when it ends
    // the loop.
    if (const auto group = static_cast<std::size_t>(passes_per_group(op)); group > 1)
        code += group * (max_op_code + max_term_code * op.term_count);
    return code;
}
// A scan's moves of one cell near memory's ends go with its stubs: two tests, a move and
// two jumps.
constexpr std::size_t max_scan_end_code = 5 * longest;
// A block with copy loops may have a careful path, with its stubs: its terms again, with a
// check and a test more for each copy loop.
inline std::size_t max_careful_code_of(const Op& op) {
    return op.kind == OpKind::copy_block || op.kind == OpKind::copy_block_loop
               ? max_op_code + (max_term_code + max_far_copy_code) * op.term_count
               : 0;
}
inline std::size_t max_stubs_of(const Op& op) {
    if (op.kind == OpKind::scan) return max_op_stubs + max_scan_end_code;
    return op.kind == OpKind::block_loop || op.kind == OpKind::copy_block_loop ||
                   op.kind == OpKind::closed_close || op.looks_first()
               ? max_op_stubs
               : few_op_stubs;
}

// How many operations a segment takes when jumps reach `reach` bytes: its stubs and its code
// stay well within reach of each other.
inline std::size_t segment_ops(std::int64_t reach) {
    return std::clamp<std::size_t>(static_cast<std::size_t>(reach) / 256, 1, max_segment_ops);
}

// Calls f with the offset of each cell that the terms touch, a copy loop's factor terms that
// only move over a cell left out.
template <class F>
inline void each_cell(const Term* first, const Term* end, F f) {
    for (const Term* t = first; t != end;) {
        f(t->offset);
        const Term* g = t + 1;
        t = next_member(t);
        for (; g != t; ++g)
            if (g->keep == 0 || g->value != 0) f(g->offset);
    }
}

// The choice of registers for the cells of a block's terms, and what is known of the cells'
// values as the terms go. A cell that two or more terms touch is held: loaded once into one of
// cell_regs, changed there and stored once at the end; when more cells are held than there
// are registers, the one used longest ago gives its register up, its cell stored if changed.
class HeldCells {
public:
    explicit HeldCells(Emitter& e) : m_e(e) {}

    // Room for the cells of the terms and of `known`, none of it in use, and the values known
    // where the terms start; false when there are no cells.
    bool start(const Term* first, const Term* end, const CellFacts& known);
    // Stores the held cells that changed, and forgets them all, as start found them.
    void finish(const Term* first, const Term* end, const CellFacts& known);
    // Whether a cell went into a register since start.
    bool holds_any() const;

    bool is_held(std::int32_t offset) const {
        const CellHold* h = hold_of(offset);
        return h && h->touches >= 2;
    }
    // The register of a held cell that is to change, loaded first when `load` is set.
    Reg change(std::int32_t offset, bool load) {
        const Reg r = reg_for(offset, load);
        hold_of(offset)->changed = true;
        return r;
    }
    // The register the cell is in now, if it is in one; it is to change there.
    std::optional<Reg> changed_in_register(std::int32_t offset) {
        CellHold* h = hold_of(offset);
        if (!h || h->reg < 0) return std::nullopt;
        h->changed = true;
        return cell_regs[static_cast<std::size_t>(h->reg)];
    }
    std::optional<std::uint8_t> known_value(std::int32_t offset) const {
        const CellHold* h = hold_of(offset);
        if (h && h->known.is_value()) return h->known.c;
        return std::nullopt;
    }
    void learn(std::int32_t offset, std::optional<std::uint8_t> value) {
        if (CellHold* h = hold_of(offset))
            h->known = value ? queltrix::known_value(*value) : Known::nothing();
    }
    void learn(std::int32_t offset, const Known& known) {
        if (CellHold* h = hold_of(offset)) h->known = known;
    }

private:
    struct CellHold {
        std::uint8_t touches = 0;  // by the terms, counted up to 2
        std::int8_t reg = -1;      // in cell_regs, -1: in memory
        bool changed = false;      // since it was loaded
        Known known = Known::nothing();  // of the cell, in memory or its register
    };
    // Nothing for an offset beyond those of the terms.
    CellHold* hold_of(std::int32_t offset) {
        const auto at = static_cast<std::size_t>(std::int64_t{offset} - m_from);
        return at < m_holds.size() ? &m_holds[at] : nullptr;
    }
    const CellHold* hold_of(std::int32_t offset) const {
        return const_cast<HeldCells*>(this)->hold_of(offset);
    }
    // The register of a held cell, loaded when it is not in one and `load` is set.
    Reg reg_for(std::int32_t offset, bool load);

    Emitter& m_e;
    std::vector<CellHold> m_holds;  // by offset, from m_from: the terms' cells at most
    std::int32_t m_from = 0;
    std::array<std::int32_t, cell_regs.size()> m_cell{};  // per register: its cell's offset
    std::array<std::uint32_t, cell_regs.size()> m_used{};  // when last used; 0: free
    std::uint32_t m_clock = 0;
};

inline bool HeldCells::start(const Term* first, const Term* end, const CellFacts& known) {
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    std::int32_t most = std::numeric_limits<std::int32_t>::min();
    auto span = [&](std::int32_t offset) {
        least = std::min(least, offset);
        most = std::max(most, offset);
    };
    each_cell(first, end, span);
    for (const auto& k : known) span(k.first);
    if (least > most) return false;
    m_from = least;
    const auto room = static_cast<std::size_t>(std::int64_t{most} - least + 1);
    if (m_holds.size() < room) m_holds.resize(room);
    each_cell(first, end, [&](std::int32_t offset) {
        if (CellHold* h = hold_of(offset); h && h->touches < 2) ++h->touches;
    });
    for (const auto& [offset, value] : known) learn(offset, value);
    m_used.fill(0);
    m_clock = 0;
    return true;
}

inline bool HeldCells::holds_any() const {
    return std::any_of(m_used.begin(), m_used.end(), [](auto used) { return used != 0; });
}

inline void HeldCells::finish(const Term* first, const Term* end, const CellFacts& known) {
    for (std::size_t k = 0; k < cell_regs.size(); ++k) {
        if (m_used[k] == 0) continue;
        if (hold_of(m_cell[k])->changed) m_e.store_cell(cell_regs[k], m_cell[k]);
    }
    each_cell(first, end, [&](std::int32_t offset) {
        if (CellHold* h = hold_of(offset)) *h = {};
    });
    for (const auto& k : known)
        if (CellHold* h = hold_of(k.first)) *h = {};
}

inline Reg HeldCells::reg_for(std::int32_t offset, bool load) {
    CellHold& h = *hold_of(offset);
    if (h.reg < 0) {
        // A free register, else the one used longest ago, its cell stored when changed.
        std::size_t k = 0;
        for (std::size_t j = 1; j < cell_regs.size(); ++j)
            if (m_used[j] < m_used[k]) k = j;
        if (m_used[k] != 0) {
            CellHold& old = *hold_of(m_cell[k]);
            if (old.changed) m_e.store_cell(cell_regs[k], m_cell[k]);
            old = {old.touches, -1, false};
        }
        h.reg = static_cast<std::int8_t>(k);
        m_cell[k] = offset;
        if (load) m_e.load_cell(cell_regs[k], offset);
    }
    m_used[static_cast<std::size_t>(h.reg)] = ++m_clock;
    return cell_regs[static_cast<std::size_t>(h.reg)];
}

// Per operation, where its code starts, how far on after its moves in front, and what the code
// does with it, as NativeCode keeps them.
struct CodeTables {
    std::vector<std::uint32_t> full;
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> carried;
    bool note_choices = false;  // the generators note the choices of each operation's code

    explicit CodeTables(std::size_t ops)
        : full(ops), body(ops),
          carried((ops + NativeCode::ops_a_byte - 1) / NativeCode::ops_a_byte) {}
};

// Room in the mapping that no code is written in.
struct Gap {
    std::size_t from;
    std::size_t to;
};

// A jump whose displacement is at `at`, to operation op's code.
struct Patch {
    std::uint32_t at;
    std::uint32_t op;
};

// What a generator made of the code, besides the tables: where its code ends in the mapping,
// the room it passed over, what it says of its operations, and (a segment made apart) its jumps
// to other segments' operations, to be patched once all are made.
struct MadeCode {
    NativeGiveUp why = NativeGiveUp::none;
    std::size_t end = 0;
    std::vector<Gap> gaps;  // in the mapping's order
    std::vector<std::pair<std::uint32_t, std::uint8_t>> grouped;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> choices;
    std::vector<Patch> far_jumps;
};

// The whole code in one walk from the mapping's start: the entry, then segment after segment of
// at most `segment` operations, each right after the last.
MadeCode make_code_in_one(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                          std::uint8_t* mapping, std::size_t capacity, std::int64_t reach,
                          const std::atomic<bool>* cancel, CodeTables& tables,
                          std::size_t segment);
// The segment of operations from `first` on, in room of its own from `origin`, whose code goes
// on at `next` (the next segment's start) unless it is the last.
MadeCode make_segment_apart(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                            std::uint8_t* mapping, std::size_t origin, std::size_t capacity,
                            std::int64_t reach, const std::atomic<bool>* cancel,
                            CodeTables& tables, std::size_t segment, std::size_t first,
                            std::size_t next);

#endif

}  // namespace queltrix::x86
