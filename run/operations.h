// The operations: what the translation makes of a program text for Run and Loop pass, with
// commentary dropped, partner brackets resolved, runs of + - and < > folded into blocks of cell
// updates at offsets from mp, and the usual loop idioms recognised. Every operation keeps the
// position in the text of the unit it belongs to, so that each stop leaves code_pos where the
// plain engine leaves it, and the list is plain data that the interpreter and the code
// generator take as it is.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "run/reserved_allocator.h"

namespace queltrix {


enum class OpKind : std::uint8_t {
    // A block is a straight run of + - < > . and of loops that leave mp where they found it (clear
    // and copy loops, which become terms). Its first operation checks that the block keeps mp
    // within memory; the rest of it relies on that.
    // The copy_ kinds are the same for blocks that hold a copy loop, whose terms take longer.
    block,        // when reach_fits(mp) (mp + offset lies in 0 .. limit), carries out its terms
                  // at offsets from mp, then mp += mp_move(); else the plain walk carries out
                  // the block. holds_loop(): the block holds a loop, which Loop pass leaves to
                  // the plain walk, as it must stop right after that loop
    copy_block,
    terms,        // more terms of the block, at offsets from mp as its first operation left it
    copy_terms,
    // More of the block from its first output on: its changes and its outputs in text order, at
    // offsets from mp as its first operation left it. A term marked is_output() writes its cell
    // on the output page; a copy loop's terms go to a terms operation of their own.
    output_terms,
    walk,         // a block that reaches farther than memory is wide: always the plain walk
    // Units of their own.
    block_loop,       // [ block ] with no output in the block: passes while the cell is not 0,
                      // each one checked and carried out as the block; close_pos(): the ]
    copy_block_loop,
    scan,             // a loop of moves alone: mp += scan_step() while the cell is not 0;
                      // close_pos(): the ]
    loop_open,        // [ whose partner() is its ] 's operation
    loop_close,       // ] whose partner() is its [ 's operation
    // The ] of a loop whose passes after the first are computed: when the cell is not 0, the
    // first checks() terms are checks (memory[mp + offset] must hold value, as every pass leaves
    // it), and when they hold and reach_fits(mp), the rest are a copy term that carries out the
    // passes left; else the plain walk from the ]. pass_cost(): as loop_close's.
    closed_close,
    if_close,         // ] of a loop that a pass always leaves at 0: goes on, or the plain walk
                      // when the cell is not 0 (a run that began within the loop)
    skipped_loop,     // a loop on a cell that the unit before left 0: goes on past its ]
                      // (close_pos()),
                      // or the plain walk from the [ when the cell is not 0
    // The [ of a ladder (loops nested rungs() deep around an innermost one, each with the same
    // rung before its inner loop, see loop_passes.h), whose ] is operation partner(). The rung
    // is the block that is the next operation, whose terms are its changes. When the cell is 0,
    // past the ]; else, when reach_fits(mp), the rungs entered are carried out at once, and the
    // code goes on past the ] when the cell is then 0, or at operation index + inner_ahead(),
    // the innermost loop's [. Where the reach does not fit, the plain walk from the [. Loop pass
    // takes it as a loop_open, and the rungs one at a time. close_pos(): the ].
    ladder,
    open_unmatched,   // [ without a partner: "err" on a zero cell
    close_unmatched,  // ] without a partner: always "err"
    input,            // the , command
    end_program,      // @
    end_text,         // code_pos past the closing blank
};

// The operation kinds in OpKind's order, for the tables indexed by kind: X(kind) for each. Every
// table made from it checks, entry by entry, that the entry is its kind's.
#define QUELTRIX_OP_KINDS(X)                                                                     \
    X(block) X(copy_block) X(terms) X(copy_terms) X(output_terms) X(walk)                       \
    X(block_loop) X(copy_block_loop) X(scan) X(loop_open) X(loop_close) X(closed_close)         \
    X(if_close) X(skipped_loop) X(ladder) X(open_unmatched) X(close_unmatched) X(input)         \
    X(end_program) X(end_text)

// The number of operation kinds, and each one's name as it stands in OpKind.
constexpr std::size_t op_kind_count = static_cast<std::size_t>(OpKind::end_text) + 1;
const char* op_kind_name(OpKind kind);

// What each kind is, for the rules that hold for several kinds: one row per kind, in OpKind's
// order, each checked against its kind.
struct OpKindTraits {
    OpKind kind;
    bool holds_terms;  // first_term and term_count name its terms
    bool has_partner;  // partner() names the operation of its loop's other bracket
    bool starts_block;  // a block's first operation, whose reach is the block's
    bool copies;        // its terms hold a copy loop
    bool ends_loop;     // where it goes on, it has left a loop: the loop's cell is 0
    bool hands_back;    // Run's own, which the machine code hands back: input, the walk, the ends
    bool loop_unit;     // a loop taken whole, whose close_pos() is its ]
};
constexpr OpKindTraits op_kind_traits[] = {
    //                             terms  partner block  copies ends   hands  loop
    {OpKind::block,                true,  false,  true,  false, false, false, false},
    {OpKind::copy_block,           true,  false,  true,  true,  false, false, false},
    {OpKind::terms,                true,  false,  false, false, false, false, false},
    {OpKind::copy_terms,           true,  false,  false, true,  false, false, false},
    {OpKind::output_terms,         true,  false,  false, false, false, false, false},
    {OpKind::walk,                 false, false,  false, false, false, true, false},
    {OpKind::block_loop,           true,  false,  true,  false, true,  false, true },
    {OpKind::copy_block_loop,      true,  false,  true,  true,  true,  false, true },
    {OpKind::scan,                 false, false,  false, false, true,  false, true },
    {OpKind::loop_open,            false, true,   false, false, false, false, false},
    {OpKind::loop_close,           false, true,   false, false, true,  false, false},
    {OpKind::closed_close,         true,  false,  false, false, true,  false, false},
    {OpKind::if_close,             false, false,  false, false, true,  false, false},
    {OpKind::skipped_loop,         false, false,  false, false, true,  false, true },
    {OpKind::ladder,               false, true,   false, false, false, false, true },
    {OpKind::open_unmatched,       false, false,  false, false, false, false, false},
    {OpKind::close_unmatched,      false, false,  false, false, false, true, false},
    {OpKind::input,                false, false,  false, false, false, true, false},
    {OpKind::end_program,          false, false,  false, false, false, true, false},
    {OpKind::end_text,             false, false,  false, false, false, true, false},
};
constexpr bool traits_in_order() {
    for (std::size_t k = 0; k < std::size(op_kind_traits); ++k)
        if (static_cast<std::size_t>(op_kind_traits[k].kind) != k) return false;
    return std::size(op_kind_traits) == op_kind_count;
}
static_assert(traits_in_order(), "op_kind_traits has a row for each kind, in OpKind's order");
constexpr const OpKindTraits& traits_of(OpKind kind) {
    return op_kind_traits[static_cast<std::size_t>(kind)];
}

// The flag in a block's value: the block holds a loop.
constexpr std::uint8_t block_holds_loop = 1;
// A block's first operation that goes on from a block ended at an operation's room: a look at
// the keyboard is due before it as at a loop's ], its terms' count the work since the last.
constexpr std::uint8_t block_looks_first = 2;

// Offsets, limits and shifts within a block are less than memory's width apart, and fit 16 bits.
using CellOffset = std::int16_t;

// A change of one cell: memory[mp + offset] := (cell & keep) + value. + and - give keep 255 and
// their sum as value; a clear loop gives keep 0. A copy loop, which counts its cell down to 0 by
// an odd step, is a term with mult not 0: its cell becomes 0, n := old cell * mult is its number
// of passes, and each of the `factor` terms that follow adds n * its value to its cell, or with
// keep 0 sets its cell to value when n is not 0 (a loop computed in closed form).
// An output is a term of its own, of an output_terms operation: mult 0 and the output mark in
// factor, which no other term with mult 0 has (it changes nothing, keep 255 and value 0).
struct Term {
    std::int32_t offset = 0;
    std::uint8_t keep = 255;
    std::uint8_t value = 0;
    std::uint8_t factor = 0;
    std::uint8_t mult = 0;

    static constexpr std::uint8_t output_mark = 1;
    bool is_output() const { return mult == 0 && factor == output_mark; }
    static Term output(std::int32_t cell) {
        Term t;
        t.offset = cell;
        t.factor = output_mark;
        return t;
    }
};
static_assert(sizeof(Term) == 8);

// A block's terms are read a member at a time, in this way alone: a change of one cell (mult
// 0), or a copy loop with its `factor` terms after it. The member after t, and a copy loop's
// factor terms.
inline const Term* next_member(const Term* t) { return t + 1 + (t->mult == 0 ? 0 : t->factor); }
inline const Term* factors_end(const Term* copy) { return copy + 1 + copy->factor; }

// A ladder's rung, the terms of the block after its [: the term of the ladder's own cell, which
// counts it down by an odd step.
inline const Term* rung_counter(const Term* first, const Term* end) {
    while (first != end && first->offset != 0) ++first;
    return first;
}

// 36 bytes: the fields that no kind uses together share their room.
struct Op {
    OpKind kind = OpKind::end_text;

private:
    std::uint8_t m_value = 0;  // read as holds_loop(), rungs() or checks(), by kind

public:
    std::uint16_t term_count = 0;
    CellOffset offset = 0;
    CellOffset limit = 0;

private:
    CellOffset m_shift = 0;  // read as mp_move(), scan_step() or inner_ahead(), by kind

public:
    // A run of < > alone before the unit is carried out first, as a block without terms would
    // be: when mp + pre_offset lies in 0 .. pre_limit, mp += pre_shift; else the plain walk from
    // entry. pre_limit -1: no such run. entry is where the unit's text begins, moves included.
    CellOffset pre_offset = 0;
    CellOffset pre_limit = -1;
    CellOffset pre_shift = 0;

private:
    union {
        std::int32_t m_first_term = 0;  // first_term(): into CompiledProgram::terms
        std::int32_t m_jump;            // partner(): the operation of the other bracket
    };
    union {
        std::int32_t m_end = 0;  // close_pos(): the ] of a loop unit
        std::int32_t m_cost;     // pass_cost(): the loop work of one pass
    };

public:
    std::int32_t pos = 0;  // where the unit starts in source_text; the same for all of a block
    std::int32_t entry = 0;
    // A block's first operation: its reach without the copy loops that reach farther, which
    // machine code carries out only when their cell is not 0, and checks then (the cell is one
    // no earlier term of the operation changes, and the loop's factor terms span all the cells
    // it moves over). mp + near_offset in 0 .. near_limit; offset and limit cover it all.
    CellOffset near_offset = 0;
    CellOffset near_limit = 0;

    // The fields whose meaning depends on the kind are read and written through these names
    // alone, each of which checks the kind it is asked of (in builds with assertions).
    // Blocks' first operations and block loops: the block holds a loop; it looks first.
    bool holds_loop() const {
        assert(traits_of(kind).starts_block);
        return (m_value & block_holds_loop) != 0;
    }
    bool looks_first() const {
        return (kind == OpKind::block || kind == OpKind::copy_block) &&
               (m_value & block_looks_first) != 0;
    }
    void set_looks_first() {
        assert(kind == OpKind::block || kind == OpKind::copy_block);
        m_value |= block_looks_first;
    }
    // Blocks' first operations and block loops: mp's move; a scan: its step.
    std::int32_t mp_move() const {
        assert(traits_of(kind).starts_block);
        return m_shift;
    }
    std::int32_t scan_step() const {
        assert(kind == OpKind::scan);
        return m_shift;
    }
    // A ladder: how many rungs it computes at most, and how many operations its innermost
    // loop's [ lies ahead of it (0: not linked, a plain [).
    std::uint8_t rungs() const {
        assert(kind == OpKind::ladder);
        return m_value;
    }
    std::int32_t inner_ahead() const {
        assert(kind == OpKind::ladder);
        return m_shift;
    }
    void set_inner_ahead(std::int32_t ahead) {
        assert(kind == OpKind::ladder);
        m_shift = static_cast<CellOffset>(ahead);
    }
    // A closed_close: its first checks() terms are checks, the rest the copy term.
    std::uint8_t checks() const {
        assert(kind == OpKind::closed_close);
        return m_value;
    }
    // The kinds that hold terms: where they start in CompiledProgram::terms.
    std::int32_t first_term() const {
        assert(traits_of(kind).holds_terms);
        return m_first_term;
    }
    // Its reach: the unit's cells from mp lie within memory when mp + offset is in 0 .. limit
    // (blocks' first operations, block loops, ladders' rungs, closed_close's passes).
    bool reach_fits(std::int32_t mp) const {
        return static_cast<std::uint32_t>(mp + offset) <= static_cast<std::uint32_t>(limit);
    }
    void set_reach(std::int32_t lo, std::int32_t hi, std::int32_t last) {
        offset = static_cast<CellOffset>(lo);
        limit = static_cast<CellOffset>(last - (hi - lo));
    }
    // The moves in front: none when pre_limit is -1. They start the unit's text at `from`.
    bool has_moves_in_front() const { return pre_limit >= 0; }
    void set_moves_in_front(std::int32_t lo, std::int32_t hi, std::int32_t move,
                            std::int32_t last, std::int32_t from) {
        pre_offset = static_cast<CellOffset>(lo);
        pre_limit = static_cast<CellOffset>(last - (hi - lo));
        pre_shift = static_cast<CellOffset>(move);
        entry = from;
    }
    bool moves_fit(std::int32_t mp) const {
        return static_cast<std::uint32_t>(mp + pre_offset) <= static_cast<std::uint32_t>(pre_limit);
    }
    // loop_open, loop_close and ladder: the partner operation.
    std::int32_t partner() const {
        assert(traits_of(kind).has_partner);
        return m_jump;
    }
    void set_partner(std::size_t op) {
        assert(traits_of(kind).has_partner);
        m_jump = static_cast<std::int32_t>(op);
    }
    // The ] of a loop unit (block loops, scan, skipped_loop, ladder).
    std::int32_t close_pos() const {
        assert(traits_of(kind).loop_unit);
        return m_end;
    }
    // loop_close and closed_close: the loop work of one pass, which the break budget counts.
    std::int32_t pass_cost() const {
        assert(kind == OpKind::loop_close || kind == OpKind::closed_close);
        return m_cost;
    }

    // An operation of a kind that needs no more than where its unit stands.
    static Op unit(OpKind kind, std::int32_t pos) {
        Op op;
        op.kind = kind;
        op.pos = pos;
        return op;
    }
    // Terms at first_term .. + count (blocks, terms, closed_close).
    static Op with_terms(OpKind kind, std::int32_t pos, std::int32_t first, std::size_t count) {
        Op op = unit(kind, pos);
        op.m_first_term = first;
        op.term_count = static_cast<std::uint16_t>(count);
        return op;
    }
    static Op scan(std::int32_t pos, std::int32_t close, std::int32_t step) {
        Op op = unit(OpKind::scan, pos);
        op.m_shift = static_cast<CellOffset>(step);
        op.m_end = close;
        return op;
    }
    static Op skipped_loop(std::int32_t pos, std::int32_t close) {
        Op op = unit(OpKind::skipped_loop, pos);
        op.m_end = close;
        return op;
    }
    static Op loop_close(std::int32_t pos, std::size_t partner, std::int32_t pass_cost) {
        Op op = unit(OpKind::loop_close, pos);
        op.set_partner(partner);
        op.m_cost = pass_cost;
        return op;
    }
    // A loop_open become a ladder's [, its inner loop linked once it is met (set_inner_ahead),
    // its partner once the loop closes.
    void make_ladder(std::int32_t rung_count, std::int32_t close) {
        assert(kind == OpKind::loop_open);
        kind = OpKind::ladder;
        m_value = static_cast<std::uint8_t>(rung_count);
        m_shift = 0;
        m_end = close;
    }
    // A ladder's [ that turns out to be a plain loop's after all.
    void make_loop_open() {
        assert(kind == OpKind::ladder);
        kind = OpKind::loop_open;
        m_value = 0;
        m_shift = 0;
        m_end = 0;
    }
    static Op closed_close(std::int32_t pos, std::int32_t first, std::size_t count,
                           std::size_t checks, std::int32_t pass_cost) {
        Op op = with_terms(OpKind::closed_close, pos, first, count);
        op.m_value = static_cast<std::uint8_t>(checks);
        op.m_cost = pass_cost;
        return op;
    }
    void set_near_reach(std::int32_t lo, std::int32_t hi, std::int32_t last) {
        near_offset = static_cast<CellOffset>(lo);
        near_limit = static_cast<CellOffset>(last - (hi - lo));
    }
    // An operation of a block: whether the block holds a loop, and mp's move (its first
    // operation's; 0 for the rest).
    void set_block(bool loop, std::int32_t move) {
        assert(traits_of(kind).holds_terms && kind != OpKind::closed_close);
        m_value = loop ? block_holds_loop : 0;
        m_shift = static_cast<CellOffset>(move);
    }
    // The operation moved behind `ops` more operations and `terms` more terms, as a part of the
    // translation is joined to the parts before it.
    void renumber(std::int32_t ops, std::int32_t terms) {
        if (traits_of(kind).holds_terms) m_first_term += terms;
        if (traits_of(kind).has_partner) m_jump += ops;
    }
    // A block's first operation made the loop that repeats it, from its [ at open to its ] at
    // close.
    void repeat_as_loop(std::int32_t open, std::int32_t close) {
        assert(kind == OpKind::block || kind == OpKind::copy_block);
        kind = kind == OpKind::block ? OpKind::block_loop : OpKind::copy_block_loop;
        pos = open;
        m_end = close;
    }
};
static_assert(sizeof(Op) == 36);

// The program's form: what the translation made of the text, and nothing about a run of it.
struct CompiledProgram {
    // In text order; the first operation of each unit is the only one that carries out from
    // its pos, and the last is end_text. Empty when the text has not been translated: then Run
    // and Loop pass use the plain engine.
    std::vector<Op, ReservedAllocator<Op>> ops;
    std::vector<Term, ReservedAllocator<Term>> terms;
    std::int32_t text_length = 0;
    std::uint32_t parts = 1;  // the parts it was translated in, each on a thread
};
// A scan loop from mp over memory's cells: mp moved by shift while its cell is not 0 and
// the move stays within memory; the mp reached.
std::int32_t scan_cells(const std::uint8_t* memory, std::int32_t mp, std::int32_t shift);

// The nine characters that the engines carry out; every other byte is commentary.
constexpr bool is_command_char(unsigned char c) {
    switch (c) {
    case '+': case '-': case '<': case '>': case '.': case ',': case '[': case ']': case '@':
        return true;
    default:
        return false;
    }
}
}  // namespace queltrix
