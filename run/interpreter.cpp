// The loop that carries out the operations: one handler per kind, dispatched by a table of
// labels, each a few lines; and the scan that the handlers and the machine code share.
#include "run/fast_run.h"

#include <cstring>
#include <utility>

#include <unistd.h>

#include "core/debugger.h"
#include "run/loop_passes.h"
#include "run/machine_limits.h"

namespace queltrix {

void FastRun::write_output(std::uint8_t cell) {
    m_d.console.select_pages(output_page);
    m_d.console.write_program_byte(cell);
}

// Terms of + - and clear loops: memory[mp + offset] := (cell & keep) + value.
inline void apply_terms(std::uint8_t* base, const Term* t, std::uint16_t count) {
    for (const Term* e = t + count; t != e; ++t) {
        std::uint8_t& cell = base[t->offset];
        cell = static_cast<std::uint8_t>((cell & t->keep) + t->value);
    }
}

// Terms with copy loops among them: a copy loop's cell gives n, which its factor terms add.
inline void apply_copy_terms(std::uint8_t* base, const Term* t, std::uint16_t count) {
    const Term* e = t + count;
    while (t != e) {
        std::uint8_t& cell = base[t->offset];
        if (t->mult == 0) {
            cell = static_cast<std::uint8_t>((cell & t->keep) + t->value);
            ++t;
            continue;
        }
        auto n = static_cast<std::uint8_t>(cell * t->mult);
        const Term* f = t + 1;
        t = factors_end(t);
        cell = 0;
        for (; f != t; ++f) {
            std::uint8_t& to = base[f->offset];
            if (f->keep != 0)
                to = static_cast<std::uint8_t>(to + n * f->value);
            else if (n != 0)
                to = f->value;
        }
    }
}

// Whether the checks of a closed_close hold: each cell holds what the first pass left in it.
inline bool checks_hold(const std::uint8_t* base, const Term* t, std::uint8_t count) {
    for (const Term* e = t + count; t != e; ++t)
        if (base[t->offset] != t->value) return false;
    return true;
}

// The rungs of a ladder that its cell enters, all at once, on a cell that is not 0 and with the
// rungs' reach within memory; true when they leave the cell 0, so that the innermost loop is
// not entered.
inline bool climb_ladder(const Op& ladder, std::uint8_t* base, const Term* terms) {
    const Op& rung = (&ladder)[1];
    const Term* t = terms + rung.first_term();
    const Term* e = t + rung.term_count;
    const auto n = static_cast<std::uint8_t>(base[0] * passes_per_count(rung_counter(t, e)->value));
    const std::uint8_t entered = std::min(n, ladder.rungs());
    for (; t != e; ++t)
        base[t->offset] = static_cast<std::uint8_t>(base[t->offset] + entered * t->value);
    return base[0] == 0;
}

template <bool copies>
inline void apply_block(std::uint8_t* base, const Term* t, std::uint16_t count) {
    if constexpr (copies)
        apply_copy_terms(base, t, count);
    else
        apply_terms(base, t, count);
}

// The passes of a block loop while its cell is not 0 and a pass keeps mp within memory (mp
// moves one way, so only the bound it moves towards can fail after the first pass); false when
// the call ended in it, on Ctrl-C or the meter's limit.
template <bool copies>
bool FastRun::repeat_block(const Op& op, std::int32_t& mp, std::int64_t& budget) {
    std::uint8_t* mem = m_d.memory.data();
    const Term* terms = m_program.terms.data() + op.first_term();
    const std::uint16_t count = op.term_count;
    const std::int32_t shift = op.mp_move();
    // A pass fits when mp lies in low .. high.
    const std::int32_t low = -op.offset;
    const auto span = static_cast<std::uint32_t>(op.limit);
    const std::int64_t cost = count + 1;
    while (mem[mp] != 0 && static_cast<std::uint32_t>(mp - low) <= span) {
        apply_block<copies>(mem + mp, terms, count);
        mp += shift;
        budget -= cost;
        if (budget < 0) {
            budget = break_interval;
            if (interrupted()) {
                stop(op.close_pos(), mp, nullptr);
                return false;
            }
        }
    }
    return true;
}

// Whether a block goes to the plain walk: its reach from mp could leave memory, or Loop pass must
// stop right after the loop it holds.
inline bool block_is_walked(const Op& op, std::int32_t mp, bool loop_pass) {
    return !op.reach_fits(mp) || (loop_pass && op.holds_loop());
}

// The operations' handlers in run(), one per OpKind, and then the one for moves in front.
constexpr std::size_t moves_handler = static_cast<std::size_t>(OpKind::end_text) + 1;

// Which handler carries out the operation at p: its moves in front first, when it has them.
inline std::size_t handler_of(const Op* p) {
    return p->has_moves_in_front() ? moves_handler : static_cast<std::size_t>(p->kind);
}

// The registers of the operations' loop: the operation carried out next, mp, the loop work left
// before the next look at the keyboard, and what every operation reads.
struct Machine {
    const Op* pc;
    std::int32_t mp;
    std::int64_t budget;
    std::uint8_t* mem;
    const Term* terms;
    bool loop_pass;
};

// What an operation's handler leaves to the dispatch: the operation at pc next, the plain walk
// from pc's unit, or the end of the call, whose stop is said.
enum class Then : std::uint8_t { go_on, walk, stopped };

#define QUELTRIX_HANDLER_OF(k) [[gnu::always_inline]] inline Then FastRun::on_##k(Machine& m)

// The block's terms at mp, then mp's move; or the plain walk when its reach does not fit.
template <bool copies>
[[gnu::always_inline]] inline Then FastRun::carry_out_block(Machine& m) {
    if (m.pc->looks_first() && !count_block(m)) return Then::stopped;
    if (block_is_walked(*m.pc, m.mp, m.loop_pass)) return Then::walk;
    apply_block<copies>(m.mem + m.mp, m.terms + m.pc->first_term(), m.pc->term_count);
    m.mp += m.pc->mp_move();
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(block) { return carry_out_block<false>(m); }
QUELTRIX_HANDLER_OF(copy_block) { return carry_out_block<true>(m); }

QUELTRIX_HANDLER_OF(terms) {
    apply_terms(m.mem + m.mp, m.terms + m.pc->first_term(), m.pc->term_count);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(copy_terms) {
    apply_copy_terms(m.mem + m.mp, m.terms + m.pc->first_term(), m.pc->term_count);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(output_terms) {
    const Term* t = m.terms + m.pc->first_term();
    for (const Term* e = t + m.pc->term_count; t != e; ++t) {
        std::uint8_t& cell = m.mem[m.mp + t->offset];
        if (t->is_output())
            write_output(cell);
        else
            cell = static_cast<std::uint8_t>((cell & t->keep) + t->value);
    }
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(walk) {
    static_cast<void>(m);
    return Then::walk;
}

// Past a loop unit that has left its cell 0; Loop pass stops there.
[[gnu::always_inline]] inline Then FastRun::left_loop(Machine& m) {
    if (m.loop_pass) return stopped(m.pc->close_pos() + 1, m.mp, nullptr);
    ++m.pc;
    return Then::go_on;
}

// A pass that would carry mp past an end of memory is the plain walk's, which stops on the very
// command that does.
template <bool copies>
[[gnu::always_inline]] inline Then FastRun::carry_out_block_loop(Machine& m) {
    if (m.loop_pass && m.pc->holds_loop()) return Then::walk;
    if (!repeat_block<copies>(*m.pc, m.mp, m.budget)) return Then::stopped;
    if (m.mem[m.mp] != 0) return Then::walk;
    return left_loop(m);
}

QUELTRIX_HANDLER_OF(block_loop) { return carry_out_block_loop<false>(m); }
QUELTRIX_HANDLER_OF(copy_block_loop) { return carry_out_block_loop<true>(m); }

QUELTRIX_HANDLER_OF(scan) {
    const std::int32_t from = m.mp;
    m.mp = scan_cells(m.mem, m.mp, m.pc->scan_step());
    m.budget -= std::abs(m.mp - from) >> 5;
    if (m.mem[m.mp] != 0) return Then::walk;
    return left_loop(m);
}

// Past the ] of the loop whose [ is m.pc, on a cell that is 0.
[[gnu::always_inline]] inline Then FastRun::past_close(Machine& m) {
    if (m.loop_pass) return stopped(m_ops[m.pc->partner()].pos + 1, m.mp, nullptr);
    m.pc = m_ops + m.pc->partner() + 1;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(loop_open) {
    if (m.mem[m.mp] == 0) return past_close(m);
    ++m.pc;
    return Then::go_on;
}

// Loop work off the budget, as a ] counts its pass's: false when the call ends at the look it
// leads to.
[[gnu::always_inline]] inline bool FastRun::count_work(Machine& m, std::int64_t work) {
    m.budget -= work;
    if (m.budget >= 0) return true;
    m.budget = break_interval;
    if (!interrupted()) return true;
    stop(m.pc->pos, m.mp, nullptr);
    return false;
}

// A loop's pass, and a block that looks first, whose terms are its work.
[[gnu::always_inline]] inline bool FastRun::count_pass(Machine& m) {
    return count_work(m, m.pc->pass_cost());
}
inline bool FastRun::count_block(Machine& m) { return count_work(m, m.pc->term_count); }

QUELTRIX_HANDLER_OF(loop_close) {
    if (m.mem[m.mp] == 0) {
        if (m.loop_pass) return stopped(m.pc->pos + 1, m.mp, nullptr);
        ++m.pc;
        return Then::go_on;
    }
    if (!count_pass(m)) return Then::stopped;
    m.pc = m_ops + m.pc->partner() + 1;
    return Then::go_on;
}

// The checks of what the first pass left, then the rest of the passes as one copy term. Loop
// pass stops after the first inner loop it leaves, which only the plain walk finds.
QUELTRIX_HANDLER_OF(closed_close) {
    if (m.loop_pass) return Then::walk;
    if (!count_pass(m)) return Then::stopped;
    if (m.mem[m.mp] != 0) {
        const Op& op = *m.pc;
        const Term* t = m.terms + op.first_term();
        if (!checks_hold(m.mem + m.mp, t, op.checks()) || !op.reach_fits(m.mp)) return Then::walk;
        apply_copy_terms(m.mem + m.mp, t + op.checks(),
                         static_cast<std::uint16_t>(op.term_count - op.checks()));
    }
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(if_close) {
    if (m.mem[m.mp] != 0) return Then::walk;
    if (m.loop_pass) return stopped(m.pc->pos + 1, m.mp, nullptr);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(skipped_loop) {
    if (m.mem[m.mp] != 0) return Then::walk;
    return left_loop(m);
}

// The rungs entered at once, then past the ] or on at the innermost loop's [. Loop pass stops
// at the first loop left or passed over: the rungs one at a time.
QUELTRIX_HANDLER_OF(ladder) {
    if (m.mem[m.mp] == 0) return past_close(m);
    if (m.loop_pass) {
        ++m.pc;
        return Then::go_on;
    }
    if (!m.pc->reach_fits(m.mp)) return Then::walk;
    m.pc = climb_ladder(*m.pc, m.mem + m.mp, m.terms) ? m_ops + m.pc->partner() + 1
                                                       : m.pc + m.pc->inner_ahead();
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(open_unmatched) {
    if (m.mem[m.mp] == 0) return stopped(m.pc->pos, m.mp, "err");
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(close_unmatched) { return stopped(m.pc->pos, m.mp, "err"); }

QUELTRIX_HANDLER_OF(input) {
    if (!read_input(m.mp)) return stopped(m.pc->pos, m.mp, nullptr);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(end_program) { return stopped(m.pc->pos, m.mp, "end"); }

QUELTRIX_HANDLER_OF(end_text) { return stopped(m_d.text_length(), m.mp, "err"); }

#undef QUELTRIX_HANDLER_OF

Then FastRun::stopped(std::int32_t pos, std::int32_t mp, const char* status) {
    stop(pos, mp, status);
    return Then::stopped;
}

// The dispatch: one label per OpKind, each named as its kind, in the list's order, and then
// moves in front. Each handler's label jumps to the next one itself, so that every jump is
// predicted from where it is made: the single jump of a switch mispredicts far more often.
void FastRun::run_operations() {
    std::optional<const Op*> start = walk(false);
    if (!start) return;
    Machine m{*start, m_d.mp, break_interval, m_d.memory.data(), m_program.terms.data(),
              m_d.loop_pass_mode};
#define QUELTRIX_LABEL(k) &&k,
    static const void* const handlers[] = {QUELTRIX_OP_KINDS(QUELTRIX_LABEL) &&moves};
#undef QUELTRIX_LABEL
    static_assert(std::size(handlers) == moves_handler + 1);
    goto resumed;

#define QUELTRIX_CASE(k)                                                                          \
    k:                                                                                            \
    switch (on_##k(m)) {                                                                          \
    case Then::go_on: goto *handlers[handler_of(m.pc)];                                           \
    case Then::walk: goto plain_walk;                                                             \
    case Then::stopped: return;                                                                   \
    }
    QUELTRIX_OP_KINDS(QUELTRIX_CASE)
#undef QUELTRIX_CASE

moves:
    // A move off an end of memory: the plain walk stops on the very command.
    if (!m.pc->moves_fit(m.mp)) {
        if (!(m.pc = resume_walk(m.pc->entry, m.mp))) return;
        goto resumed;
    }
    m.mp += m.pc->pre_shift;
    goto *handlers[static_cast<std::size_t>(m.pc->kind)];

plain_walk:
    // The unit is the plain walk's, from its start with its moves in front behind it.
    if (!(m.pc = resume_walk(m.pc->pos, m.mp))) return;
    goto resumed;

resumed:
    // The walk may have ended on a unit with its moves in front behind it.
    m.mp = m_d.mp;
    if (std::exchange(m_moves_done, false)) goto *handlers[static_cast<std::size_t>(m.pc->kind)];
    goto *handlers[handler_of(m.pc)];
}

}  // namespace queltrix
