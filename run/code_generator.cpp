// The code of each kind of operation, written with the encoder, its stubs out of the way; and of
// a segment of them. The generator is this file's alone, so that the compiler may fold its
// functions into one another as it would within one unit.
#include "run/code_generator.h"

#ifdef QUELTRIX_NATIVE_X86_64

#include <sys/mman.h>
#include <unistd.h>

#include "run/machine_memory.h"
#include "run/worker_thread.h"

namespace queltrix::x86 {
namespace {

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

void Generator::look(std::int32_t cost, NativeExit reason, std::size_t op) {
    if (m_looks == NativeLooks::counted) {
        e.sub_budget_imm(cost);
        exit_to(e.jcc(sign), reason, op);
        return;
    }
    e.test_look_flag();
    exit_to(e.jcc(not_equal), reason, op);
}

std::optional<std::size_t> Generator::reach_fails(std::int32_t offset, std::int32_t limit) {
    if (offset == 0 && limit >= memory_last) return std::nullopt;  // mp is always within memory
    // A reach on one side of mp can leave memory only at that side's end.
    if (offset >= 0) {
        e.cmp_mp_imm(limit - offset);  // mp + offset <= limit
        return e.jcc(above);
    }
    if (limit - offset >= memory_last) {
        e.cmp_mp_imm(-offset);  // 0 <= mp + offset
        return e.jcc(below);
    }
    e.lea_mp(scratch_reg, offset);
    e.cmp_reg_imm(scratch_reg, limit);
    return e.jcc(above);
}

// Whether mp + offset stays within 0 .. limit on the side that a move by `shift` goes
// towards, wherever mp is in memory.
bool fits_ahead(std::int32_t offset, std::int32_t limit, std::int32_t shift) {
    return shift > 0 ? limit - offset >= memory_last : offset >= 0;
}

std::optional<std::size_t> Generator::reach_ahead_fails(std::int32_t offset, std::int32_t limit,
                                                        std::int32_t shift) {
    if (fits_ahead(offset, limit, shift)) return std::nullopt;
    if (shift > 0) {
        e.cmp_mp_imm(limit - offset);  // mp + offset <= limit
        return e.jcc(above);
    }
    e.cmp_mp_imm(-offset);  // 0 <= mp + offset
    return e.jcc(below);
}

void Generator::check_reach(std::int32_t offset, std::int32_t limit, NativeExit reason,
                            std::size_t op) {
    if (std::optional<std::size_t> fails = reach_fails(offset, limit)) exit_to(*fails, reason, op);
}

// Whether each term changes a cell of its own, none a copy loop: then no cell is held, and each
// term is its change in memory. Found for the few terms of most blocks.
bool changes_each_cell_once(const Term* first, const Term* end) {
    constexpr std::ptrdiff_t most = 16;
    if (end - first > most) return false;
    for (const Term* t = first; t != end; ++t) {
        if (t->mult != 0) return false;
        for (const Term* u = first; u != t; ++u)
            if (u->offset == t->offset) return false;
    }
    return true;
}

void Generator::held_terms(const Term* first, const Term* end,
                           const CellFacts& known) {
    if (known.empty() && changes_each_cell_once(first, end)) {
        for (const Term* t = first; t != end; ++t) change_in_memory(*t);
        return;
    }
    if (!m_cells.start(first, end, known)) return;
    for (const Term* t = first; t != end;) {
        if (t->mult != 0) {
            t = held_copy_loop(t);
            continue;
        }
        held_change(*t);
        ++t;
    }
    if (m_note_choices && m_cells.holds_any()) took(NativeChoice::held_cells);
    m_cells.finish(first, end, known);
}

void Generator::change_in_memory(const Term& t) {
    if (t.keep == 0) {
        e.mov_cell_imm(t.offset, t.value);
        return;
    }
    if (t.keep != 255) e.and_cell_imm(t.offset, t.keep);
    if (t.value != 0) e.add_cell_imm(t.offset, t.value);
}

void Generator::held_change(const Term& t) {
    HeldCells& cells = m_cells;
    const std::optional<std::uint8_t> was = cells.known_value(t.offset);
    if (was || t.keep == 0) {
        // The cell gets a known value: set, not changed.
        const auto value = static_cast<std::uint8_t>((was.value_or(0) & t.keep) + t.value);
        if (cells.is_held(t.offset))
            e.mov_reg_imm(cells.change(t.offset, false), value);
        else if (!was || *was != value)
            e.mov_cell_imm(t.offset, value);
        cells.learn(t.offset, value);
        return;
    }
    if (!cells.is_held(t.offset)) {
        change_in_memory(t);
        return;
    }
    const Reg r = cells.change(t.offset, true);
    if (t.keep != 255) e.and_reg_imm(r, t.keep);
    if (t.value != 0) e.add_reg_imm(r, t.value);
}

// A copy loop's number of passes, from its cell in memory, into passes_reg; the cell becomes 0.
void Generator::passes_from_memory(const Term& copy) {
    e.load_cell(passes_reg, copy.offset);
    if (copy.mult == 255)
        e.neg_reg(passes_reg);
    else if (copy.mult != 1)
        e.imul_reg_imm(passes_reg, passes_reg, copy.mult);
    e.mov_cell_imm(copy.offset, 0);
}

const Term* Generator::held_copy_loop(const Term* t) {
    HeldCells& cells = m_cells;
    const Term* const first_factor = t + 1;
    const Term* const next = factors_end(t);
    if (cells.known_value(t->offset) == 0) return next;  // on 0 it changes nothing
    cells.learn(t->offset, 0);
    if (cells.is_held(t->offset)) {
        const Reg r = cells.change(t->offset, true);
        if (t->mult == 1 || t->mult == 255) {
            e.mov_reg(passes_reg, r);
            if (t->mult == 255) e.neg_reg(passes_reg);
        } else {
            e.imul_reg_imm(passes_reg, r, t->mult);
        }
        e.zero_reg(r);
    } else {
        passes_from_memory(*t);
    }
    bool sets = false;
    for (const Term* f = first_factor; f != next; ++f) {
        if (f->keep == 0)
            sets = true;
        else if (f->value != 0)  // else a cell the loop only moves over
            held_factor(*f);
    }
    if (sets) held_sets(first_factor, next);
    return next;
}

void Generator::held_factor(const Term& f) {
    HeldCells& cells = m_cells;
    if (const std::optional<std::uint8_t> was = cells.known_value(f.offset)) {
        // Known before: set to it plus n * value.
        Reg to = passes_reg;
        if (f.value != 1 || *was != 0) {
            to = product_reg;
            if (f.value == 1 || f.value == 255) {
                e.mov_reg(product_reg, passes_reg);
                if (f.value == 255) e.neg_reg(product_reg);
            } else {
                e.imul_reg_imm(product_reg, passes_reg, f.value);
            }
            if (*was != 0) e.add_reg_imm(product_reg, *was);
        }
        if (cells.is_held(f.offset))
            e.mov_reg(cells.change(f.offset, false), to);
        else
            e.store_cell(to, f.offset);
        cells.learn(f.offset, std::nullopt);
        return;
    }
    if (!cells.is_held(f.offset)) return add_passes_times(f.value, f.offset);
    Reg from = passes_reg;
    if (f.value != 1 && f.value != 255) {
        e.imul_reg_imm(product_reg, passes_reg, f.value);
        from = product_reg;
    }
    const Reg r = cells.change(f.offset, true);
    if (f.value == 255)
        e.sub_reg(r, from);
    else
        e.add_reg(r, from);
}

void Generator::add_passes_times(std::uint8_t value, std::int32_t offset) {
    if (value == 1) return e.add_cell(passes_reg, offset);
    if (value == 255) return e.sub_cell(passes_reg, offset);
    e.imul_reg_imm(product_reg, passes_reg, value);
    e.add_cell(product_reg, offset);
}

void Generator::held_sets(const Term* first_factor, const Term* next) {
    HeldCells& cells = m_cells;
    for (const Term* g = first_factor; g != next; ++g) {
        if (g->keep != 0) continue;
        cells.learn(g->offset, std::nullopt);
        cells.changed_in_register(g->offset);
    }
    e.test_byte(passes_reg);
    const std::size_t none = e.jcc(equal);
    for (const Term* g = first_factor; g != next; ++g) {
        if (g->keep != 0) continue;
        if (const std::optional<Reg> r = cells.changed_in_register(g->offset))
            e.mov_reg_imm(*r, g->value);
        else
            e.mov_cell_imm(g->offset, g->value);
    }
    e.patch_rel32(none, e.here());
}

void Generator::terms(const Op& op, bool guarded, std::size_t first) {
    const Term* end = terms_of(m_p, op) + op.term_count;
    const Term* t = terms_of(m_p, op) + first;
    if (!guarded) {
        held_terms(t, end);
        return;
    }
    while (t != end) {
        if (t->mult == 0) {
            change_in_memory(*t);
            ++t;
            continue;
        }
        // A copy loop: n := cell * mult, the cell becomes 0, each factor term adds n * value.
        // Guarded, one that reaches beyond the block's near reach is carried out only when its
        // cell is not 0 (the checks before saw to its reach then); at 0 it changes nothing.
        std::optional<std::size_t> skip;
        if (guarded && reaches_far(op, t)) {
            e.cmp_cell_zero(t->offset);
            skip = e.jcc(equal);
        }
        passes_from_memory(*t);
        const Term* const first_factor = t + 1;
        const Term* f = first_factor;
        t = factors_end(t);
        bool sets = false;
        for (; f != t; ++f) {
            if (f->keep == 0) {
                sets = true;
            } else if (f->value != 0) {  // 0: a cell the loop only moves over
                add_passes_times(f->value, f->offset);
            }
        }
        // A loop in closed form sets its cells when it passes at all: when n is not 0.
        if (sets) {
            e.test_byte(passes_reg);
            const std::size_t none = e.jcc(equal);
            for (const Term* g = first_factor; g != t; ++g)
                if (g->keep == 0) e.mov_cell_imm(g->offset, g->value);
            e.patch_rel32(none, e.here());
        }
        if (skip) e.patch_rel32(*skip, e.here());
    }
}

// The cells a copy loop's terms span, its own cell included.
std::pair<std::int32_t, std::int32_t> copy_span(const Term* t) {
    std::int32_t lo = t->offset;
    std::int32_t hi = t->offset;
    for (const Term* f = t + 1; f != factors_end(t); ++f) {
        lo = std::min(lo, f->offset);
        hi = std::max(hi, f->offset);
    }
    return {lo, hi};
}

bool Generator::reaches_far(const Op& op, const Term* t) const {
    if (t->mult == 0) return false;
    // More of a block: its first operation checked all of the block's reach.
    if (!traits_of(op.kind).starts_block) return false;
    const auto [lo, hi] = copy_span(t);
    return lo < op.near_offset || hi > op.near_offset + (memory_last - op.near_limit);
}

bool Generator::has_far_reach(const Op& op) const {
    const auto at = static_cast<std::size_t>(&op - m_p.ops.data()) - m_far_from;
    return at < m_far.size() ? m_far[at] != 0 : finds_far_reach(op);
}

bool Generator::finds_far_reach(const Op& op) const {
    // No copy loop, or none whose reach the operation's first check leaves out.
    if (!traits_of(op.kind).copies || !traits_of(op.kind).starts_block) return false;
    if (op.offset == 0 && op.limit >= memory_last) return false;  // the reach is mp's cell alone
    const Term* t = terms_of(m_p, op);
    const Term* end = t + op.term_count;
    for (; t != end; t = next_member(t))
        if (reaches_far(op, t)) return true;
    return false;
}

void Generator::check_far_reach(const Op& op, std::size_t i) {
    const Term* t = terms_of(m_p, op);
    const Term* end = t + op.term_count;
    for (; t != end; t = next_member(t)) {
        if (!reaches_far(op, t)) continue;
        e.cmp_cell_zero(t->offset);
        const std::size_t skip = e.jcc(equal);
        const auto [lo, hi] = copy_span(t);
        check_reach(lo, memory_last - (hi - lo), NativeExit::walk_from_pos, i);
        e.patch_rel32(skip, e.here());
    }
}

void Generator::careful_terms(const Op& op, std::size_t i, bool near_too) {
    if (near_too) check_reach(op.near_offset, op.near_limit, NativeExit::walk_from_pos, i);
    check_far_reach(op, i);
    terms(op, true);
}

// The rungs entered, m := min(cell * mult, rungs), at once: each cell the rung changes gains m
// times its change, the ladder's own cell last, whose flags then tell whether it is 0.
void Generator::ladder(const Op& op, std::size_t i) {
    // Loop pass takes it as a loop_open, and the rungs one at a time after it.
    if (m_loop_pass) {
        e.cmp_cell_zero(0);
        exit_to(e.jcc(equal), NativeExit::loop_left, i);
        return;
    }
    const std::size_t past = static_cast<std::size_t>(op.partner()) + 1;
    e.cmp_cell_zero(0);
    to_op(e.jcc(equal), past);
    check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    const Op& rung = m_p.ops[i + 1];
    const Term* t = terms_of(m_p, rung);
    const Term* end = t + rung.term_count;
    const Term* counter = rung_counter(t, end);
    const std::uint8_t mult = passes_per_count(counter->value);
    e.load_cell(passes_reg, 0);  // zero-extended
    if (mult != 1) {
        if (mult == 255)
            e.neg_reg(passes_reg);
        else
            e.imul_reg_imm(passes_reg, passes_reg, mult);
        e.zero_extend_byte(passes_reg);
    }
    e.mov_reg_imm(product_reg, std::uint32_t{op.rungs()});
    e.min_reg(passes_reg, product_reg);
    for (const Term* c = t; c != end; ++c)
        if (c != counter && c->value != 0) add_passes_times(c->value, c->offset);
    add_passes_times(counter->value, counter->offset);
    to_op(e.jcc(equal), past);
    to_op(e.jmp(), i + static_cast<std::size_t>(op.inner_ahead()));
    return;
}

// Where an operation that ends a loop goes on, its cell is 0: the ]s of conditionals right after
// it, with nothing between, pass, and Run goes on past two or more of them at once. Entries
// at those ]s from elsewhere still test their cell. Loop pass stops at each of them.
void Generator::pass_closes(std::size_t i) {
    if (m_loop_pass || !traits_of(m_p.ops[i].kind).ends_loop) return;
    std::size_t past = i + 1;
    while (m_p.ops[past].kind == OpKind::if_close && m_p.ops[past].pre_limit < 0) ++past;
    // Past one test, the jump gains nothing.
    if (past > i + 2) to_op(e.jmp(), past);
}

bool Generator::walked_in_loop_pass(const Op& op) const {
    if (!m_loop_pass) return false;
    // A block that holds a loop: Loop pass stops after that loop; the passes left of a
    // closed_close hold loops.
    return (traits_of(op.kind).starts_block && op.holds_loop()) || op.kind == OpKind::closed_close;
}

void Generator::block(const Op& op, std::size_t i) {
    if (!has_far_reach(op)) {
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
        terms(op);
        e.add_mp_imm(op.mp_move());
        return;
    }
    took(NativeChoice::careful);
    const std::size_t careful = *reach_fails(op.offset, op.limit);
    terms(op);
    const std::size_t joined = e.here();
    e.patch_rel32(careful, out_of_the_way(i, {NativeExit::walk_from_pos}, [&] {
                      careful_terms(op, i, true);
                      e.patch_rel32(e.jmp(), joined);
                  }));
    e.add_mp_imm(op.mp_move());
    return;
}

void Generator::block_loop(const Op& op, std::size_t i) {
    // Each pass tests its cell once, at its end. A loop that moves mp passes at most until
    // its reach leaves memory, so it needs no look of its own (counted looks take its passes
    // off the budget when it is left); one that stays in place may never end, and looks at
    // each pass.
    // Where every pass leaves cells known, the first pass is a code of its own, and the
    // passes after it set those cells rather than change them.
    e.cmp_cell_zero(0);
    const std::size_t done = e.jcc(equal);
    const Term* const first_term = terms_of(m_p, op);
    CellFacts& after_pass = m_after_pass;
    left_by_every_pass(first_term, first_term + op.term_count, after_pass);
    for (auto& k : after_pass) k.first -= op.mp_move();
    if (op.mp_move() == 0)
        block_loop_in_place(op, i, after_pass);
    else if (changes_by_vectors(m_p, op))
        block_loop_by_vectors(op, i);
    else
        block_loop_moving(op, i, after_pass);
    e.patch_rel32(done, e.here());
    left_in_loop_pass(i);
    return;
}

// Its cell is not 0. The first passes go one at a time; then, 16 cells at a time, where none
// of the stride's cells ahead is 0, all of them change and mp moves past them; the passes left,
// up to the first 0 of the stride, go one at a time. Reads past an end stop at a margin's 0: the
// check where the loop stops then takes back the last pass's change, and the plain walk makes
// that pass from the [ with mp on its cell, stopping on the move that leaves memory.
void Generator::block_loop_by_vectors(const Op& op, std::size_t i) {
    const std::size_t walk = stub(NativeExit::walk_from_pos, i);
    took(NativeChoice::vectors);
    took(NativeChoice::reads_margins);
    // The first pass's moves behind it are the only ones that can leave memory there.
    if (reaches_behind(op)) {
        took(NativeChoice::reaches_behind);
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    }
    const bool counted = m_looks == NativeLooks::counted;
    const std::int32_t shift = op.mp_move();
    const std::uint8_t change = terms_of(m_p, op)->value;
    const std::uint32_t bits = lane_bits(shift);
    std::array<std::uint64_t, 2> changes{};
    for (std::int32_t b = 0; b < vector_cells; ++b)
        if ((bits >> b & 1) != 0)
            changes[static_cast<std::size_t>(b / 8)] |= std::uint64_t{change} << (b % 8 * 8);
    const std::int32_t from = vector_from(shift);
    if (counted) e.keep_mp();
    grouped.emplace_back(static_cast<std::uint32_t>(i), vector_mark);
    e.add_cell_imm(0, change);
    // First passes one at a time, written out, as most such loops end within them.
    std::vector<std::size_t>& ended = m_found_left;
    ended.clear();
    for (std::int32_t k = 0; k < moves_before_vectors; ++k) {
        e.move_mp_wide(shift);
        e.cmp_cell_zero(0);
        ended.push_back(e.jcc(equal));
        e.add_cell_imm(0, change);
    }
    e.zero_vector_of_cells();
    e.vector_of_changes(changes[0], changes[1]);
    const std::size_t top = e.here();
    e.load_16_cells(from);
    e.keep_loaded_cells();
    e.zero_cells_to_bits();
    e.and_scratch_imm(static_cast<std::int32_t>(bits));
    const std::size_t found = e.jcc(not_equal);
    e.store_changed_cells(from);
    e.move_mp_wide(vector_lanes(shift) * shift);
    e.jmp_back(top);
    // The passes left, within the last 16 cells.
    e.patch_rel32(found, e.here());
    const std::size_t one = e.here();
    e.move_mp_wide(shift);
    e.cmp_cell_zero(0);
    const std::size_t left = e.jcc(equal);
    e.add_cell_imm(0, change);
    e.jmp_back(one);
    e.patch_rel32(left, e.here());
    for (std::size_t at : ended) e.patch_rel32(at, e.here());
    stopped_past_an_end(shift, walk, change);
    if (counted) e.charge_moves(shift, op.term_count + 1);
}

// mp stays, and so does the reach, checked once; on the careful path the reach of a copy loop
// that reaches farther is checked at each pass, as its cell may change from one pass to the
// next.
void Generator::block_loop_in_place(const Op& op, std::size_t i,
                                    const CellFacts& after_pass) {
    const bool far = has_far_reach(op);
    std::optional<std::size_t> careful;
    if (far) took(NativeChoice::careful);
    if (far)
        careful = reach_fails(op.offset, op.limit);
    else
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    std::size_t top = e.here();
    terms(op);
    if (passes_once(after_pass)) {
        // A conditional: its pass leaves the cell 0, so the code goes straight on, with no
        // look of its own; counted looks still take the pass off the budget, as the operations
        // do.
        took(NativeChoice::conditional);
        if (m_looks == NativeLooks::counted) look(op.term_count + 1, NativeExit::loop_budget, i);
        if (far) e.patch_rel32(*careful, careful_passes_in_place(op, i, e.here()));
        return;
    }
    look(op.term_count + 1, NativeExit::loop_budget, i);
    e.cmp_cell_zero(0);
    std::optional<std::size_t> first_left;
    if (!after_pass.empty()) {
        // Peeled: the passes after the first.
        took(NativeChoice::peeled);
        first_left = e.jcc(equal);
        top = e.here();
        const Term* const first_term = terms_of(m_p, op);
        held_terms(first_term, first_term + op.term_count, after_pass);
        look(op.term_count + 1, NativeExit::loop_budget, i);
        e.cmp_cell_zero(0);
    }
    e.jcc_back(not_equal, top);
    if (first_left) e.patch_rel32(*first_left, e.here());
    if (far) e.patch_rel32(*careful, careful_passes_in_place(op, i, e.here()));
}

// Out of the way: the passes of a loop in place that reaches far, each checked; then on at
// `left`. Where it starts.
std::size_t Generator::careful_passes_in_place(const Op& op, std::size_t i, std::size_t left) {
    return out_of_the_way(i, {NativeExit::walk_from_pos, NativeExit::loop_budget}, [&] {
        check_reach(op.near_offset, op.near_limit, NativeExit::walk_from_pos, i);
        const std::size_t careful_top = e.here();
        careful_terms(op, i, false);
        look(op.term_count + 1, NativeExit::loop_budget, i);
        e.cmp_cell_zero(0);
        e.jcc_back(not_equal, careful_top);
        e.patch_rel32(e.jmp(), left);
    });
}

// mp moves one way, so once a pass's reach fits memory, the reach of the passes after it can
// leave memory only on that side: the first pass checks both ends, the passes after it the one
// ahead. A careful pass starts over with both.
void Generator::block_loop_moving(const Op& op, std::size_t i,
                                  const CellFacts& after_pass) {
    const bool far = has_far_reach(op);
    const bool counted = m_looks == NativeLooks::counted;
    if (far) took(NativeChoice::careful);
    if (reaches_behind(op)) took(NativeChoice::reaches_behind);
    if (reaches_ahead(op)) took(NativeChoice::reaches_ahead);
    if (counted) e.keep_mp();
    const std::size_t both = e.here();
    std::vector<std::size_t>& careful = m_careful;
    careful.clear();
    auto fails_to = [&](std::optional<std::size_t> fails) {
        if (!fails) return;
        if (far)
            careful.push_back(*fails);
        else
            exit_to(*fails, NativeExit::walk_from_pos, i);
    };
    fails_to(reach_fails(op.offset, op.limit));
    // A short pass has a code of its own for the first pass too, in place of a jump past the
    // check of the passes after it.
    const bool ahead_fits = fits_ahead(op.offset, op.limit, op.mp_move());
    const bool first_apart =
        !after_pass.empty() || (!ahead_fits && op.term_count <= max_first_pass_terms);
    std::optional<std::size_t> first_left;
    if (first_apart) {
        took(after_pass.empty() ? NativeChoice::first_pass_apart : NativeChoice::peeled);
        first_left = first_pass_moving(op);
    }
    // Where whole groups fit, the passes go in them; nearer the end, one at a time, which
    // they do not come back from.
    std::vector<std::size_t>& group_left = m_group_left;
    group_left.clear();
    std::optional<std::size_t> near_end;
    if (const std::int32_t group = passes_per_group(op); group > 1) {
        const std::size_t group_top = e.here();
        took(NativeChoice::grouped);
        near_end = group_fails(op, group);
        grouped.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(group));
        grouped_passes(op, after_pass, group, group_top, group_left);
    }
    std::size_t top = e.here();
    if (!ahead_fits) {
        std::optional<std::size_t> into;
        if (!first_apart && !near_end) into = e.jmp();
        top = e.here();
        fails_to(reach_ahead_fails(op.offset, op.limit, op.mp_move()));
        if (into) e.patch_rel32(*into, e.here());
    }
    if (near_end) e.patch_rel32(*near_end, top);
    const Term* const first_term = terms_of(m_p, op);
    held_terms(first_term, first_term + op.term_count, after_pass);
    e.add_mp_imm(op.mp_move());
    e.cmp_cell_zero(0);
    e.jcc_back(not_equal, top);
    if (first_left) e.patch_rel32(*first_left, e.here());
    for (std::size_t at : group_left) e.patch_rel32(at, e.here());
    if (far) {
        const std::size_t at = careful_passes_moving(op, i, both, e.here());
        for (std::size_t from : careful) e.patch_rel32(from, at);
    }
    if (counted) e.charge_moves(op.mp_move(), op.term_count + 1);
}

// The first pass of a loop that moves mp, as a code of its own; the jump taken when the loop
// is left after it.
std::size_t Generator::first_pass_moving(const Op& op) {
    terms(op);
    e.add_mp_imm(op.mp_move());
    e.cmp_cell_zero(0);
    return e.jcc(equal);
}

std::size_t Generator::group_fails(const Op& op, std::int32_t passes) {
    const std::int32_t span = (passes - 1) * op.mp_move();
    // The last pass's reach ahead: mp + span + offset within 0 .. limit.
    if (op.mp_move() > 0) {
        e.cmp_mp_imm(op.limit - op.offset - span);
        return e.jcc(above);
    }
    e.cmp_mp_imm(-op.offset - span);
    return e.jcc(below);
}

// Each pass of the group changes its cells at offsets moved by the passes before it, and tests
// the cell the next pass starts on; the last moves mp for them all and goes back to `top`.
void Generator::grouped_passes(const Op& op, const CellFacts& after_pass, std::int32_t passes,
                               std::size_t top, std::vector<std::size_t>& left) {
    const std::int32_t shift = op.mp_move();
    const Term* const first_term = terms_of(m_p, op);
    std::vector<std::size_t>& found = m_found;
    found.clear();
    for (std::int32_t k = 0; k < passes; ++k) {
        const std::int32_t by = k * shift;
        m_moved_terms.assign(first_term, first_term + op.term_count);
        for (Term& t : m_moved_terms) t.offset += by;
        CellFacts& known = m_known;
        known.assign(after_pass.begin(), after_pass.end());
        for (auto& fact : known) fact.first += by;
        held_terms(m_moved_terms.data(), m_moved_terms.data() + m_moved_terms.size(), known);
        if (k + 1 < passes) {
            e.cmp_cell_zero(by + shift);
            found.push_back(e.jcc(equal));
        }
    }
    e.add_mp_imm(passes * shift);
    e.cmp_cell_zero(0);
    e.jcc_back(not_equal, top);
    left.push_back(e.jmp());
    // Left after pass k + 1 of the group: mp moves by its passes.
    for (std::size_t k = found.size(); k-- > 0;) {
        e.patch_rel32(found[k], e.here());
        e.add_mp_imm(static_cast<std::int32_t>(k + 1) * shift);
        left.push_back(e.jmp());
    }
}

// Out of the way: a careful pass of a loop that moves mp and reaches far, back to the check of
// both ends at `both`, or on at `left`. Where it starts.
std::size_t Generator::careful_passes_moving(const Op& op, std::size_t i, std::size_t both,
                                             std::size_t left) {
    return out_of_the_way(i, {NativeExit::walk_from_pos}, [&] {
        careful_terms(op, i, true);
        e.add_mp_imm(op.mp_move());
        e.cmp_cell_zero(0);
        e.jcc_back(not_equal, both);
        e.patch_rel32(e.jmp(), left);
    });
}

void Generator::scan(const Op& op, std::size_t i) {
    // Moves of up to the margins' width read past an end of memory, where the margins' zeros
    // stop them at the first move out, and check the end once, where they stop. Wider moves go
    // four to a test against memory's ends; near an end, one to a test. A move that would leave
    // memory leaves the rest to the plain walk, which stops on it. Moves of one cell call
    // scan_cells after a few, as it looks for the zero many cells at a time.
    const std::size_t walk = stub(NativeExit::walk_from_pos, i);
    const std::int32_t shift = op.scan_step();
    const std::int32_t step = shift < 0 ? -shift : shift;
    std::vector<std::size_t>& done = m_done;
    done.clear();
    e.cmp_cell_zero(0);
    done.push_back(e.jcc(equal));
    if (step > 1 && 4 * std::int64_t{step} <= memory_last) {
        scan_strided(shift, walk, i);
    } else if (4 * std::int64_t{step} <= memory_last) {
        took(NativeChoice::scan_call);
        took(NativeChoice::reads_margins);
        scan_by_one(shift, walk, done);
    } else {
        took(NativeChoice::scan_call);
        e.call_scan(shift, m_looks == NativeLooks::counted);
        e.cmp_cell_zero(0);
        e.patch_rel32(e.jcc(not_equal), walk);
    }
    for (std::size_t at : done) e.patch_rel32(at, e.here());
    left_in_loop_pass(i);
    return;
}

std::size_t Generator::moves_fail(Emitter& to, std::int32_t shift, std::int32_t moves) {
    if (shift > 0) {
        to.cmp_mp_imm(memory_last - moves * shift);
        return to.jcc(above);
    }
    to.cmp_mp_imm(moves * -shift);
    return to.jcc(below);
}

Generator::Group Generator::group_of(std::int32_t shift, std::int32_t moves, bool checked) {
    Group g{checked ? moves_fail(e, shift, moves) : 0, {}, moves};
    for (std::int32_t k = 0; k + 1 < moves; ++k) {
        e.cmp_cell_zero((k + 1) * shift);
        g.found[static_cast<std::size_t>(k)] = e.jcc(equal);
    }
    e.move_mp_wide(moves * shift);
    e.cmp_cell_zero(0);
    return g;
}

void Generator::moves_found(const std::vector<Group>& groups, std::int32_t shift,
                            std::vector<std::size_t>& to_end) {
    for (auto k = static_cast<std::size_t>(groups.front().moves - 1); k-- > 0;) {
        for (const Group& g : groups) e.patch_rel32(g.found[k], e.here());
        e.move_mp_wide(static_cast<std::int32_t>(k + 1) * shift);
        if (k > 0) to_end.push_back(e.jmp());
    }
}

void Generator::stopped_past_an_end(std::int32_t shift, std::size_t walk, std::uint8_t change) {
    // A 0 of a margin: mp back on the last cell within memory, which is not 0, with its pass's
    // change taken back, and the plain walk from the loop's [ stops on the move that leaves
    // memory.
    e.cmp_mp_wide(memory_last);
    e.patch_rel32(e.jcc(above), m_cold.here());
    m_cold.move_mp_wide(-shift);
    if (change != 0) m_cold.add_cell_imm(0, static_cast<std::uint8_t>(-change));
    m_cold.patch_rel32(m_cold.jmp(), walk);
}

void Generator::scan_strided(std::int32_t shift, std::size_t walk, std::size_t i) {
    const bool counted = m_looks == NativeLooks::counted;
    const bool checked = !reads_margins(shift);
    if (counted) e.keep_mp();
    const std::int32_t moves = scan_group_moves(shift);
    took(checked ? NativeChoice::grouped : NativeChoice::reads_margins);
    if (scans_by_vectors(shift)) took(NativeChoice::vectors);
    grouped.emplace_back(static_cast<std::uint32_t>(i),
                         static_cast<std::uint8_t>(checked ? moves : 0));
    std::vector<std::size_t>& found_left = m_found_left;
    found_left.clear();
    const std::size_t top = e.here();
    std::vector<Group>& groups = m_scan_groups;
    groups.assign(1, group_of(shift, moves, checked));
    if (scans_by_vectors(shift)) {
        // The first groups written out, then 16 cells to a test.
        for (std::int32_t made = moves; made < moves_before_vectors; made += moves) {
            found_left.push_back(e.jcc(equal));
            groups.push_back(group_of(shift, moves, checked));
        }
        found_left.push_back(e.jcc(equal));
        scan_by_vectors(shift);
    } else {
        e.jcc_back(not_equal, top);
    }
    found_left.push_back(e.jmp());
    moves_found(groups, shift, found_left);
    for (std::size_t at : found_left) e.patch_rel32(at, e.here());
    if (!checked) stopped_past_an_end(shift, walk);
    const std::size_t left = e.here();
    if (counted) e.charge_cells_moved(shift);
    if (!checked) return;
    // Near an end, out of the way with the stubs: one move to a test.
    e.patch_rel32(groups.front().near_end, m_cold.here());
    const std::size_t one = m_cold.here();
    m_cold.patch_rel32(moves_fail(m_cold, shift, 1), walk);
    m_cold.add_mp_imm(shift);
    m_cold.cmp_cell_zero(0);
    m_cold.jcc_back(not_equal, one);
    m_cold.patch_rel32(m_cold.jmp(), left);
}

void Generator::scan_by_vectors(std::int32_t shift) {
    // Each test loads the 16 cells after mp's (before, moving left); the bits of the cells of
    // the stride among them, from the nearest, are lane_bits(shift). A move to the first of them
    // that is 0 ends the scan; where none is, mp moves past them all.
    const std::int32_t from = vector_from(shift);
    e.zero_vector_of_cells();
    const std::size_t first = e.jmp();
    const std::size_t next = e.here();
    e.move_mp_wide(vector_lanes(shift) * shift);
    e.patch_rel32(first, e.here());
    e.load_16_cells(from);
    e.zero_cells_to_bits();
    e.and_scratch_imm(static_cast<std::int32_t>(lane_bits(shift)));
    e.jcc_back(equal, next);
    if (shift > 0)
        e.lowest_bit_of_scratch();
    else
        e.highest_bit_of_scratch();
    e.mp_to_scratch_plus(from);
    grouped.back().second |= vector_mark;
}

void Generator::scan_by_one(std::int32_t shift, std::size_t walk, std::vector<std::size_t>& done) {
    std::vector<std::size_t>& found = m_found_left;
    found.clear();
    e.mov_reg_imm(groups_reg, inline_scan_groups_of_1);
    const std::size_t top = e.here();
    const Group g = group_of(shift, 4, false);
    found.push_back(e.jcc(equal));
    e.dec_reg(groups_reg);
    e.jcc_back(not_equal, top);
    e.call_scan(shift, m_looks == NativeLooks::counted);
    e.cmp_cell_zero(0);
    e.patch_rel32(e.jcc(not_equal), walk);
    done.push_back(e.jmp());
    m_scan_groups.assign(1, g);
    moves_found(m_scan_groups, shift, found);
    for (std::size_t at : found) e.patch_rel32(at, e.here());
    stopped_past_an_end(shift, walk);
}

void Generator::closed_close(const Op& op, std::size_t i) {
    // As a ]: the look first, then the test of the cell; the passes left when the checks of
    // what the first pass left hold and the reach of a pass fits memory.
    look(op.pass_cost(), NativeExit::close_budget, i);
    set_body(i);
    e.cmp_cell_zero(0);
    const std::size_t done = e.jcc(equal);
    const Term* t = terms_of(m_p, op);
    if (std::size_t{op.checks()} > 0) {
        const std::size_t walk = stub(NativeExit::walk_from_pos, i);
        for (const Term* c = t; c != t + std::size_t{op.checks()}; ++c) {
            e.cmp_cell_imm(c->offset, c->value);
            e.patch_rel32(e.jcc(not_equal), walk);
        }
    }
    check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    terms(op, false, std::size_t{op.checks()});
    e.patch_rel32(done, e.here());
    return;
}

void Generator::loop_open(const Op& op, std::size_t i) {
    e.cmp_cell_zero(0);
    if (m_loop_pass)
        exit_to(e.jcc(equal), NativeExit::loop_left, i);
    else
        to_op(e.jcc(equal), static_cast<std::size_t>(op.partner()) + 1);
    return;
}

void Generator::loop_close(const Op& op, std::size_t i) {
    // The budget goes first, so that a pass back takes one test of the cell; coming back
    // after a look at the keyboard, the code starts at that test.
    look(op.pass_cost(), NativeExit::close_budget, i);
    set_body(i);
    e.cmp_cell_zero(0);
    jcc_to_op(not_equal, static_cast<std::size_t>(op.partner()) + 1);
    left_in_loop_pass(i);
    return;
}

// The ] of a conditional, or a loop passed over: the plain walk when the cell is not 0.
void Generator::passed_when_zero(std::size_t i) {
    e.cmp_cell_zero(0);
    exit_to(e.jcc(not_equal), NativeExit::walk_from_pos, i);
    left_in_loop_pass(i);
    return;
}

void Generator::open_unmatched(std::size_t i) {
    e.cmp_cell_zero(0);
    exit_to(e.jcc(equal), NativeExit::unmatched, i);
    return;
}

// Each change in memory, each output the load of its cell and a call of the segment's output
// routine, after which the code goes on: nothing is held in a register across the calls. The
// cells are addressed from cell_base, which moves to the next cell whose offset a byte
// displacement does not reach.
void Generator::output_terms(const Op& op) {
    constexpr std::size_t ready_every = 256;  // terms, of the longest operations
    const Term* first = terms_of(m_p, op);
    if (op.term_count == 0) return;
    std::int32_t base = first->offset;
    e.rm(opcode::lea, cell_base, {memory_base, mp_reg, base}, Width::qword);
    for (const Term *t = first, *end = first + op.term_count; t != end; ++t) {
        if ((t - first) % ready_every == ready_every - 1)
            make_room_ready(ready_every * max_term_code);
        if (!fits_int8(t->offset - base)) {
            e.rm(opcode::lea, cell_base, {cell_base, Reg::rsp, t->offset - base}, Width::qword);
            base = t->offset;
        }
        const Mem cell{cell_base, Reg::rsp, t->offset - base};
        if (!t->is_output()) {
            if (t->keep == 0) {
                e.mi8(opcode::mov_rm8_imm8, Ext::mov, cell, t->value);
                continue;
            }
            if (t->keep != 255) e.mi8(opcode::group1_rm8_imm8, Ext::and_, cell, t->keep);
            if (t->value != 0) e.mi8(opcode::group1_rm8_imm8, Ext::add, cell, t->value);
            continue;
        }
        e.rm(opcode::movzx_r_rm8, arg_regs[1], cell, Width::dword);
        e.patch_rel32(e.call(), m_output_routine);
    }
    return;
}

// The operation is Run's: the code hands it back.
void Generator::hand_back(NativeExit reason, std::size_t i) {
    exit_to(e.jmp(), reason, i);
    m_handed_back = true;
}

void Generator::kind_code(const Op& op, std::size_t i) {
    switch (op.kind) {
    case OpKind::block:
    case OpKind::copy_block:
        return block(op, i);
    case OpKind::terms:
    case OpKind::copy_terms:
        terms(op);
        return;
    case OpKind::output_terms:
        return output_terms(op);
    case OpKind::walk:
        return hand_back(NativeExit::walk_from_pos, i);
    case OpKind::block_loop:
    case OpKind::copy_block_loop:
        return block_loop(op, i);
    case OpKind::scan:
        return scan(op, i);
    case OpKind::loop_open:
        return loop_open(op, i);
    case OpKind::loop_close:
        return loop_close(op, i);
    case OpKind::closed_close:
        return closed_close(op, i);
    case OpKind::ladder:
        return ladder(op, i);
    case OpKind::if_close:
    case OpKind::skipped_loop:
        return passed_when_zero(i);
    case OpKind::open_unmatched:
        return open_unmatched(i);
    case OpKind::close_unmatched:
        return hand_back(NativeExit::unmatched, i);
    case OpKind::input:
        return hand_back(NativeExit::input, i);
    case OpKind::end_program:
        return hand_back(NativeExit::end_program, i);
    case OpKind::end_text:
        return hand_back(NativeExit::end_text, i);
    }
}

void Generator::operation(std::size_t i) {
    const Op& op = m_p.ops[i];
    full[i] = static_cast<std::uint32_t>(e.here());
    m_next_op = i + 1;
    m_took = 0;
    while (!m_to_ops.empty() && m_to_ops.back().op == i) {
        e.patch_rel32(m_to_ops.back().at, full[i]);
        m_to_ops.pop_back();
    }
    if (op.pre_limit >= 0) {
        check_reach(op.pre_offset, op.pre_limit, NativeExit::walk_from_entry, i);
        e.add_mp_imm(op.pre_shift);
    }
    set_body(i);
    // A block that goes on from one ended at an operation's room looks first, as a ] does,
    // and goes on after it where it handed back.
    if (op.looks_first()) look(op.term_count, NativeExit::close_budget, i);
    if (walked_in_loop_pass(op)) {
        set_carried(i, NativeOp::walked_in_loop_pass);
        exit_to(e.jmp(), NativeExit::walk_from_pos, i);
    } else {
        m_handed_back = false;
        kind_code(op, i);
        set_carried(i, m_handed_back ? NativeOp::handed_back : NativeOp::compiled);
    }
    if (m_took != 0) choices.emplace_back(static_cast<std::uint32_t>(i), m_took);
}

void Generator::exit_code_into(Emitter& to) {
    m_epilogue = to.here();
    write_exit(to);
}

// The code jumps over the segment's exit code and stubs to its operations.
void Generator::start_segment(std::size_t first_op) {
    const std::size_t last_op = std::min(first_op + m_segment, m_p.ops.size());
    std::size_t room = exit_code_size() + output_routine_size();
    m_far.resize(last_op - first_op);
    m_far_from = first_op;
    for (std::size_t i = first_op; i < last_op; ++i) {
        const Op& op = m_p.ops[i];
        room += max_stubs_of(op);
        m_far[i - first_op] = finds_far_reach(op);
        if (m_far[i - first_op]) room += max_careful_code_of(op);
    }
    const std::size_t over = e.jmp();
    // Where the room would not lie within the mapping (the code has given up, or is too long
    // for it), the segment's code is counted but not written.
    const bool fits = !e.full() && e.here() + room <= e.end();
    m_cold = Emitter(fits ? m_mapping : nullptr, e.here(), room, m_reach);
    exit_code_into(m_cold);
    m_output_routine = m_cold.here();
    write_output_routine(m_cold);
    m_tail_at = 0;
    e.skip(room);
    e.patch_rel32(over, e.here());
}

void Generator::end_segment() {
    if (m_cold.full()) e.give_up(m_cold.why());
    gaps.push_back({m_cold.here(), m_cold.end()});
}

void Generator::make_room_ready(std::size_t code) {
#if defined(MADV_POPULATE_WRITE)
    constexpr std::size_t step = std::size_t{1} << 16;
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t from = e.here() / page * page;
    if (!m_mapping || e.full() || from + code < m_ready) return;
    const std::size_t start = std::max(from, m_ready);
    const std::size_t to = std::min(start + step, e.end() / page * page);
    if (to <= start) return;
    madvise(m_mapping + start, to - start, MADV_POPULATE_WRITE);
    m_ready = to;
#else
    (void)code;
#endif
}

NativeGiveUp Generator::generate() {
    const std::size_t n = m_p.ops.size();
    m_to_ops.reserve(3 * n);
    write_entry(e);
    for (std::size_t first = 0; first < n; first += m_segment) {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return NativeGiveUp::cancelled;
        if (e.full()) return e.why();
        segment_code(first);
    }
    for (const Patch& p : m_to_ops) e.patch_rel32(p.at, full[p.op]);
    if (e.full()) return e.why();
    return e.used() <= std::numeric_limits<std::uint32_t>::max() ? NativeGiveUp::none
                                                                 : NativeGiveUp::reach;
}

void Generator::segment_code(std::size_t first) {
    start_segment(first);
    for (std::size_t i = first; i < std::min(first + m_segment, m_p.ops.size()); ++i) {
        make_room_ready(max_code_of(m_p.ops[i]));
        operation(i);
        pass_closes(i);
    }
    end_segment();
}

NativeGiveUp Generator::make_segment(std::size_t first, std::size_t next) {
    const std::size_t last = std::min(first + m_segment, m_p.ops.size());
    m_to_ops.reserve(3 * (last - first));
    m_first_op = first;
    m_next_op = first;
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return NativeGiveUp::cancelled;
    segment_code(first);
    if (last < m_p.ops.size()) {
        // The last operation goes on at the next segment's first, past the room between.
        e.patch_rel32(e.jmp(), next);
        gaps.push_back({e.here(), next});
    }
    far_jumps.insert(far_jumps.end(), m_to_ops.begin(), m_to_ops.end());
    return e.why();
}

}  // namespace

namespace {

// What the generator made, once it is done: where its code ends in the mapping (here(), as the
// room of a segment made apart starts at its origin) and its lists.
MadeCode made_by(Generator& g, NativeGiveUp why) {
    MadeCode made;
    made.why = why;
    made.end = g.e.here();
    made.gaps = std::move(g.gaps);
    made.grouped = std::move(g.grouped);
    made.choices = std::move(g.choices);
    made.far_jumps = std::move(g.far_jumps);
    return made;
}

}  // namespace

MadeCode make_code_in_one(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                          std::uint8_t* mapping, std::size_t capacity, std::int64_t reach,
                          const std::atomic<bool>* cancel, CodeTables& tables,
                          std::size_t segment) {
    Generator g(program, looks, mode, mapping, 0, capacity, reach, cancel, tables, segment);
    const NativeGiveUp why = g.generate();
    return made_by(g, why);
}

MadeCode make_segment_apart(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                            std::uint8_t* mapping, std::size_t origin, std::size_t capacity,
                            std::int64_t reach, const std::atomic<bool>* cancel,
                            CodeTables& tables, std::size_t segment, std::size_t first,
                            std::size_t next) {
    Generator g(program, looks, mode, mapping, origin, capacity, reach, cancel, tables, segment);
    const NativeGiveUp why = g.make_segment(first, next);
    return made_by(g, why);
}

}  // namespace queltrix::x86

#endif
