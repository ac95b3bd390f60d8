// The code generator for Run's machine code: one function per kind of operation, writing each
// operation's code with the encoder, its stubs out of the way; and the bounds of the room each
// needs, which the layout adds up.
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

// The code goes from the mapping's start: the entry, then segment after segment, each its exit
// code and its operations' stubs, room for them that is passed over, and its operations' code.
// One generator makes them all, one after the other; or each segment is made by a generator of
// its own, in room of its own from `origin` on, on threads at once (see make_segment).
class Generator {
public:
    Generator(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
              std::uint8_t* mapping, std::size_t origin, std::size_t capacity,
              std::int64_t reach, const std::atomic<bool>* cancel, CodeTables& tables,
              std::size_t segment)
        : e(mapping, origin, capacity, reach), full(tables.full), body(tables.body),
          carried(tables.carried), m_cold(mapping, origin, 0, reach), m_mapping(mapping),
          m_reach(reach), m_segment(segment), m_cancel(cancel), m_p(program), m_looks(looks),
          m_loop_pass(mode == NativeMode::loop_pass), m_note_choices(tables.note_choices) {}

    // none when the code is made
    NativeGiveUp generate();
    // The segment of operations from `first` on, whose code goes on at `next` (the next
    // segment's start) unless it is the last. Its jumps to the code of other segments' operations
    // are left in `far_jumps`, to be patched once all are made.
    NativeGiveUp make_segment(std::size_t first, std::size_t next);
    std::vector<Patch> far_jumps;

    Emitter e;
    std::vector<std::uint32_t>& full;
    std::vector<std::uint8_t>& body;  // from full
    std::vector<std::uint8_t>& carried;  // as NativeCode keeps it
    void set_carried(std::size_t i, NativeOp what) {
        constexpr std::size_t per_byte = NativeCode::ops_a_byte;
        const auto bits = static_cast<unsigned>(what) << (i % per_byte * 2);
        carried[i / per_byte] |= static_cast<std::uint8_t>(bits);
    }
    // The operations whose passes go more than one to a check of memory's end, and how many.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> grouped;
    // The operations whose code took a choice, and which.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> choices;
    // Within each segment, the room between its stubs and its code, none of it written.
    std::vector<Gap> gaps;

private:
    // The choices the code of the operation being made took.
    std::uint16_t m_took = 0;
    void took(NativeChoice c) {
        if (m_note_choices) m_took |= static_cast<std::uint16_t>(c);
    }
    // A look at the keyboard for a loop pass that costs `cost`: with polled looks a test of the
    // look flag, whose branch to the exit is taken once the timer has set it; with counted ones
    // the cost off the budget.
    void look(std::int32_t cost, NativeExit reason, std::size_t op);
    // Out of the way: code that hands back with the exit; where it is.
    // One per exit and operation: the operation's jumps for the same exit share it.
    std::size_t stub(NativeExit reason, std::size_t op) {
        const auto r = static_cast<std::size_t>(reason);
        if (m_stub_op[r] == op) return m_stub_at[r];
        if (m_out_of_the_way) {
            e.give_up(NativeGiveUp::no_room);  // a stub not made before: it would go amid that code
            return 0;
        }
        if (!stub_fits_tail(op)) stub_tail(op);
        m_stub_op[r] = op;
        m_stub_at[r] = m_cold.here();
        m_cold.mov_result_byte(static_cast<std::uint8_t>(exit_code(reason, op - m_tail_op)));
        m_cold.jmp_back(m_tail_at);
        return m_stub_at[r];
    }
    // Stubs come in runs behind a tail that they jump back to: each stub sets the low byte of
    // result_reg to its exit code less the tail's, and the tail makes the whole code of it. A
    // stub fits the tail when its operation is one of the 16 from the tail's and its jump
    // reaches the tail.
    bool stub_fits_tail(std::size_t op) const {
        return m_tail_at != 0 && op >= m_tail_op &&
               op - m_tail_op < (std::size_t{1} << (8 - reason_bits)) &&
               m_cold.here() + Emitter::stub_size - m_tail_at <= Emitter::max_back_rel8;
    }
    void stub_tail(std::size_t op) {
        m_tail_op = op;
        m_tail_at = m_cold.here();
        m_cold.zero_extend_byte(result_reg);
        m_cold.ri(Ext::add, result_reg, static_cast<std::int32_t>(exit_code(NativeExit{}, op)),
                  Width::dword, true);
        m_cold.patch_rel32(m_cold.jmp(), m_epilogue);
    }
    // Code that seldom runs goes with the stubs, out of the way of the code that runs: `emit`
    // writes it with e as ever, and the stubs it jumps to are made first; where it starts.
    template <class Emit>
    std::size_t out_of_the_way(std::size_t op, std::initializer_list<NativeExit> exits,
                               Emit emit) {
        for (NativeExit reason : exits) stub(reason, op);
        std::swap(e, m_cold);
        m_out_of_the_way = true;
        const std::size_t at = e.here();
        emit();
        m_out_of_the_way = false;
        std::swap(e, m_cold);
        return at;
    }
    bool m_out_of_the_way = false;
    // The jump whose displacement is at jump_at goes to a stub for the exit.
    void exit_to(std::size_t jump_at, NativeExit reason, std::size_t op) {
        e.patch_rel32(jump_at, stub(reason, op));
    }
    // Whether this generator has written the operation's code.
    bool written(std::size_t op) const { return op >= m_first_op && op < m_next_op; }
    // The jump goes to an operation's code: at once when that is written, else when it is
    // (an earlier segment's made by another generator: once all are made).
    void to_op(std::size_t jump_at, std::size_t op) {
        if (written(op))
            e.patch_rel32(jump_at, full[op]);
        else if (jump_at > std::numeric_limits<std::uint32_t>::max())
            e.give_up(NativeGiveUp::reach);
        else if (op < m_first_op)
            far_jumps.push_back({static_cast<std::uint32_t>(jump_at),
                                 static_cast<std::uint32_t>(op)});
        else
            m_to_ops.push_back({static_cast<std::uint32_t>(jump_at),
                                static_cast<std::uint32_t>(op)});
    }
    // A conditional jump to an operation's code, a short one where that is written and near.
    void jcc_to_op(Condition c, std::size_t op) {
        if (written(op))
            e.jcc_back(c, full[op]);
        else
            to_op(e.jcc(c), op);
    }
    // Where the operation's code goes on after its moves in front: a few bytes on.
    void set_body(std::size_t op) {
        const std::size_t from = e.here() - full[op];
        if (from > 255) e.give_up(NativeGiveUp::no_room);
        body[op] = static_cast<std::uint8_t>(from);
    }
    // Where the jump is taken unless mp + offset lies in 0 .. limit; nothing when it always does.
    std::optional<std::size_t> reach_fails(std::int32_t offset, std::int32_t limit);
    // The same for a loop whose passes move mp by `shift`, after a pass whose reach fitted:
    // only the end that mp moves towards is checked.
    std::optional<std::size_t> reach_ahead_fails(std::int32_t offset, std::int32_t limit,
                                                 std::int32_t shift);
    // Fails to the plain walk from op.pos unless mp + offset lies in 0 .. limit.
    void check_reach(std::int32_t offset, std::int32_t limit, NativeExit reason, std::size_t op);
    // The operation's terms from `first` on; guarded, its copy loops that reach beyond its near
    // reach are carried out only when their cell is not 0.
    void terms(const Op& op, bool guarded = false, std::size_t first = 0);
    // A block whose copy loops may reach beyond its near reach checks its whole reach first,
    // and carries out its terms as they are when it fits; when it does not, a careful path
    // checks the near reach, then the reach of each such loop whose cell is not 0, and carries
    // out the terms guarded. The loops of most passes stay well within memory, and their terms
    // then run without a branch.
    bool reaches_far(const Op& op, const Term* t) const;
    // The terms unguarded: a cell that two or more of them touch is loaded once into a
    // register, changed there and stored once at the end, so that no term waits on memory for
    // what the term before it stored; a cell touched once is changed in memory.
    // Cells known to hold a value where the terms start (a block loop's pass after the first:
    // what every pass leaves) are set rather than changed, and a copy loop on a cell known to
    // be 0 is passed over.
    void held_terms(const Term* first, const Term* end,
                    const CellFacts& known = {});
    // Its parts: a change of one cell, set where its value becomes known; a copy loop, and
    // each of its factor terms that adds to a cell and those that set one.
    void held_change(const Term& t);
    const Term* held_copy_loop(const Term* t);
    void passes_from_memory(const Term& copy);
    void held_factor(const Term& f);
    // memory[mp + offset] += passes * value: a copy loop's factor, a ladder's rungs.
    void add_passes_times(std::uint8_t value, std::int32_t offset);
    void held_sets(const Term* first_factor, const Term* next);
    // A change of one cell in memory.
    void change_in_memory(const Term& t);
    HeldCells m_cells{e};
    // Whether one of the block's copy loops reaches beyond its near reach: found once for
    // each operation of the segment, when the segment's room is counted.
    bool has_far_reach(const Op& op) const;
    bool finds_far_reach(const Op& op) const;
    std::vector<std::uint8_t> m_far;  // per operation of the segment, from m_far_from
    std::size_t m_far_from = 0;
    void check_far_reach(const Op& op, std::size_t i);
    // The careful path's checks and terms (the near reach's check too when near_too is set).
    void careful_terms(const Op& op, std::size_t i, bool near_too);
    // The code of each kind of operation, after its moves in front; false where there is none,
    // and nothing is written.
    void block(const Op& op, std::size_t i);
    void block_loop(const Op& op, std::size_t i);
    // A block loop's variants: in place, its passes after the first peeled when they leave
    // cells known; moving mp, its first pass apart when peeled or short; and the careful
    // passes of each where a copy loop reaches far.
    void block_loop_in_place(const Op& op, std::size_t i, const CellFacts& after_pass);
    void block_loop_moving(const Op& op, std::size_t i, const CellFacts& after_pass);
    std::size_t first_pass_moving(const Op& op);
    // Passes in groups: the jump taken when the group's passes would not all fit; and the
    // passes, with the jumps taken when the loop is left after one of them.
    std::size_t group_fails(const Op& op, std::int32_t passes);
    void grouped_passes(const Op& op, const CellFacts& after_pass, std::int32_t passes,
                        std::size_t top, std::vector<std::size_t>& left);
    std::vector<Term> m_moved_terms;  // a pass's terms, at the offsets of a pass in a group
    // Room that the code of each operation reuses, so that none is allocated for it: what a
    // block loop's pass leaves known, and at a pass of a group; the jumps to patch of a block
    // loop, a group of its passes and a scan.
    CellFacts m_after_pass;
    CellFacts m_known;
    std::vector<std::size_t> m_careful;
    std::vector<std::size_t> m_group_left;
    std::vector<std::size_t> m_found;
    std::vector<std::size_t> m_done;
    std::vector<std::size_t> m_found_left;
    std::size_t careful_passes_in_place(const Op& op, std::size_t i, std::size_t left);
    std::size_t careful_passes_moving(const Op& op, std::size_t i, std::size_t both,
                                      std::size_t left);
    void scan(const Op& op, std::size_t i);
    void block_loop_by_vectors(const Op& op, std::size_t i);
    // A scan's parts. The jump taken when `moves` moves by `shift` would leave memory.
    std::size_t moves_fail(Emitter& to, std::int32_t shift, std::int32_t moves);
    // A group of moves: the jump taken near an end where it is checked, and those of the moves
    // within it that find a 0; after it mp has moved them all, and the cell is tested.
    struct Group {
        std::size_t near_end;
        std::array<std::size_t, max_scan_group - 1> found;
        std::int32_t moves;
    };
    Group group_of(std::int32_t shift, std::int32_t moves, bool checked);
    // mp moved to the 0 that a move within a group found, the same for each of the groups. The
    // first move's falls through to the end, as a scan ends there most often.
    void moves_found(const std::vector<Group>& groups, std::int32_t shift,
                     std::vector<std::size_t>& to_end);
    std::vector<Group> m_scan_groups;
    // After a scan's first moves: 16 cells to a test, of which those of its stride count.
    void scan_by_vectors(std::int32_t shift);
    // Where a loop that reads the margins stops: the check that it is still within memory; a
    // block loop's pass added `change` to the cell it left.
    void stopped_past_an_end(std::int32_t shift, std::size_t walk, std::uint8_t change = 0);
    // Moves of more than one cell, in groups inline; of one, a group inline and then
    // scan_cells.
    void scan_strided(std::int32_t shift, std::size_t walk, std::size_t i);
    void scan_by_one(std::int32_t shift, std::size_t walk, std::vector<std::size_t>& done);
    void loop_open(const Op& op, std::size_t i);
    void loop_close(const Op& op, std::size_t i);
    void closed_close(const Op& op, std::size_t i);
    void ladder(const Op& op, std::size_t i);
    void passed_when_zero(std::size_t i);
    void open_unmatched(std::size_t i);
    // The operation's code is a hand-back, and nothing else.
    void hand_back(NativeExit reason, std::size_t i);
    bool m_handed_back = false;
    void output_terms(const Op& op);
    void kind_code(const Op& op, std::size_t i);
    void pass_closes(std::size_t i);
    void operation(std::size_t index);
    void exit_code_into(Emitter& to);
    void start_segment(std::size_t first_op);
    void end_segment();
    // The segment of operations from `first` on: its exits' room and its operations' code.
    void segment_code(std::size_t first);
    // The room that the operation's code may take, and more after it, made ready a step at a
    // time instead of a fault per page as the code fills it; not the stubs' room, which the
    // segments pass over and mostly give back.
    void make_room_ready(std::size_t code);
    std::size_t m_ready = 0;

    Emitter m_cold;
    std::uint8_t* m_mapping;
    std::int64_t m_reach;
    std::size_t m_segment;  // the most operations in a segment
    const std::atomic<bool>* m_cancel;
    const CompiledProgram& m_p;
    NativeLooks m_looks;
    bool m_loop_pass;
    bool m_note_choices;
    // Loop pass: the operation hands back at once when the plain walk must make its stop.
    bool walked_in_loop_pass(const Op& op) const;
    // Loop pass: where the operation's loop was left, the code hands back.
    void left_in_loop_pass(std::size_t op) {
        if (m_loop_pass) exit_to(e.jmp(), NativeExit::loop_left, op);
    }
    // Code of more than 4 GiB is given up (its offsets are kept in 32 bits).
    // Jumps to operations not yet written; a loop's forward jump waits only for the loops
    // within it, so the ones due next are at the back. Room for the most there can be (three
    // an operation, a ladder's) is reserved, so that it never grows by copying.
    std::vector<Patch, ReservedAllocator<Patch>> m_to_ops;
    std::size_t m_first_op = 0;  // of the operations this generator makes
    std::size_t m_next_op = 0;
    std::size_t m_epilogue = 0;
    std::size_t m_output_routine = 0;  // the segment's
    // Per exit reason, the operation whose stub was made last, and where it is.
    static constexpr std::size_t reasons = std::size_t{1} << reason_bits;
    std::array<std::size_t, reasons> m_stub_op = filled<reasons>(SIZE_MAX);
    std::array<std::size_t, reasons> m_stub_at{};
    // The tail that the stubs made last jump back to, in this segment (0: none yet).
    std::size_t m_tail_at = 0;
    std::size_t m_tail_op = 0;
};

#endif

}  // namespace queltrix::x86
