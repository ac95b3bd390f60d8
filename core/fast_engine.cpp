// Run and Loop pass over the translated program: the translation itself, and the loop that
// carries out its operations. Where an operation could not reproduce the plain engine's stop
// exactly (a block that might carry mp past either end of memory, a loop that Loop pass must
// stop after, a start in the middle of a unit) the plain walk carries out the text one command
// at a time until the next unit starts, as the plain engine would.
#include "core/fast_engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <unistd.h>

#include "core/debugger.h"
#include "core/loop_passes.h"
#include "core/loop_tree.h"
#include "core/native_code.h"
#include "core/worker_thread.h"

namespace queltrix {

namespace {

constexpr std::int32_t memory_last = memory_size - 1;
// The largest number of cells one loop idiom may touch, so that count fits its byte.
constexpr std::size_t max_loop_terms = 255;
// The most terms one operation holds.
constexpr std::size_t max_op_terms = std::numeric_limits<std::uint16_t>::max();
// How far back a + or - looks for an earlier update of its cell to fold into.
constexpr std::size_t fold_reach = 16;
// How much loop work passes between two looks at the keyboard: far below a millisecond.
constexpr std::int64_t break_interval = 1 << 16;

// A loop body without brackets, input, output or @: what one pass does to mp and to the cells.
struct LoopShape {
    std::int32_t close = 0;  // position of the ]
    std::int32_t net = 0;    // mp's change per pass
    std::int32_t lo = 0;     // lowest and highest offset the pointer reaches in a pass
    std::int32_t hi = 0;
    bool monotone = true;    // the moves all go one way
    std::vector<std::pair<std::int32_t, std::uint8_t>> deltas;  // per cell touched

    std::uint8_t delta_at(std::int32_t offset) const {
        for (auto [o, d] : deltas)
            if (o == offset) return d;
        return 0;
    }
    bool changes_cells_other_than_0() const {
        return std::any_of(deltas.begin(), deltas.end(),
                           [](auto t) { return t.first != 0 && t.second != 0; });
    }
    // A pass that leaves mp in place and changes its cell by an odd amount always ends with
    // the cell 0 after a number of passes known from the cell's value.
    bool counts_down() const { return net == 0 && (delta_at(0) & 1) != 0; }
    bool only_moves() const {
        return net != 0 && monotone &&
               std::all_of(deltas.begin(), deltas.end(), [](auto t) { return t.second == 0; });
    }
};

// An offset, limit or shift of a block, which lies within memory's width.
CellOffset cell_offset(std::int32_t v) { return static_cast<CellOffset>(v); }

Term term(std::int32_t offset, std::uint8_t keep, std::uint8_t value, std::uint8_t mult = 0) {
    Term t;
    t.offset = offset;
    t.keep = keep;
    t.value = value;
    t.mult = mult;
    return t;
}

// An operation of the kind for the unit at pos, with its other fields yet to be set.
Op unit_op(OpKind kind, std::int32_t pos) {
    Op op;
    op.kind = kind;
    op.pos = pos;
    return op;
}

class Translator {
public:
    Translator(std::string_view text, const LoopTree& tree, const std::vector<LoopForm>& forms,
               const std::vector<Ladder>& ladders, const std::atomic<bool>* cancel)
        : m_text(text), m_length(static_cast<std::int32_t>(text.size())), m_cancel(cancel),
          m_nodes(tree.nodes), m_forms(forms), m_ladders(ladders) {}

    CompiledProgram translate();

private:
    // A member of the block being gathered, at an offset from mp as it was at the block's start:
    // a term, or an output of the cell at term.offset.
    struct Member {
        Term term;
        bool output = false;
        bool foldable = true;  // a term of + - and clear loops alone
        bool copied_to = false;  // one of the cells a copy loop adds to
    };

    unsigned char at(std::int32_t pos) const { return static_cast<unsigned char>(m_text[pos - 1]); }
    std::optional<LoopShape> shape_of_loop(std::int32_t open) const;
    void start_member(std::int32_t pos);
    Member* last_change_of(std::int32_t offset);
    std::optional<std::uint8_t> value_in_block(std::int32_t offset) const;
    void drop_overwritten(std::int32_t offset);
    void change_cell(std::int32_t pos, Term change);
    void change_cell_at(std::int32_t pos, std::int32_t offset, Term change);
    bool loop_in_block(std::int32_t pos, std::uint8_t mult, const std::vector<CellChange>& adds,
                       const std::vector<CellChange>& sets, std::int32_t lo, std::int32_t hi);
    void move(std::int32_t pos, std::int32_t delta);
    void output(std::int32_t pos);
    void balanced_loop(std::int32_t pos, const LoopShape& shape);
    const LoopForm* form_at(std::int32_t open);
    void closed_loop(std::int32_t pos, const LoopForm& form);
    void closed_close(std::size_t open, std::int32_t pos, const LoopForm& form,
                      std::size_t terms_at_open);
    void extend_near_reach(std::int32_t lo, std::int32_t hi);
    bool reach_may_be_left_out(std::size_t start) const;
    void end_block();
    void emit_members();
    std::int32_t add_terms(const std::vector<Term>& run, std::int32_t shift);
    bool reserve();
    void emit(Op op);
    void open_loop(std::int32_t pos, const LoopForm* form);
    void start_ladder(std::int32_t pos);
    void reach_ladder_inner(std::int32_t pos);
    bool ladder_holds(std::size_t open) const;
    bool skip_loop_on_zero(const Node& loop);
    bool whole_loop(const Node& loop);
    void block(const Node& n);
    void close_loop(std::int32_t pos);

    std::string_view m_text;
    std::int32_t m_length;
    const std::atomic<bool>* m_cancel;
    // The program as the loop tree has it: the operations are made node by node.
    const std::vector<Node, ReservedAllocator<Node>>& m_nodes;
    // What the loop tree's passes proved of the loops that hold loops, in text order.
    const std::vector<LoopForm>& m_forms;
    std::size_t m_next_form = 0;
    // The ladders, in text order, and the one whose innermost loop is yet to come: the index
    // of its [ and where that loop opens.
    const std::vector<Ladder>& m_ladders;
    std::size_t m_next_ladder = 0;
    struct PendingLadder {
        std::size_t op;
        std::int32_t inner;
    };
    std::optional<PendingLadder> m_ladder;
    std::vector<Op, ReservedAllocator<Op>> m_ops;
    std::vector<Term, ReservedAllocator<Term>> m_terms;
    std::vector<std::size_t> m_open_loops;
    std::vector<std::size_t> m_open_terms;  // how many terms there were at each open [
    std::vector<const LoopForm*> m_open_forms;
    // The block being gathered.
    std::vector<Member> m_block;
    bool m_in_block = false;
    std::int32_t m_block_pos = 0;
    std::int32_t m_cur = 0;
    std::int32_t m_lo = 0;
    std::int32_t m_hi = 0;
    std::int32_t m_near_lo = 0;  // the reach without the copy loops that may reach farther
    std::int32_t m_near_hi = 0;
    bool m_block_has_loop = false;
    // A block of moves alone, waiting to go in front of the next unit.
    std::optional<Op> m_pending_moves;
    // The operation after which the cell at mp is 0: a loop's end.
    std::size_t m_zero_after = std::numeric_limits<std::size_t>::max();
};

void Translator::emit(Op op) {
    op.entry = op.pos;
    if (m_pending_moves) {
        op.pre_offset = m_pending_moves->offset;
        op.pre_limit = m_pending_moves->limit;
        op.pre_shift = m_pending_moves->shift;
        op.entry = m_pending_moves->pos;
        m_pending_moves.reset();
    }
    m_ops.push_back(op);
}

std::optional<LoopShape> Translator::shape_of_loop(std::int32_t open) const {
    LoopShape s;
    std::int32_t cur = 0;
    int direction = 0;
    for (std::int32_t pos = open + 1; pos <= m_length; ++pos) {
        switch (at(pos)) {
        case '+':
        case '-': {
            auto it = std::find_if(s.deltas.begin(), s.deltas.end(),
                                   [cur](auto t) { return t.first == cur; });
            if (it == s.deltas.end()) {
                if (s.deltas.size() > max_loop_terms) return std::nullopt;
                s.deltas.emplace_back(cur, 0);
                it = s.deltas.end() - 1;
            }
            it->second = static_cast<std::uint8_t>(it->second + (at(pos) == '+' ? 1 : 255));
            break;
        }
        case '<':
        case '>': {
            int step = at(pos) == '>' ? 1 : -1;
            if (direction != 0 && step != direction) s.monotone = false;
            direction = step;
            cur += step;
            s.lo = std::min(s.lo, cur);
            s.hi = std::max(s.hi, cur);
            break;
        }
        case ']':
            s.close = pos;
            s.net = cur;
            return s;
        case '[':
        case '.':
        case ',':
        case '@':
            return std::nullopt;
        default:
            break;
        }
    }
    return std::nullopt;
}

void Translator::start_member(std::int32_t pos) {
    if (m_in_block) return;
    m_in_block = true;
    m_block_pos = pos;
}

// The latest member that changes the cell at offset, when nothing after it uses the cell; only
// a few members back, to keep the translation linear.
Translator::Member* Translator::last_change_of(std::int32_t offset) {
    std::size_t seen = 0;
    for (auto it = m_block.rbegin(); it != m_block.rend() && seen < fold_reach; ++it, ++seen) {
        if (it->term.offset != offset) continue;
        return it->foldable && !it->output ? &*it : nullptr;
    }
    return nullptr;
}

// What the cell at offset holds when the block itself has set it and nothing has changed it
// since: a clear or a set, or a copy loop's cell, which it leaves 0.
std::optional<std::uint8_t> Translator::value_in_block(std::int32_t offset) const {
    std::size_t seen = 0;
    for (auto it = m_block.rbegin(); it != m_block.rend() && seen < fold_reach; ++it, ++seen) {
        if (it->term.offset != offset || it->output) continue;
        if (it->term.mult != 0) return 0;
        if (it->copied_to || it->term.keep != 0) return std::nullopt;
        return it->term.value;
    }
    return std::nullopt;
}

// A copy loop's change of a cell that is set again before anything reads it is dropped: the
// cell stays among its terms as one it only moves over, as its reach may need it.
void Translator::drop_overwritten(std::int32_t offset) {
    std::size_t seen = 0;
    for (auto it = m_block.rbegin(); it != m_block.rend() && seen < fold_reach; ++it, ++seen) {
        if (it->term.offset != offset) continue;
        if (it->copied_to) it->term = term(offset, 255, 0);
        return;
    }
}

// A + or - (keep 255) or a clear loop (keep 0) on the current cell.
void Translator::change_cell(std::int32_t pos, Term change) { change_cell_at(pos, m_cur, change); }

void Translator::change_cell_at(std::int32_t pos, std::int32_t offset, Term change) {
    start_member(pos);
    change.offset = offset;
    if (change.keep == 0) drop_overwritten(offset);
    if (Member* prev = last_change_of(offset)) {
        Term& t = prev->term;
        t.value = static_cast<std::uint8_t>((t.value & change.keep) + change.value);
        t.keep &= change.keep;
        return;
    }
    m_block.push_back({change, false, true});
}

void Translator::move(std::int32_t pos, std::int32_t delta) {
    start_member(pos);
    m_cur += delta;
    m_lo = std::min(m_lo, m_cur);
    m_hi = std::max(m_hi, m_cur);
    m_near_lo = std::min(m_near_lo, m_cur);
    m_near_hi = std::max(m_near_hi, m_cur);
}

void Translator::output(std::int32_t pos) {
    start_member(pos);
    m_block.push_back({term(m_cur, 255, 0), true, false});
}

// A loop that leaves mp in place, reaching lo .. hi from it, joins the block. When the block has
// set its cell, its passes are known, and it is the changes they make: true.
bool Translator::loop_in_block(std::int32_t pos, std::uint8_t mult,
                               const std::vector<CellChange>& adds,
                               const std::vector<CellChange>& sets, std::int32_t lo,
                               std::int32_t hi) {
    start_member(pos);
    m_lo = std::min(m_lo, m_cur + lo);
    m_hi = std::max(m_hi, m_cur + hi);
    m_block_has_loop = true;
    const std::optional<std::uint8_t> count = value_in_block(m_cur);
    if (!count) return false;
    const auto n = static_cast<std::uint8_t>(*count * mult);
    if (n == 0) return true;  // not entered
    extend_near_reach(lo, hi);  // its passes go over that reach
    change_cell(pos, term(0, 0, 0));
    for (const CellChange& c : adds)
        change_cell_at(pos, m_cur + c.offset, term(0, 255, static_cast<std::uint8_t>(n * c.value)));
    for (const CellChange& c : sets) change_cell_at(pos, m_cur + c.offset, term(0, 0, c.value));
    return true;
}

void Translator::balanced_loop(std::int32_t pos, const LoopShape& shape) {
    const auto mult = static_cast<std::uint8_t>(-inverse_of_odd(shape.delta_at(0)));
    std::vector<CellChange> adds;
    for (auto [o, d] : shape.deltas)
        if (o != 0 && d != 0) adds.push_back({o, d});
    if (loop_in_block(pos, mult, adds, {}, shape.lo, shape.hi)) return;
    if (!shape.changes_cells_other_than_0()) {
        extend_near_reach(shape.lo, shape.hi);
        change_cell(pos, term(0, 0, 0));
        return;
    }
    std::size_t start = m_block.size();
    m_block.push_back({term(m_cur, 0, 0, mult), false, false});
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    for (auto [o, d] : shape.deltas) {
        if (o == 0 || d == 0) continue;
        m_block.push_back({term(m_cur + o, 255, d), false, false, true});
        lo = std::min(lo, o);
        hi = std::max(hi, o);
    }
    // The cells it only moves over, as terms that add nothing, so that its terms span its reach.
    const std::size_t spanned = m_block.size() - start - 1 + (shape.lo < lo) + (shape.hi > hi);
    if (spanned <= max_loop_terms && reach_may_be_left_out(start)) {
        for (std::int32_t edge : {shape.lo, shape.hi})
            if (edge < lo || edge > hi)
                m_block.push_back({term(m_cur + edge, 255, 0), false, false, true});
    } else {
        extend_near_reach(shape.lo, shape.hi);
    }
    m_block[start].term.factor = static_cast<std::uint8_t>(m_block.size() - start - 1);
}

// The form of the loop that opens at `open`, when it holds loops and is not plain.
const LoopForm* Translator::form_at(std::int32_t open) {
    while (m_next_form < m_forms.size() && m_forms[m_next_form].open < open) ++m_next_form;
    if (m_next_form < m_forms.size() && m_forms[m_next_form].open == open)
        return &m_forms[m_next_form];
    return nullptr;
}

// A loop in closed form is a copy term of the block, whose factor terms add or set.
void Translator::closed_loop(std::int32_t pos, const LoopForm& form) {
    if (loop_in_block(pos, form.rule.mult, form.rule.adds, form.rule.sets, form.lo, form.hi))
        return;
    // Its terms need not span its reach: the block's near reach takes all of it.
    extend_near_reach(form.lo, form.hi);
    if (form.rule.adds.empty() && form.rule.sets.empty()) {
        change_cell(pos, term(0, 0, 0));
        return;
    }
    std::size_t start = m_block.size();
    m_block.push_back({term(m_cur, 0, 0, form.rule.mult), false, false});
    for (const CellChange& c : form.rule.adds)
        m_block.push_back({term(m_cur + c.offset, 255, c.value), false, false, true});
    for (const CellChange& c : form.rule.sets)
        m_block.push_back({term(m_cur + c.offset, 0, c.value), false, false, true});
    m_block[start].term.factor = static_cast<std::uint8_t>(m_block.size() - start - 1);
}

void Translator::extend_near_reach(std::int32_t lo, std::int32_t hi) {
    m_near_lo = std::min(m_near_lo, m_cur + lo);
    m_near_hi = std::max(m_near_hi, m_cur + hi);
}

// Whether the copy loop whose term is member `start` may be left out of the near reach: it lands
// in the block's first operation (no output before it, far from the split into more operations),
// and no member before it touches its cell, so that the cell at the block's start tells whether
// it runs. Only in small blocks, to keep the translation linear.
bool Translator::reach_may_be_left_out(std::size_t start) const {
    constexpr std::size_t looked_at = 64;
    if (start > looked_at) return false;
    const std::int32_t cell = m_block[start].term.offset;
    for (std::size_t i = 0; i < start; ++i)
        if (m_block[i].output || m_block[i].term.offset == cell) return false;
    return true;
}

// Appends a run of terms, their offsets moved by -shift; returns the index of the first.
std::int32_t Translator::add_terms(const std::vector<Term>& run, std::int32_t shift) {
    auto index = static_cast<std::int32_t>(m_terms.size());
    for (Term t : run) {
        t.offset -= shift;
        m_terms.push_back(t);
    }
    return index;
}

// The block's first operation takes the leading terms, at offsets from mp as the block found it,
// and moves mp by the block's shift; every later member counts from there.
void Translator::emit_members() {
    const std::int32_t pos = m_block_pos;
    const std::int32_t shift = m_cur;
    std::vector<Term> run;
    bool head = true;
    // Copy loops whose additions were all overwritten are gone from the block.
    const bool copies = std::any_of(m_block.begin(), m_block.end(),
                                    [](const Member& m) { return m.term.mult != 0; });
    auto flush = [&] {
        if (!head && run.empty()) return;
        OpKind kind = copies ? (head ? OpKind::copy_block : OpKind::copy_terms)
                             : (head ? OpKind::block : OpKind::terms);
        Op op = unit_op(kind, pos);
        op.value = m_block_has_loop ? block_holds_loop : 0;
        op.term_count = static_cast<std::uint16_t>(run.size());
        op.first_term = add_terms(run, head ? 0 : shift);
        if (head) {
            op.offset = cell_offset(m_lo);
            op.limit = cell_offset(memory_last - (m_hi - m_lo));
            op.shift = cell_offset(shift);
            op.near_offset = cell_offset(m_near_lo);
            op.near_limit = cell_offset(memory_last - (m_near_hi - m_near_lo));
        }
        emit(op);
        run.clear();
        head = false;
    };
    for (std::size_t i = 0; i < m_block.size(); ++i) {
        const Member& m = m_block[i];
        if (m.output) {
            flush();
            Op op = unit_op(OpKind::output, pos);
            op.offset = cell_offset(m.term.offset - shift);
            emit(op);
            continue;
        }
        // A copy loop's terms stay together in one operation.
        if (!m.copied_to && run.size() >= max_op_terms - max_loop_terms) flush();
        run.push_back(m.term);
    }
    flush();
}

void Translator::end_block() {
    if (!m_in_block) return;
    if (m_hi - m_lo > memory_last) {
        emit(unit_op(OpKind::walk, m_block_pos));
    } else if (m_block.empty()) {
        // Moves alone cost an operation of their own for nothing: the next unit takes them.
        Op moves = unit_op(OpKind::walk, m_block_pos);
        moves.offset = cell_offset(m_lo);
        moves.limit = cell_offset(memory_last - (m_hi - m_lo));
        moves.shift = cell_offset(m_cur);
        m_pending_moves = moves;
    } else {
        emit_members();
    }
    m_block.clear();
    m_in_block = false;
    m_cur = m_lo = m_hi = m_near_lo = m_near_hi = 0;
    m_block_has_loop = false;
}

void Translator::open_loop(std::int32_t pos, const LoopForm* form) {
    m_open_loops.push_back(m_ops.size());
    m_open_terms.push_back(m_terms.size());
    m_open_forms.push_back(form);
    emit(unit_op(OpKind::loop_open, pos));
}

void Translator::close_loop(std::int32_t pos) {
    if (m_open_loops.empty()) {
        emit(unit_op(OpKind::close_unmatched, pos));
        return;
    }
    std::size_t open = m_open_loops.back();
    m_open_loops.pop_back();
    std::size_t terms_at_open = m_open_terms.back();
    m_open_terms.pop_back();
    const LoopForm* form = m_open_forms.back();
    m_open_forms.pop_back();
    if (m_ops[open].kind == OpKind::ladder && !ladder_holds(open))
        m_ops[open].kind = OpKind::loop_open;
    OpKind body = m_ops.size() == open + 2 && !m_pending_moves ? m_ops[open + 1].kind
                                                                 : OpKind::loop_open;
    const bool one_block = body == OpKind::block || body == OpKind::copy_block;
    // A conditional of one block is as quick as the block loop, which is one operation.
    if (form && !(form->kind == LoopFormKind::conditional && one_block)) {
        m_ops[open].jump = static_cast<std::int32_t>(m_ops.size());
        if (form->kind == LoopFormKind::conditional)
            emit(unit_op(OpKind::if_close, pos));
        else
            closed_close(open, pos, *form, terms_at_open);
        m_zero_after = m_ops.size() - 1;
        return;
    }
    // A loop whose body is one block without output is carried out as that block, repeated.
    if (one_block) {
        const Op& bracket = m_ops[open];
        Op loop = m_ops[open + 1];
        loop.kind = body == OpKind::block ? OpKind::block_loop : OpKind::copy_block_loop;
        loop.end = pos;
        loop.pos = bracket.pos;
        loop.entry = bracket.entry;
        loop.pre_offset = bracket.pre_offset;
        loop.pre_limit = bracket.pre_limit;
        loop.pre_shift = bracket.pre_shift;
        m_ops.pop_back();
        m_ops.back() = loop;
        m_zero_after = m_ops.size() - 1;
        return;
    }
    auto close = static_cast<std::int32_t>(m_ops.size());
    m_ops[open].jump = close;
    Op op = unit_op(OpKind::loop_close, pos);
    op.jump = static_cast<std::int32_t>(open);
    op.cost = static_cast<std::int32_t>(std::min<std::size_t>(
        m_ops.size() - open + m_terms.size() - terms_at_open, break_interval));
    emit(op);
    m_zero_after = m_ops.size() - 1;
}

// The loop just opened at pos is a ladder's outermost loop: its [ carries out the rungs.
void Translator::start_ladder(std::int32_t pos) {
    while (m_next_ladder < m_ladders.size() && m_ladders[m_next_ladder].open < pos) ++m_next_ladder;
    if (m_next_ladder == m_ladders.size() || m_ladders[m_next_ladder].open != pos) return;
    const Ladder& l = m_ladders[m_next_ladder];
    Op& op = m_ops.back();
    op.kind = OpKind::ladder;
    op.value = static_cast<std::uint8_t>(l.rungs);
    op.offset = cell_offset(l.lo);
    op.limit = cell_offset(memory_last - (l.hi - l.lo));
    op.shift = 0;  // until its innermost loop is met
    op.end = l.close;
    m_ladder = PendingLadder{m_ops.size() - 1, l.inner};
}

// At the [ of a ladder's innermost loop: the rung before it ends its block, so that the loop's
// operations start at a unit of their own, which the ladder goes on at.
void Translator::reach_ladder_inner(std::int32_t pos) {
    if (!m_ladder || m_ladder->inner != pos) return;
    end_block();
    const std::size_t ladder = m_ladder->op;
    m_ladder.reset();
    const std::size_t ahead = m_ops.size() - ladder;
    if (m_pending_moves || ahead > static_cast<std::size_t>(std::numeric_limits<CellOffset>::max()))
        return;  // left unlinked: a plain [
    m_ops[ladder].shift = cell_offset(static_cast<std::int32_t>(ahead));
}

// Whether the operations of the ladder opened at `open` are what its [ relies on: the rung's
// block right after it, with its cell's odd step among its terms, and the innermost loop's
// first operation at its [, with no moves in front of either.
bool Translator::ladder_holds(std::size_t open) const {
    const Op& ladder = m_ops[open];
    const auto inner = open + static_cast<std::size_t>(std::max<CellOffset>(ladder.shift, 0));
    if (ladder.shift <= 0 || inner >= m_ops.size()) return false;
    const Op& rung = m_ops[open + 1];
    if (rung.kind != OpKind::block || rung.shift != 0 || rung.pre_limit >= 0 ||
        rung.term_count > max_rung_cells)
        return false;
    const Term* t = m_terms.data() + rung.first_term;
    const Term* counter =
        std::find_if(t, t + rung.term_count, [](const Term& c) { return c.offset == 0; });
    if (counter == t + rung.term_count || (counter->value & 1) == 0) return false;
    const Op& first = m_ops[inner];
    return first.pre_limit < 0 && first.entry == first.pos && at(first.pos) == '[' &&
           first.pos > rung.pos;
}

// A loop on a cell known to be 0, which the loop before it or the block has left so: the loop
// is never entered, and becomes one operation that checks the cell.
bool Translator::skip_loop_on_zero(const Node& loop) {
    const bool zero = m_in_block ? value_in_block(m_cur) == std::optional<std::uint8_t>(0)
                                 : !m_pending_moves && !m_ops.empty() &&
                                       m_zero_after == m_ops.size() - 1;
    if (!zero) return false;
    end_block();
    Op op = unit_op(OpKind::skipped_loop, loop.pos);
    op.end = loop.end;
    emit(op);
    m_zero_after = m_ops.size() - 1;
    return true;
}

// The ] of a loop whose first pass is its operations: the checks of what that pass leaves known,
// then the rest of its passes as a copy term.
void Translator::closed_close(std::size_t open, std::int32_t pos, const LoopForm& form,
                              std::size_t terms_at_open) {
    Op op = unit_op(OpKind::closed_close, pos);
    op.first_term = static_cast<std::int32_t>(m_terms.size());
    for (const CellChange& c : form.facts) m_terms.push_back(term(c.offset, 0, c.value));
    m_terms.push_back(term(0, 0, 0, form.rule.mult));
    for (const CellChange& c : form.rule.adds) m_terms.push_back(term(c.offset, 255, c.value));
    for (const CellChange& c : form.rule.sets) m_terms.push_back(term(c.offset, 0, c.value));
    m_terms[static_cast<std::size_t>(op.first_term) + form.facts.size()].factor =
        static_cast<std::uint8_t>(form.rule.adds.size() + form.rule.sets.size());
    op.value = static_cast<std::uint8_t>(form.facts.size());
    op.term_count =
        static_cast<std::uint16_t>(m_terms.size() - static_cast<std::size_t>(op.first_term));
    op.offset = cell_offset(form.lo);
    op.limit = cell_offset(memory_last - (form.hi - form.lo));
    op.cost = static_cast<std::int32_t>(std::min<std::size_t>(
        m_ops.size() - open + m_terms.size() - terms_at_open, break_interval));
    emit(op);
}

// Room for the most operations and terms the text can give, so that neither array is ever
// copied to grow: what is not filled takes no memory. False when even that most is more than
// the machine's memory: there is then no translation, rather than a process the system kills
// when it runs out of memory.
bool Translator::reserve() {
    // Per byte: 1 for a command that ends a block or is an operation of its own, 2 for one that
    // can give a term. Counted a megabyte at a time, and given up when the translation is.
    static const auto kinds = [] {
        std::array<std::uint8_t, 256> k{};
        for (unsigned char c : std::string_view("],.@")) k[c] = 1;
        for (unsigned char c : std::string_view("+-")) k[c] = 2;
        k['['] = 3;
        return k;
    }();
    std::size_t units = 0;
    std::size_t changes = 0;
    for (std::size_t from = 0; from < m_text.size(); from += std::size_t{1} << 20) {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return false;
        const std::string_view chunk = m_text.substr(from, std::size_t{1} << 20);
        std::uint32_t one = 0;
        std::uint32_t two = 0;
        for (char c : chunk) {
            const std::uint8_t k = kinds[static_cast<unsigned char>(c)];
            one += k & 1;
            two += k >> 1;
        }
        units += one;
        changes += two;
    }
    const std::size_t ops = 2 * units + changes / (max_op_terms - max_loop_terms) + 3;
#if defined(__unix__)
    const auto memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && static_cast<double>(ops * sizeof(Op) + 3 * changes * sizeof(Term)) > memory)
        return false;
#endif
    // A loop in closed form after its first pass gives its checks and its rule besides.
    m_terms.reserve(3 * changes);
    m_ops.reserve(ops);
    return true;
}

// A run of + - < > and commentary: changes and moves of the block being gathered.
void Translator::block(const Node& n) {
    for (std::int32_t pos = n.pos; pos <= n.end; ++pos) {
        switch (at(pos)) {
        case '+':
            change_cell(pos, term(0, 255, 1));
            break;
        case '-':
            change_cell(pos, term(0, 255, 255));
            break;
        case '>':
            move(pos, 1);
            break;
        case '<':
            move(pos, -1);
            break;
        default:
            break;
        }
    }
}

// A loop taken as a whole, body and ] included: computed, a copy or clear loop of the block,
// a scan, or passed over on a known 0; false when its body is to be translated node by node,
// after its [.
bool Translator::whole_loop(const Node& loop) {
    const std::int32_t pos = loop.pos;
    reach_ladder_inner(pos);
    const LoopForm* form = form_at(pos);
    // A form whose reach is wider than memory is left to the plain walk's loop.
    if (form && form->hi - form->lo > memory_last) form = nullptr;
    auto shape = form || loop.has_loops ? std::nullopt : shape_of_loop(pos);
    // A loop that joins the block is nothing there when its cell is known 0.
    const bool joins_block =
        (form && form->kind == LoopFormKind::closed) || (shape && shape->counts_down());
    if (!joins_block && skip_loop_on_zero(loop)) return true;
    if (form && form->kind == LoopFormKind::closed) {
        closed_loop(pos, *form);
        return true;
    }
    if (form) {
        end_block();
        open_loop(pos, form);
        start_ladder(pos);
        return false;
    }
    if (shape && shape->counts_down()) {
        balanced_loop(pos, *shape);
        return true;
    }
    if (shape && shape->only_moves() && std::abs(shape->net) <= memory_last) {
        end_block();
        Op op = unit_op(OpKind::scan, pos);
        op.shift = cell_offset(shape->net);
        op.end = shape->close;
        emit(op);
        m_zero_after = m_ops.size() - 1;
        return true;
    }
    end_block();
    open_loop(pos, nullptr);
    start_ladder(pos);
    return false;
}

CompiledProgram Translator::translate() {
    if (!reserve()) return {};
    std::int32_t next_look = 0;  // at the cancel flag, every 64 kB of text
    // The loops whose bodies are being translated: the node past each body, and its ].
    struct Body {
        std::size_t end;
        std::int32_t close;
    };
    std::vector<Body> bodies;
    for (std::size_t i = 0;;) {
        while (!bodies.empty() && bodies.back().end == i) {
            end_block();
            close_loop(bodies.back().close);
            bodies.pop_back();
        }
        if (i == m_nodes.size()) break;
        const Node& n = m_nodes[i];
        if (n.pos >= next_look) {
            if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return {};
            next_look = n.pos + (1 << 16);
        }
        switch (n.kind) {
        case NodeKind::block:
            block(n);
            break;
        case NodeKind::output:
            output(n.pos);
            break;
        case NodeKind::input:
            end_block();
            emit(unit_op(OpKind::input, n.pos));
            break;
        case NodeKind::end_program:
            end_block();
            emit(unit_op(OpKind::end_program, n.pos));
            break;
        case NodeKind::loop:
            if (whole_loop(n)) {
                i += static_cast<std::size_t>(n.size);
                continue;
            }
            bodies.push_back({i + static_cast<std::size_t>(n.size), n.end});
            break;
        case NodeKind::open_unmatched:
            // Never closed: an "err" on a zero cell at the end.
            end_block();
            open_loop(n.pos, nullptr);
            break;
        case NodeKind::close_unmatched:
            end_block();
            close_loop(n.pos);
            break;
        }
        ++i;
    }
    end_block();
    for (std::size_t open : m_open_loops) m_ops[open].kind = OpKind::open_unmatched;
    emit(unit_op(OpKind::end_text, m_length + 1));
    CompiledProgram program;
    program.ops = std::move(m_ops);
    program.terms = std::move(m_terms);
    program.text_length = m_length;
    return program;
}

// One run or loop pass over the translated program.
class FastRun {
public:
    explicit FastRun(Debugger& d)
        : m_d(d), m_ops(d.compiled.ops.data()), m_ops_end(m_ops + d.compiled.ops.size()) {}

    void run();

private:
    void run_operations();
    void run_native(const NativeCode& code);
    std::int32_t left_at(const Op& op) const;
    std::optional<const Op*> walk(bool step_first);
    const Op* unit_at(std::int32_t pos);
    bool interrupted();
    const Op* resume_walk(std::int32_t pos, std::int32_t mp);
    void stop(std::int32_t pos, std::int32_t mp, const char* status);
    void write_output(std::uint8_t cell);
    bool read_input(std::int32_t mp);
    template <bool copies>
    bool repeat_block(const Op& op, std::int32_t& mp, std::int64_t& budget);

    Debugger& m_d;
    const Op* m_ops;
    const Op* m_ops_end;
    bool m_moves_done = false;
    const Op* m_next_unit = m_ops;  // what unit_at found last
    std::int64_t m_walk_budget = break_interval;  // of the walk's ] before it looks
};

// The unit whose text begins at pos. A unit with moves in front is also found at its own
// position, which the walk reaches only with the moves behind it: m_moves_done says so.
const Op* FastRun::unit_at(std::int32_t pos) {
    // The first unit that begins at or after pos. The walk mostly moves on a command at a time,
    // so the one found for the last position is tried first.
    const Op* it = m_next_unit;
    bool still_next = (it == m_ops || it[-1].entry < pos) && (it == m_ops_end || pos <= it->entry);
    if (!still_next)
        it = std::lower_bound(m_ops, m_ops_end, pos,
                              [](const Op& op, std::int32_t p) { return op.entry < p; });
    m_next_unit = it;
    if (it != m_ops_end && it->entry == pos) return it;
    // A unit with moves in front that stands at pos comes right before it, as the next unit
    // begins after pos.
    if (it == m_ops || it[-1].pos != pos || it[-1].entry == pos) return nullptr;
    m_moves_done = true;
    return it - 1;
}

// Carries out the text command by command from code_pos until code_pos stands where a unit
// starts (after at least one command when step_first is set). Nothing when the call ended.
std::optional<const Op*> FastRun::walk(bool step_first) {
    Debugger& d = m_d;
    for (;;) {
        if (!step_first) {
            while (d.code_pos <= d.text_length() && !is_command_char(d.char_at(d.code_pos)))
                ++d.code_pos;
            if (const Op* unit = unit_at(d.code_pos)) return unit;
        }
        step_first = false;
        // A loop that the walk carries out may never end, and may come back to its own unit
        // again and again: the walk looks at the keyboard as the plain engine does, before a ]
        // once the characters its ] passed back over come to break_interval.
        const bool close = d.char_at(d.code_pos) == ']';
        if (close && m_walk_budget <= 0) {
            m_walk_budget = break_interval;
            if (interrupted()) return std::nullopt;
        }
        const std::int32_t from = d.code_pos;
        if (d.carry_out_command()) return std::nullopt;
        if (close) m_walk_budget -= from - d.code_pos;
    }
}

// Called every break_interval of loop work: true when the call ends here.
bool FastRun::interrupted() {
    EngineMeter& meter = m_d.compiled.meter;
    meter.work += break_interval;
    ++meter.looks;
    if (meter.work >= meter.limit) {
        m_d.status_text = "lim";
        return true;
    }
    if (!m_d.console.check_break()) return false;
    m_d.status_text = "brk";
    return true;
}

// The plain walk from pos, with mp as the operations left it, to the next unit; nothing when
// the call ended on the way. mp is then in m_d.mp.
const Op* FastRun::resume_walk(std::int32_t pos, std::int32_t mp) {
    m_d.mp = mp;
    m_d.code_pos = pos;
    std::optional<const Op*> next = walk(true);
    return next ? *next : nullptr;
}

void FastRun::stop(std::int32_t pos, std::int32_t mp, const char* status) {
    m_d.mp = mp;
    m_d.code_pos = pos;
    if (status) m_d.status_text = status;
}

void FastRun::write_output(std::uint8_t cell) {
    char ch = static_cast<char>(cell);
    m_d.console.select_pages(output_page);
    m_d.console.write_text(std::string_view(&ch, 1));
}

// The , command on the cell at mp; false when no byte will come.
bool FastRun::read_input(std::int32_t mp) {
    m_d.mp = mp;
    std::optional<std::uint8_t> byte = m_d.next_input();
    if (!byte) return false;
    m_d.memory[static_cast<std::size_t>(mp)] = *byte;
    return true;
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
        t = f + t->factor;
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
    const Term* t = terms + rung.first_term;
    const Term* e = t + rung.term_count;
    const Term* counter = std::find_if(t, e, [](const Term& c) { return c.offset == 0; });
    const auto n = static_cast<std::uint8_t>(base[0] * -inverse_of_odd(counter->value));
    const std::uint8_t entered = std::min(n, ladder.value);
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
    const Term* terms = m_d.compiled.terms.data() + op.first_term;
    const std::uint16_t count = op.term_count;
    const std::int32_t shift = op.shift;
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
                stop(op.end, mp, nullptr);
                return false;
            }
        }
    }
    return true;
}

// Whether a block goes to the plain walk: its reach from mp could leave memory, or Loop pass must
// stop right after the loop it holds.
inline bool block_is_walked(const Op& op, std::int32_t mp, bool loop_pass) {
    return static_cast<std::uint32_t>(mp + op.offset) > static_cast<std::uint32_t>(op.limit) ||
           (loop_pass && (op.value & block_holds_loop));
}

// The operations' handlers in run(), one per OpKind, and then the one for moves in front.
constexpr std::size_t moves_handler = static_cast<std::size_t>(OpKind::end_text) + 1;

// Which handler carries out the operation at p: its moves in front first, when it has them.
inline std::size_t handler_of(const Op* p) {
    return p->pre_limit < 0 ? static_cast<std::size_t>(p->kind) : moves_handler;
}

// Run uses machine code where there is a code generator; Loop pass, whose stops come after every
// loop, carries out the operations.
void FastRun::run() {
    CompiledProgram& p = m_d.compiled;
    if (p.native) {
        // Loop pass has code of its own, made at the first Loop pass.
        const NativeMode mode = m_d.loop_pass_mode ? NativeMode::loop_pass : NativeMode::run;
        std::shared_ptr<const NativeCode>& code =
            m_d.loop_pass_mode ? p.native_loop_pass_code : p.native_code;
        bool& tried = m_d.loop_pass_mode ? p.native_loop_pass_tried : p.native_tried;
        auto make = [&](NativeLooks looks) {
            return generate_native_code(p, looks, max_native_reach, nullptr, mode).code;
        };
        if (!tried) {
            code = make(p.native_counts_looks ? NativeLooks::counted : NativeLooks::polled);
            tried = true;
        }
        if (code && code->looks() == NativeLooks::polled) {
            PollTimer timer;
            if (timer.running()) return run_native(*code);
            // No timer here: code that counts its work takes its looks.
            code = make(NativeLooks::counted);
        }
        if (code) return run_native(*code);
    }
    run_operations();
}

// Where Loop pass stops after the loop of a loop_left exit: past its ].
std::int32_t FastRun::left_at(const Op& op) const {
    switch (op.kind) {
    case OpKind::loop_open:
    case OpKind::ladder:
        return m_ops[op.jump].pos + 1;
    case OpKind::loop_close:
    case OpKind::if_close:
        return op.pos + 1;
    default:
        return op.end + 1;  // block loops, scans, loops passed over
    }
}

// The machine code runs until it hands back; what it hands back is carried out here as the
// operations' own handlers would, and the code goes on from where that leaves the run.
void FastRun::run_native(const NativeCode& code) {
    std::optional<const Op*> start = walk(false);
    if (!start) return;
    std::int32_t next = static_cast<std::int32_t>(*start - m_ops);
    bool after_moves = std::exchange(m_moves_done, false);
    std::uint8_t* mem = m_d.memory.data();
    NativeState state{m_d.mp, 0, break_interval, look_flag()};
    for (;;) {
        const NativeCode::Exit exit = code.run(mem, state, next, after_moves);
        const Op& op = m_ops[exit.op];
        const std::int32_t mp = state.mp;
        after_moves = false;
        switch (exit.reason) {
        case NativeExit::walk_from_entry:
        case NativeExit::walk_from_pos: {
            const Op* unit =
                resume_walk(exit.reason == NativeExit::walk_from_entry ? op.entry : op.pos, mp);
            if (!unit) return;
            next = static_cast<std::int32_t>(unit - m_ops);
            after_moves = std::exchange(m_moves_done, false);
            state.mp = m_d.mp;
            break;
        }
        case NativeExit::output:
            write_output(mem[mp + op.offset]);
            next = exit.op + 1;
            break;
        case NativeExit::input:
            if (!read_input(mp)) return stop(op.pos, mp, nullptr);
            next = exit.op + 1;
            break;
        case NativeExit::loop_budget:
        case NativeExit::close_budget:
            // The operation goes on where it handed back, after its moves in front.
            state.budget = break_interval;
            clear_look_flag();
            if (interrupted())
                return stop(exit.reason == NativeExit::loop_budget ? op.end : op.pos, mp, nullptr);
            next = exit.op;
            after_moves = true;
            break;
        case NativeExit::unmatched:
            return stop(op.pos, mp, "err");
        case NativeExit::end_program:
            return stop(op.pos, mp, "end");
        case NativeExit::end_text:
            return stop(m_d.text_length(), mp, "err");
        case NativeExit::loop_left:
            return stop(left_at(op), mp, nullptr);
        }
    }
}

void FastRun::run_operations() {
    Debugger& d = m_d;
    std::optional<const Op*> start = walk(false);
    if (!start) return;
    const Op* pc = *start;
    const Term* terms = d.compiled.terms.data();
    std::uint8_t* mem = d.memory.data();
    std::int32_t mp = d.mp;
    const bool loop_pass = d.loop_pass_mode;
    std::int64_t budget = break_interval;
    // One entry per OpKind, in its order, then moves in front. Each handler jumps to the next
    // one itself, so that every jump is predicted from where it is made: the single jump of a
    // switch mispredicts far more often.
    static const void* const handlers[] = {
        &&block,         &&copy_block,      &&terms,     &&copy_terms,  &&output,
        &&walk,          &&block_loop,      &&copy_block_loop,          &&scan,
        &&loop_open,     &&loop_close,      &&closed_close,  &&if_close,  &&skipped_loop,
        &&ladder,
        &&open_unmatched,                   &&close_unmatched,
        &&input,         &&end_program,     &&end_text,  &&moves};
    static_assert(std::size(handlers) == moves_handler + 1);
    goto resumed;

moves:
    if (static_cast<std::uint32_t>(mp + pc->pre_offset) >
        static_cast<std::uint32_t>(pc->pre_limit)) {
        // A move off an end of memory: the plain walk stops on the very command.
        if (!(pc = resume_walk(pc->entry, mp))) return;
        goto resumed;
    }
    mp += pc->pre_shift;
    goto *handlers[static_cast<std::size_t>(pc->kind)];

block:
    if (block_is_walked(*pc, mp, loop_pass)) goto walk;
    apply_terms(mem + mp, terms + pc->first_term, pc->term_count);
    mp += pc->shift;
    ++pc;
    goto *handlers[handler_of(pc)];

copy_block:
    if (block_is_walked(*pc, mp, loop_pass)) goto walk;
    apply_copy_terms(mem + mp, terms + pc->first_term, pc->term_count);
    mp += pc->shift;
    ++pc;
    goto *handlers[handler_of(pc)];

terms:
    apply_terms(mem + mp, terms + pc->first_term, pc->term_count);
    ++pc;
    goto *handlers[handler_of(pc)];

copy_terms:
    apply_copy_terms(mem + mp, terms + pc->first_term, pc->term_count);
    ++pc;
    goto *handlers[handler_of(pc)];

output:
    write_output(mem[mp + pc->offset]);
    ++pc;
    goto *handlers[handler_of(pc)];

block_loop:
    if (loop_pass && (pc->value & block_holds_loop)) goto walk;
    if (!repeat_block<false>(*pc, mp, budget)) return;
    goto block_loop_left;

copy_block_loop:
    if (loop_pass && (pc->value & block_holds_loop)) goto walk;
    if (!repeat_block<true>(*pc, mp, budget)) return;
    goto block_loop_left;

block_loop_left:
    // A pass that would carry mp past an end of memory is the plain walk's, which stops on the
    // very command that does.
    if (mem[mp] != 0) goto walk;
    goto left;

scan: {
    std::int32_t from = mp;
    mp = scan_cells(mem, mp, pc->shift);
    budget -= std::abs(mp - from) >> 5;
    if (mem[mp] != 0) goto walk;
    goto left;
}

left:
    if (loop_pass) return stop(pc->end + 1, mp, nullptr);
    ++pc;
    goto *handlers[handler_of(pc)];

loop_open:
    if (mem[mp] != 0) {
        ++pc;
        goto *handlers[handler_of(pc)];
    }
    if (loop_pass) return stop(m_ops[pc->jump].pos + 1, mp, nullptr);
    pc = m_ops + pc->jump + 1;
    goto *handlers[handler_of(pc)];

closed_close:
    // Loop pass stops after the first inner loop it leaves, which only the plain walk finds.
    if (loop_pass) goto walk;
    budget -= pc->cost;
    if (budget < 0) {
        budget = break_interval;
        if (interrupted()) return stop(pc->pos, mp, nullptr);
    }
    if (mem[mp] != 0) {
        const Term* t = terms + pc->first_term;
        if (!checks_hold(mem + mp, t, pc->value) ||
            static_cast<std::uint32_t>(mp + pc->offset) > static_cast<std::uint32_t>(pc->limit))
            goto walk;
        apply_copy_terms(mem + mp, t + pc->value,
                         static_cast<std::uint16_t>(pc->term_count - pc->value));
    }
    ++pc;
    goto *handlers[handler_of(pc)];

if_close:
    if (mem[mp] != 0) goto walk;
    if (loop_pass) return stop(pc->pos + 1, mp, nullptr);
    ++pc;
    goto *handlers[handler_of(pc)];

skipped_loop:
    if (mem[mp] != 0) goto walk;
    if (loop_pass) return stop(pc->end + 1, mp, nullptr);
    ++pc;
    goto *handlers[handler_of(pc)];

ladder:
    if (mem[mp] == 0) {
        if (loop_pass) return stop(m_ops[pc->jump].pos + 1, mp, nullptr);
        pc = m_ops + pc->jump + 1;
        goto *handlers[handler_of(pc)];
    }
    // Loop pass stops at the first loop left or passed over: the rungs one at a time.
    if (loop_pass) {
        ++pc;
        goto *handlers[handler_of(pc)];
    }
    if (static_cast<std::uint32_t>(mp + pc->offset) > static_cast<std::uint32_t>(pc->limit))
        goto walk;
    pc = climb_ladder(*pc, mem + mp, terms) ? m_ops + pc->jump + 1 : pc + pc->shift;
    goto *handlers[handler_of(pc)];

loop_close:
    if (mem[mp] == 0) {
        if (loop_pass) return stop(pc->pos + 1, mp, nullptr);
        ++pc;
        goto *handlers[handler_of(pc)];
    }
    budget -= pc->cost;
    if (budget < 0) {
        budget = break_interval;
        if (interrupted()) return stop(pc->pos, mp, nullptr);
    }
    pc = m_ops + pc->jump + 1;
    goto *handlers[handler_of(pc)];

open_unmatched:
    if (mem[mp] == 0) return stop(pc->pos, mp, "err");
    ++pc;
    goto *handlers[handler_of(pc)];

close_unmatched:
    return stop(pc->pos, mp, "err");

input:
    if (!read_input(mp)) return stop(pc->pos, mp, nullptr);
    ++pc;
    goto *handlers[handler_of(pc)];

end_program:
    return stop(pc->pos, mp, "end");

end_text:
    return stop(d.text_length(), mp, "err");

walk:
    // The unit is the plain walk's, from its start with its moves in front behind it.
    if (!(pc = resume_walk(pc->pos, mp))) return;
    goto resumed;

resumed:
    // The walk may have ended on a unit with its moves in front behind it.
    mp = d.mp;
    if (std::exchange(m_moves_done, false)) goto *handlers[static_cast<std::size_t>(pc->kind)];
    goto *handlers[handler_of(pc)];
}

}  // namespace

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

CompiledProgram compile_program(std::string_view source_text, const std::atomic<bool>* cancel) {
    const LoopTree tree = build_loop_tree(source_text);
    const std::vector<LoopForm> forms = find_loop_forms(tree, source_text, cancel);
    const std::vector<Ladder> ladders = find_ladders(tree, source_text);
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    return Translator(source_text, tree, forms, ladders, cancel).translate();
}

struct Debugger::Translation {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable made;
    bool done = false;
    CompiledProgram result;
    std::thread thread;
};

Debugger::Debugger(Console& console) : console(console) {}

Debugger::~Debugger() { stop_translation(); }

void Debugger::start_translation() {
    stop_translation();
    translation = std::make_unique<Translation>();
    Translation& t = *translation;
    const std::string_view text = source_text;  // unchanged from now on
    auto work = [&t, text] {
        CompiledProgram p;
        try {
            const auto start = std::chrono::steady_clock::now();
            p = compile_program(text, &t.cancel);
            const auto translated = std::chrono::steady_clock::now();
            if (!p.ops.empty()) {
                p.native_code =
                    generate_native_code(p, NativeLooks::polled, max_native_reach, &t.cancel).code;
                p.native_tried = true;
            }
            p.translation_time = translated - start;
            p.code_time = std::chrono::steady_clock::now() - translated;
        } catch (const std::bad_alloc&) {
            // No room for the translation: Run and Loop pass use the plain engine.
            p = CompiledProgram{};
        }
        std::lock_guard lock(t.mutex);
        t.result = std::move(p);
        t.done = true;
        t.made.notify_all();
    };
    if (std::optional<std::thread> thread = start_worker_thread(work))
        t.thread = std::move(*thread);
    else
        work();  // no thread to be had: the translation is made here and now
}

bool Debugger::wait_for_translation() {
    Translation& t = *translation;
    for (;;) {
        {
            std::unique_lock lock(t.mutex);
            // Within the 50 ms in which Ctrl-C is answered, with the screen's own interval.
            if (t.made.wait_for(lock, std::chrono::milliseconds(10), [&t] { return t.done; })) {
                CompiledProgram made = std::move(t.result);
                lock.unlock();
                if (t.thread.joinable()) t.thread.join();
                // What was set on the translation before it was made stays set.
                made.meter = compiled.meter;
                made.native = compiled.native;
                made.native_counts_looks = compiled.native_counts_looks;
                if (!made.native || made.native_counts_looks) {
                    made.native_code.reset();
                    made.native_tried = false;
                }
                compiled = std::move(made);
                translation.reset();
                return true;
            }
        }
        if (console.check_break()) return false;
    }
}

void Debugger::stop_translation() {
    if (!translation) return;
    translation->cancel = true;
    if (translation->thread.joinable()) translation->thread.join();
    translation.reset();
}

void Debugger::execute_compiled() {
    status_text.clear();
    if (code_pos < 1 || code_pos > text_length()) {
        status_text = "err";
        code_pos = code_pos < 1 ? 1 : text_length();
        return;
    }
    FastRun(*this).run();
    if (code_pos > text_length()) code_pos = text_length();
}

}  // namespace queltrix
