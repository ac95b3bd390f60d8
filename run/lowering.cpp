// The lowering: the operations made from the loop tree and what the passes found on it, node by
// node, with the idioms of loops without loops in them; and the stages from a text to its
// operations, in one part or in parts.
#include "run/lowering.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "run/loop_passes.h"
#include "run/loop_tree.h"
#include "run/machine_limits.h"
#include "run/translation_in_parts.h"

namespace queltrix {

namespace {

// The largest number of cells one loop idiom may touch, so that count fits its byte.
constexpr std::size_t max_loop_terms = 255;
// The most terms one operation holds.
constexpr std::size_t max_op_terms = std::numeric_limits<std::uint16_t>::max();
// How far back a + or - looks for an earlier update of its cell to fold into.
constexpr std::size_t fold_reach = 16;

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


Term term(std::int32_t offset, std::uint8_t keep, std::uint8_t value, std::uint8_t mult = 0) {
    Term t;
    t.offset = offset;
    t.keep = keep;
    t.value = value;
    t.mult = mult;
    return t;
}

// The members of the block being gathered are terms at the end of the program's terms, at
// offsets from mp as it was at the block's start, with a mark in factor where mult is 0: none
// for a change of + - and clear loops alone, which a later one may fold into; the output mark
// for an output; the copied-to mark for one of the cells a copy loop adds to or sets, which
// the block's operations leave out.
constexpr std::uint8_t copied_to_mark = 2;
static_assert(copied_to_mark != Term::output_mark);
bool is_foldable(const Term& t) { return t.mult == 0 && t.factor == 0; }
bool is_copied_to(const Term& t) { return t.mult == 0 && t.factor == copied_to_mark; }
Term copied_to(Term t) {
    t.factor = copied_to_mark;
    return t;
}


class Translator {
public:
    // The text up to where the tree's nodes end, the whole text when `last`.
    Translator(std::string_view text, const LoopTree& tree, bool last,
               const std::atomic<bool>* cancel, const CompileOptions& options)
        : m_text(text), m_length(static_cast<std::int32_t>(text.size())), m_last(last),
          m_cancel(cancel), m_options(options), m_tree(tree), m_nodes(tree.nodes),
          m_forms(tree, tree.forms), m_ladders(tree, tree.ladders) {}

    CompiledProgram translate();

private:
    unsigned char at(std::int32_t pos) const { return static_cast<unsigned char>(m_text[pos - 1]); }
    const LoopShape* shape_of_loop(const Node& loop);
    void start_member(std::int32_t pos);
    Term* last_change_of(std::int32_t offset);
    bool block_is_empty() const { return m_terms.size() == m_block_first; }
    std::size_t block_size() const { return m_terms.size() - m_block_first; }
    // Where the block's last fold_reach members begin, as far back as the folds look.
    std::size_t recent_members() const {
        return m_terms.size() - std::min(block_size(), fold_reach);
    }
    Known known_in_block(std::int32_t offset) const;
    Known known_at_mp() const;
    void drop_overwritten(std::int32_t offset);
    void change_cell(std::int32_t pos, Term change);
    void change_cell_at(std::int32_t pos, std::int32_t offset, Term change);
    bool loop_in_block(std::int32_t pos, std::uint8_t mult, const std::vector<CellChange>& adds,
                       const std::vector<CellChange>& sets, std::int32_t lo, std::int32_t hi);
    void move(std::int32_t pos, const BlockRun& moves);
    void output(std::int32_t pos);
    void balanced_loop(std::int32_t pos, const LoopShape& shape);
    void closed_loop(std::int32_t pos, const LoopForm& form);
    void closed_close(std::size_t open, std::int32_t pos, const LoopForm& form,
                      std::size_t terms_at_open);
    void extend_near_reach(std::int32_t lo, std::int32_t hi);
    bool reach_may_be_left_out(std::size_t start) const;
    void end_block();
    void end_on_moves();
    void at_a_seam(const Node& n);
    void emit_members(std::int32_t loop_open = 0, std::int32_t loop_close = 0);
    bool reserve();
    void emit(Op op);
    void open_loop(const Node& n, const LoopForm* form);
    void make_held_bracket();
    bool join_open_run();
    bool joins_skipped_run() const;
    void start_ladder(const Node& loop);
    void reach_ladder_inner(std::int32_t pos);
    bool ladder_holds(std::size_t open) const;
    bool skip_loop_on_zero(const Node& loop);
    bool whole_loop(const Node& loop);
    void lower(const Node& n);
    void block(const Node& n);
    void close_body(std::int32_t close);
    void close_loop(std::int32_t pos);
    bool gathered_is_one_block() const;
    std::int32_t pass_cost(std::size_t open, std::size_t terms_at_open) const;

    std::string_view m_text;
    std::int32_t m_length;
    bool m_last;  // the part that ends the text, with its end_text
    const std::atomic<bool>* m_cancel;
    const CompileOptions m_options;
    // The program as the loop tree has it, with what the passes wrote on its loops (their forms,
    // the ladders they start): the operations are made node by node.
    const LoopTree& m_tree;
    const std::vector<Node, ReservedAllocator<Node>>& m_nodes;
    LoopTree::Reader<LoopForm> m_forms;
    LoopTree::Reader<Ladder> m_ladders;
    // The ladder whose innermost loop is yet to come: the index of its [ and where that loop
    // opens.
    struct PendingLadder {
        std::size_t op;
        std::int32_t inner;
    };
    std::optional<PendingLadder> m_ladder;
    std::vector<Op, ReservedAllocator<Op>> m_ops;
    std::vector<Term, ReservedAllocator<Term>> m_terms;
    // Their room made ready ahead of them, node by node, in smaller steps than the tree's:
    // what is made ready past their end stays in memory with them.
    RoomAhead m_ops_room{std::size_t{1} << 16};
    RoomAhead m_terms_room{std::size_t{1} << 16};
    // The loops open, innermost last: the index of each one's [, how many terms there were
    // then, its node, and whether it has a form. The [ of a plain loop right after the [ of the
    // plain loop around it, nothing between, shares that one's operation (see join_open_run):
    // `levels` loops, their nodes one after the other from `node`. Small, as a text may nest
    // millions deep.
    struct OpenLoop {
        std::uint32_t op;
        std::uint32_t terms;
        std::uint32_t node;
        std::uint16_t levels;
        bool form;
    };
    std::vector<OpenLoop> m_open_loops;
    // The loops passed over by the last skipped_loop, when nothing came after them yet.
    std::uint32_t m_skipped_run = 0;
    // The next of options.seams.
    std::size_t m_next_seam = 0;
    // The block being gathered: its members are m_terms from m_block_first on, and where it
    // stands.
    std::size_t m_block_first = 0;
    struct Gathered {
        bool open = false;
        bool has_loop = false;
        bool has_output = false;
        bool looks_first = false;  // it goes on from a block ended at an operation's room
        std::int32_t pos = 0;  // where its text begins
        std::int32_t cur = 0;  // mp, from where the block found it
        std::int32_t lo = 0;   // its reach
        std::int32_t hi = 0;
        std::int32_t near_lo = 0;  // the reach without the copy loops that may reach farther
        std::int32_t near_hi = 0;
    };
    Gathered m_at;
    // A block of moves alone, waiting to go in front of the next unit.
    struct Moves {
        std::int32_t pos, lo, hi, move;
    };
    std::optional<Moves> m_pending_moves;
    // The innermost open loop's [ is held back until its body shows whether the loop is one
    // block repeated (one operation) or its [ is made (when anything is made after it), with
    // the moves that go in front of it.
    bool m_held = false;
    std::optional<Moves> m_held_moves;
    // What the operations made so far leave known of the cell at mp: 0 after a loop's end.
    Known m_after_ops = Known::nothing();
    // Room for the shape of the loop looked at and a copy loop's changes, made once.
    LoopShape m_shape;
    std::vector<CellChange> m_adds;
};

inline void Translator::emit(Op op) {
    if (m_held) make_held_bracket();
    op.entry = op.pos;
    if (m_pending_moves) {
        const Moves& m = *m_pending_moves;
        op.set_moves_in_front(m.lo, m.hi, m.move, memory_last, m.pos);
        m_pending_moves.reset();
    }
    m_ops.push_back(op);
    m_after_ops = Known::nothing();
}

// The shape of a loop without loops in it, whose body is then one block or nothing; nothing
// when the body holds output, input or @, or changes too many cells. It stays until the next
// loop's is asked for, in room that is made once.
const LoopShape* Translator::shape_of_loop(const Node& loop) {
    if (!loop.pure || loop.has_loops) return nullptr;
    LoopShape& s = m_shape;
    s.deltas.clear();
    s = LoopShape{.close = static_cast<std::int32_t>(loop.end), .deltas = std::move(s.deltas)};
    if (loop.size == 1) return &s;
    std::int32_t cur = 0;
    int direction = 0;
    bool too_many = false;
    for_each_command(m_text, (&loop)[1], [&](const BlockCommand& c) {
        if (c.move != 0) {
            if (direction != 0 && c.move != direction) s.monotone = false;
            direction = c.move;
            cur += c.move;
            s.lo = std::min(s.lo, cur);
            s.hi = std::max(s.hi, cur);
            return;
        }
        auto it = std::find_if(s.deltas.begin(), s.deltas.end(),
                               [cur](auto t) { return t.first == cur; });
        if (it == s.deltas.end()) {
            too_many = too_many || s.deltas.size() > max_loop_terms;
            s.deltas.emplace_back(cur, 0);
            it = s.deltas.end() - 1;
        }
        it->second = static_cast<std::uint8_t>(it->second + c.change);
    });
    if (too_many) return nullptr;
    s.net = cur;
    return &s;
}

void Translator::start_member(std::int32_t pos) {
    if (m_at.open) return;
    m_at.open = true;
    m_at.pos = pos;
    m_block_first = m_terms.size();
}

// The latest member that changes the cell at offset, when nothing after it uses the cell; only
// a few members back, to keep the translation linear.
Term* Translator::last_change_of(std::int32_t offset) {
    for (std::size_t i = m_terms.size(), from = recent_members(); i > from;) {
        Term& t = m_terms[--i];
        if (t.offset != offset) continue;
        return is_foldable(t) ? &t : nullptr;
    }
    return nullptr;
}

// What the cell at offset holds when the block itself has set it and nothing has changed it
// since: a clear or a set, or a copy loop's cell, which it leaves 0. Only a few members back,
// to keep the translation linear.
Known Translator::known_in_block(std::int32_t offset) const {
    for (std::size_t i = m_terms.size(), from = recent_members(); i > from;) {
        const Term& t = m_terms[--i];
        if (t.offset != offset || t.is_output()) continue;
        if (t.mult != 0) return known_value(0);
        if (is_copied_to(t) || t.keep != 0) return Known::nothing();
        return known_value(t.value);
    }
    return Known::nothing();
}

// What is known of the cell at mp where the translation stands: from the block being gathered,
// else from the operation made last, unless moves in front of the next one are pending.
Known Translator::known_at_mp() const {
    if (m_at.open) return known_in_block(m_at.cur);
    return m_pending_moves ? Known::nothing() : m_after_ops;
}

// A copy loop's change of a cell that is set again before anything reads it is dropped: the
// cell stays among its terms as one it only moves over, as its reach may need it.
void Translator::drop_overwritten(std::int32_t offset) {
    for (std::size_t i = m_terms.size(), from = recent_members(); i > from;) {
        Term& t = m_terms[--i];
        if (t.offset != offset) continue;
        if (is_copied_to(t)) t = copied_to(term(offset, 255, 0));
        return;
    }
}

// A + or - (keep 255) or a clear loop (keep 0) on the current cell.
void Translator::change_cell(std::int32_t pos, Term change) {
    change_cell_at(pos, m_at.cur, change);
}

void Translator::change_cell_at(std::int32_t pos, std::int32_t offset, Term change) {
    start_member(pos);
    change.offset = offset;
    if (change.keep == 0) drop_overwritten(offset);
    if (Term* prev = last_change_of(offset)) {
        Term& t = *prev;
        t.value = static_cast<std::uint8_t>((t.value & change.keep) + change.value);
        t.keep &= change.keep;
        return;
    }
    m_terms.push_back(change);
}

void Translator::move(std::int32_t pos, const BlockRun& moves) {
    start_member(pos);
    m_at.lo = std::min(m_at.lo, m_at.cur + moves.lo);
    m_at.hi = std::max(m_at.hi, m_at.cur + moves.hi);
    m_at.near_lo = std::min(m_at.near_lo, m_at.cur + moves.lo);
    m_at.near_hi = std::max(m_at.near_hi, m_at.cur + moves.hi);
    m_at.cur += moves.move;
}

void Translator::output(std::int32_t pos) {
    start_member(pos);
    m_terms.push_back(Term::output(m_at.cur));
    m_at.has_output = true;
}

// A loop that leaves mp in place, reaching lo .. hi from it, joins the block. When the block has
// set its cell, its passes are known, and it is the changes they make: true.
bool Translator::loop_in_block(std::int32_t pos, std::uint8_t mult,
                               const std::vector<CellChange>& adds,
                               const std::vector<CellChange>& sets, std::int32_t lo,
                               std::int32_t hi) {
    start_member(pos);
    m_at.lo = std::min(m_at.lo, m_at.cur + lo);
    m_at.hi = std::max(m_at.hi, m_at.cur + hi);
    m_at.has_loop = true;
    const Known count =
        m_options.runs(Pass::known_counts) ? known_in_block(m_at.cur) : Known::nothing();
    if (!count.is_value()) return false;
    const auto n = static_cast<std::uint8_t>(count.c * mult);
    if (n == 0) return true;  // not entered
    extend_near_reach(lo, hi);  // its passes go over that reach
    change_cell(pos, term(0, 0, 0));
    for (const CellChange& c : adds)
        change_cell_at(pos, m_at.cur + c.offset,
                       term(0, 255, static_cast<std::uint8_t>(n * c.value)));
    for (const CellChange& c : sets) change_cell_at(pos, m_at.cur + c.offset, term(0, 0, c.value));
    return true;
}

void Translator::balanced_loop(std::int32_t pos, const LoopShape& shape) {
    const std::uint8_t mult = passes_per_count(shape.delta_at(0));
    std::vector<CellChange>& adds = m_adds;
    adds.clear();
    for (auto [o, d] : shape.deltas)
        if (o != 0 && d != 0) adds.push_back({o, d});
    if (loop_in_block(pos, mult, adds, {}, shape.lo, shape.hi)) return;
    if (!shape.changes_cells_other_than_0()) {
        extend_near_reach(shape.lo, shape.hi);
        change_cell(pos, term(0, 0, 0));
        return;
    }
    const std::size_t start = m_terms.size();
    m_terms.push_back(term(m_at.cur, 0, 0, mult));
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    for (auto [o, d] : shape.deltas) {
        if (o == 0 || d == 0) continue;
        m_terms.push_back(copied_to(term(m_at.cur + o, 255, d)));
        lo = std::min(lo, o);
        hi = std::max(hi, o);
    }
    // The cells it only moves over, as terms that add nothing, so that its terms span its reach.
    const std::size_t spanned = m_terms.size() - start - 1 + (shape.lo < lo) + (shape.hi > hi);
    if (spanned <= max_loop_terms && reach_may_be_left_out(start)) {
        for (std::int32_t edge : {shape.lo, shape.hi})
            if (edge < lo || edge > hi)
                m_terms.push_back(copied_to(term(m_at.cur + edge, 255, 0)));
    } else {
        extend_near_reach(shape.lo, shape.hi);
    }
    m_terms[start].factor = static_cast<std::uint8_t>(m_terms.size() - start - 1);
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
    const std::size_t start = m_terms.size();
    m_terms.push_back(term(m_at.cur, 0, 0, form.rule.mult));
    for (const CellChange& c : form.rule.adds)
        m_terms.push_back(copied_to(term(m_at.cur + c.offset, 255, c.value)));
    for (const CellChange& c : form.rule.sets)
        m_terms.push_back(copied_to(term(m_at.cur + c.offset, 0, c.value)));
    m_terms[start].factor = static_cast<std::uint8_t>(m_terms.size() - start - 1);
}

void Translator::extend_near_reach(std::int32_t lo, std::int32_t hi) {
    m_at.near_lo = std::min(m_at.near_lo, m_at.cur + lo);
    m_at.near_hi = std::max(m_at.near_hi, m_at.cur + hi);
}

// Whether the copy loop whose term is member `start` may be left out of the near reach: it lands
// in the block's first operation (no output before it, far from the split into more operations),
// and no member before it touches its cell, so that the cell at the block's start tells whether
// it runs. Only in small blocks, to keep the translation linear.
bool Translator::reach_may_be_left_out(std::size_t start) const {
    constexpr std::size_t looked_at = 64;
    if (start - m_block_first > looked_at) return false;
    const std::int32_t cell = m_terms[start].offset;
    for (std::size_t i = m_block_first; i < start; ++i)
        if (m_terms[i].is_output() || m_terms[i].offset == cell) return false;
    return true;
}

// The block's first operation takes the leading terms, at offsets from mp as the block found it,
// and moves mp by the block's shift; every later member counts from there. From the first output
// on, the outputs and the changes between them are output_terms operations, in text order; a
// copy loop's terms go to a terms operation, as they do in a block without outputs. With a
// loop's brackets, the block is the loop's one operation, which repeats it.
void Translator::emit_members(std::int32_t loop_open, std::int32_t loop_close) {
    const std::int32_t pos = m_at.pos;
    const std::int32_t shift = m_at.cur;
    // The members stay where they are and become the terms: those from `first` on are the next
    // operation's.
    std::size_t first = m_block_first;
    const std::size_t end = m_terms.size();
    bool head = true;
    bool outputs = false;  // the next operation is an output_terms
    // Copy loops whose additions were all overwritten are gone from the block.
    const bool copies = std::any_of(m_terms.begin() + static_cast<std::ptrdiff_t>(first),
                                    m_terms.end(), [](const Term& t) { return t.mult != 0; });
    auto flush = [&](std::size_t at) {
        const std::size_t count = at - first;
        if (!head && count == 0) return;
        OpKind kind = copies ? (head ? OpKind::copy_block : OpKind::copy_terms)
                             : (head ? OpKind::block : OpKind::terms);
        if (outputs) kind = OpKind::output_terms;
        Op op = Op::with_terms(kind, pos, static_cast<std::int32_t>(first), count);
        op.set_block(m_at.has_loop, head ? shift : 0);
        if (head && loop_open != 0) op.repeat_as_loop(loop_open, loop_close);
        if (head) {
            op.set_reach(m_at.lo, m_at.hi, memory_last);
            op.set_near_reach(m_at.near_lo, m_at.near_hi, memory_last);
            if (m_at.looks_first && !m_pending_moves) op.set_looks_first();
        }
        emit(op);
        first = at;
        head = false;
    };
    for (std::size_t i = first; i < end; ++i) {
        Term& t = m_terms[i];
        // The operation ends where what it may hold changes: at the first output, and where a
        // copy loop comes among outputs or an output after a copy loop.
        const bool output = t.is_output();
        if (output ? !outputs : outputs && t.mult != 0) {
            flush(i);
            outputs = output;
        }
        // A copy loop's terms stay together in one operation.
        const bool copy_member = is_copied_to(t);
        if (!copy_member && i - first >= max_op_terms - max_loop_terms) flush(i);
        if (copy_member) t.factor = 0;
        if (!head) t.offset -= shift;  // from mp as the block's first operation leaves it
    }
    flush(end);
}

void Translator::end_block() {
    if (!m_at.open) return;
    if (m_at.hi - m_at.lo > memory_last) {
        m_terms.resize(m_block_first);  // the walk's: its members are dropped
        emit(Op::unit(OpKind::walk, m_at.pos));
    } else if (block_is_empty()) {
        // Moves alone cost an operation of their own for nothing: the next unit takes them.
        m_pending_moves = Moves{m_at.pos, m_at.lo, m_at.hi, m_at.cur};
    } else {
        emit_members();
    }
    m_at = {};
}

// A loop's [ (n a loop node, or a [ without a partner); of a loop node, held back when the loop
// may turn out to be one block repeated.
void Translator::open_loop(const Node& n, const LoopForm* form) {
    make_held_bracket();
    const bool loop = n.kind == NodeKind::loop;
    m_open_loops.push_back({static_cast<std::uint32_t>(m_ops.size()),
                            static_cast<std::uint32_t>(m_terms.size()),
                            static_cast<std::uint32_t>(m_tree.index_of(n)), 1, form != nullptr});
    // A conditional of one block is as quick as the block loop, which is one operation.
    const bool may_repeat = !form || form->kind == LoopFormKind::conditional;
    if (loop && may_repeat && m_options.runs(Pass::block_loops)) {
        m_held = true;
        m_held_moves = m_pending_moves;
        m_pending_moves.reset();
        m_after_ops = Known::nothing();
        return;
    }
    emit(Op::unit(OpKind::loop_open, n.pos));
    if (loop) start_ladder(n);
}

// The held [ is made, with the moves in front of it, before what comes after it in its body;
// or it joins the [ before it.
void Translator::make_held_bracket() {
    if (!m_held) return;
    m_held = false;
    if (join_open_run()) return;
    const std::optional<Moves> next = m_pending_moves;
    m_pending_moves = m_held_moves;
    const Node& node = m_nodes[m_open_loops.back().node];
    emit(Op::unit(OpKind::loop_open, node.pos));
    start_ladder(node);
    m_pending_moves = next;
}

// The most loops whose [s share one operation: a start at one of the others walks the brackets
// up to the next operation.
constexpr std::uint16_t max_open_run = 32;

// The held [ of a plain loop right after the [ of the plain loop around it, with nothing
// between, stands on the same cell, which is not 0 whenever it is reached from there: it is
// entered whenever that one is, and a ] that goes back to it may go back to that one's
// operation, past which every [ of the run is entered. So it makes no operation of its own.
bool Translator::join_open_run() {
    if (m_held_moves || m_open_loops.size() < 2) return false;
    const OpenLoop& inner = m_open_loops.back();
    OpenLoop& outer = m_open_loops[m_open_loops.size() - 2];
    if (inner.form || outer.form || outer.levels >= max_open_run ||
        inner.node != outer.node + outer.levels || outer.op + 1 != m_ops.size() ||
        m_ops[outer.op].kind != OpKind::loop_open || m_nodes[outer.node].kind != NodeKind::loop ||
        m_ladders.at(m_nodes[inner.node]))
        return false;
    ++outer.levels;
    m_open_loops.pop_back();
    return true;
}

// The end of a loop's body, its ] at close: a loop whose [ is still held and whose body is the
// one block gathered becomes that block repeated, else its body's operations end and then it.
void Translator::close_body(std::int32_t close) {
    if (!m_held || !gathered_is_one_block()) {
        end_block();
        return close_loop(close);
    }
    m_held = false;
    m_pending_moves = m_held_moves;
    emit_members(m_nodes[m_open_loops.back().node].pos, close);
    m_at = {};
    m_open_loops.pop_back();
    m_after_ops = known_value(0);
}

// Whether the block gathered is one operation of its own: it reaches less than memory's width,
// changes cells, outputs nothing and has too few terms to be split.
bool Translator::gathered_is_one_block() const {
    if (!m_at.open || block_is_empty() || m_at.has_output || m_pending_moves ||
        m_at.hi - m_at.lo > memory_last)
        return false;
    if (block_size() <= max_op_terms - max_loop_terms) return true;  // too few to split
    std::size_t run = 0;
    for (std::size_t i = m_block_first; i < m_terms.size(); ++i) {
        const Term& t = m_terms[i];
        if (t.is_output() || (!is_copied_to(t) && run >= max_op_terms - max_loop_terms))
            return false;
        ++run;
    }
    return true;
}

// The ] at pos of the innermost open loop, whose body's operations are made: the ] of its form,
// the block loop that its one block becomes, or a plain ]. Every one leaves the cell 0.
void Translator::close_loop(std::int32_t pos) {
    if (m_open_loops.empty()) {
        emit(Op::unit(OpKind::close_unmatched, pos));
        return;
    }
    make_held_bracket();
    if (m_open_loops.back().levels > 1) {
        // A loop whose [ shares the operation of the one around it. Its ] passes where the
        // operation before it has left the cell 0; no operation names it as its partner.
        OpenLoop& run = m_open_loops.back();
        --run.levels;
        if (known_at_mp().is(0)) return;
        emit(Op::loop_close(pos, run.op, pass_cost(run.op, run.terms)));
        m_after_ops = known_value(0);
        return;
    }
    const OpenLoop open = m_open_loops.back();
    m_open_loops.pop_back();
    if (m_ops[open.op].kind == OpKind::ladder && !ladder_holds(open.op))
        m_ops[open.op].kind = OpKind::loop_open;
    if (open.form) {
        const LoopForm& form = *m_tree.forms.find(open.node);
        m_ops[open.op].set_partner(m_ops.size());
        if (form.kind == LoopFormKind::conditional)
            emit(Op::unit(OpKind::if_close, pos));
        else
            closed_close(open.op, pos, form, open.terms);
    } else {
        m_ops[open.op].set_partner(m_ops.size());
        emit(Op::loop_close(pos, open.op, pass_cost(open.op, open.terms)));
    }
    m_after_ops = known_value(0);
}

// The loop work of a pass of the loop whose [ is operation `open`: its operations and terms.
std::int32_t Translator::pass_cost(std::size_t open, std::size_t terms_at_open) const {
    const std::size_t work = m_ops.size() - open + m_terms.size() - terms_at_open;
    return static_cast<std::int32_t>(std::min<std::size_t>(work, break_interval));
}

// The loop just opened, when it is a ladder's outermost loop: its [ carries out the rungs.
void Translator::start_ladder(const Node& loop) {
    const Ladder* ladder = m_ladders.at(loop);
    if (!ladder) return;
    const Ladder& l = *ladder;
    Op& op = m_ops.back();
    op.make_ladder(l.rungs, l.close);
    op.set_reach(l.lo, l.hi, memory_last);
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
    m_ops[ladder].set_inner_ahead(static_cast<std::int32_t>(ahead));
}

// Whether the operations of the ladder opened at `open` are what its [ relies on: the rung's
// block right after it, with its cell's odd step among its terms, and the innermost loop's
// first operation at its [, with no moves in front of either.
bool Translator::ladder_holds(std::size_t open) const {
    const Op& ladder = m_ops[open];
    const auto inner = open + static_cast<std::size_t>(std::max(ladder.inner_ahead(), 0));
    if (ladder.inner_ahead() <= 0 || inner >= m_ops.size()) return false;
    const Op& rung = m_ops[open + 1];
    if (rung.kind != OpKind::block || rung.mp_move() != 0 || rung.has_moves_in_front() ||
        rung.term_count > max_rung_cells)
        return false;
    const Term* t = m_terms.data() + rung.first_term();
    const Term* counter = rung_counter(t, t + rung.term_count);
    if (counter == t + rung.term_count || (counter->value & 1) == 0) return false;
    const Op& first = m_ops[inner];
    return !first.has_moves_in_front() && first.entry == first.pos && at(first.pos) == '[' &&
           first.pos > rung.pos;
}

// A loop on a cell known to be 0, which the loop before it or the block has left so: the loop
// is never entered, and becomes one operation that checks the cell.
bool Translator::skip_loop_on_zero(const Node& loop) {
    if (!m_options.runs(Pass::skipped_loops)) return false;
    if (!known_at_mp().is(0)) return false;
    if (joins_skipped_run()) {
        ++m_skipped_run;
        return true;
    }
    end_block();
    emit(Op::skipped_loop(loop.pos, loop.end));
    m_skipped_run = 1;
    m_after_ops = known_value(0);
    return true;
}

// The most loops that one skipped_loop passes over: a start at one of the others walks them.
constexpr std::uint32_t max_skipped_run = 32;

// Right after a skipped_loop, with nothing between but ]s that pass, a loop on the same cell
// is passed over with it: the operation goes on past it, and its close_pos() stays the first
// loop's ], where Loop pass stops.
bool Translator::joins_skipped_run() const {
    return !m_at.open && !m_pending_moves && !m_held && !m_ops.empty() &&
           m_ops.back().kind == OpKind::skipped_loop && m_after_ops.is(0) &&
           m_skipped_run < max_skipped_run;
}

// The ] of a loop whose first pass is its operations: the checks of what that pass leaves known,
// then the rest of its passes as a copy term.
void Translator::closed_close(std::size_t open, std::int32_t pos, const LoopForm& form,
                              std::size_t terms_at_open) {
    const std::size_t first = m_terms.size();
    for (const CellChange& c : form.facts) m_terms.push_back(term(c.offset, 0, c.value));
    m_terms.push_back(term(0, 0, 0, form.rule.mult));
    for (const CellChange& c : form.rule.adds) m_terms.push_back(term(c.offset, 255, c.value));
    for (const CellChange& c : form.rule.sets) m_terms.push_back(term(c.offset, 0, c.value));
    m_terms[first + form.facts.size()].factor =
        static_cast<std::uint8_t>(form.rule.adds.size() + form.rule.sets.size());
    Op op = Op::closed_close(pos, static_cast<std::int32_t>(first), m_terms.size() - first,
                             form.facts.size(), pass_cost(open, terms_at_open));
    op.set_reach(form.lo, form.hi, memory_last);
    emit(op);
}

// Room for the most operations and terms the text can give, so that neither array is ever
// copied to grow: what is not filled takes no memory. False when even that most is more than
// the machine's memory: there is then no translation, rather than a process the system kills
// when it runs out of memory. The commands that end a block or are an operation of their own
// (, @ [ ]), the outputs, and those that can give a term (+ - [, and each . too) are counted as
// the tree is read.
bool Translator::reserve() {
    const std::size_t units = m_tree.unit_commands;
    const std::size_t changes = m_tree.change_commands;
    const std::size_t ops = 2 * units + changes / (max_op_terms - max_loop_terms) + 3;
    // A loop in closed form after its first pass gives its checks and its rule besides.
    const std::size_t terms = 3 * changes + units;
#if defined(__unix__)
    const auto memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && static_cast<double>(ops * sizeof(Op) + terms * sizeof(Term)) > memory)
        return false;
#endif
    m_terms.reserve(terms);
    m_ops.reserve(ops);
    return true;
}

// A run of + - < > . and commentary: changes, moves and outputs of the block being gathered. A
// block of more members than an operation holds ends there and another begins: a long text
// without loops is blocks checked against memory's ends each on its own, so that a move out of
// memory late in it leaves only its own block to the plain walk.
void Translator::block(const Node& n) {
    for_each_run(m_text, n, [this](const BlockRun& r) {
        if (m_at.open && block_size() >= max_op_terms - max_loop_terms) {
            end_block();
            m_at.looks_first = true;  // a text without loops looks at the keyboard all the same
        }
        if (r.moves)
            move(r.pos, r);
        else if (r.outputs != 0)
            for (std::int32_t k = 0; k < r.outputs; ++k) output(r.pos);
        else
            change_cell(r.pos, term(0, 255, r.change));
    });
}

// A loop taken as a whole, body and ] included: computed, a copy or clear loop of the block,
// a scan, or passed over on a known 0; false when its body is to be translated node by node,
// after its [.
bool Translator::whole_loop(const Node& loop) {
    const std::int32_t pos = loop.pos;
    reach_ladder_inner(pos);
    const LoopForm* form = m_forms.at(loop);
    // A form whose reach is wider than memory is left to the plain walk's loop.
    if (form && form->hi - form->lo > memory_last) form = nullptr;
    const LoopShape* shape = form ? nullptr : shape_of_loop(loop);
    const bool copy_loop = shape && shape->counts_down() && m_options.runs(Pass::copy_loops);
    const bool scan = shape && shape->only_moves() && std::abs(shape->net) <= memory_last &&
                      m_options.runs(Pass::scans);
    // A loop that joins the block is nothing there when its cell is known 0.
    const bool joins_block = (form && form->kind == LoopFormKind::closed) || copy_loop;
    if (!joins_block && skip_loop_on_zero(loop)) return true;
    if (form && form->kind == LoopFormKind::closed) {
        closed_loop(pos, *form);
        return true;
    }
    if (form) {
        end_block();
        open_loop(loop, form);
        return false;
    }
    if (copy_loop) {
        balanced_loop(pos, *shape);
        return true;
    }
    if (scan) {
        end_block();
        emit(Op::scan(pos, shape->close, shape->net));
        m_after_ops = known_value(0);
        return true;
    }
    end_block();
    open_loop(loop, nullptr);
    return false;
}

// The operations of a node other than a loop, whose body the walk over the tree goes into.
void Translator::lower(const Node& n) {
    switch (n.kind) {
    case NodeKind::block:
    case NodeKind::output_block:
        return block(n);
    case NodeKind::input:
        end_block();
        return emit(Op::unit(OpKind::input, n.pos));
    case NodeKind::end_program:
        end_block();
        return emit(Op::unit(OpKind::end_program, n.pos));
    case NodeKind::open_unmatched:
        // Never closed: an "err" on a zero cell at the end.
        end_block();
        return open_loop(n, nullptr);
    case NodeKind::close_unmatched:
        end_block();
        return close_loop(n.pos);
    case NodeKind::loop:
        break;
    }
}

CompiledProgram Translator::translate() {
    if (!reserve()) return {};
    std::int32_t next_look = 0;  // at the cancel flag, every 64 kB of text
    for (std::size_t i = 0;;) {
        // The innermost loop open ends its body here: a loop node's, whose body is being
        // translated (a [ without a partner has none).
        while (!m_open_loops.empty()) {
            const OpenLoop& open = m_open_loops.back();
            const Node& inner = m_nodes[open.node + open.levels - 1u];
            if (inner.kind != NodeKind::loop ||
                open.node + open.levels - 1u + static_cast<std::size_t>(inner.size) != i)
                break;
            close_body(inner.end);
        }
        if (i == m_nodes.size()) break;
        const Node& n = m_nodes[i];
        if (m_open_loops.empty()) at_a_seam(n);
        m_ops_room.ahead(m_ops, 64);
        m_terms_room.ahead(m_terms, 64);
        if (n.pos >= next_look) {
            if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return {};
            next_look = n.pos + (1 << 16);
        }
        if (n.kind != NodeKind::loop) {
            lower(n);
        } else if (whole_loop(n)) {
            i += static_cast<std::size_t>(n.size);
            continue;
        }
        ++i;
    }
    end_block();
    if (m_last) {
        for (const OpenLoop& open : m_open_loops) m_ops[open.op].kind = OpKind::open_unmatched;
        emit(Op::unit(OpKind::end_text, m_length + 1));
    } else {
        end_on_moves();
    }
    CompiledProgram program;
    program.ops = std::move(m_ops);
    program.terms = std::move(m_terms);
    program.text_length = m_length;
    return program;
}

// Where a part of a translation in parts would start, what that part would not know is forgotten:
// the block and the moves before it end there, and nothing is known of the cell.
void Translator::at_a_seam(const Node& n) {
    const std::span<const std::size_t> seams = m_options.seams;
    if (m_next_seam == seams.size() || static_cast<std::size_t>(n.pos) != seams[m_next_seam] + 1)
        return;
    ++m_next_seam;
    end_block();
    end_on_moves();
    m_after_ops = Known::nothing();
}

// Moves alone at the end of a part, which the next part's first unit cannot take (a unit with
// moves in front is one operation, and that one may be a block of several): a block of no terms.
void Translator::end_on_moves() {
    if (!m_pending_moves) return;
    const Moves m = *m_pending_moves;
    m_pending_moves.reset();
    Op op = Op::with_terms(OpKind::block, m.pos, static_cast<std::int32_t>(m_terms.size()), 0);
    op.set_block(false, m.move);
    op.set_reach(m.lo, m.hi, memory_last);
    op.set_near_reach(m.lo, m.hi, memory_last);
    emit(op);
}

}  // namespace

// The stages from the text to the operations: the loop tree, the passes over it (the fold rules
// for every loop, then the ladders), and the translation, which takes the forms they found and
// finds the idioms of loops without loops in them.
CompiledProgram translate_part(std::string_view text, std::size_t from, bool last,
                              const std::atomic<bool>* cancel, const CompileOptions& options) {
    LoopTree tree = build_loop_tree(text, from);
    mark_forms_and_ladders(tree, text, cancel, options);
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    return Translator(text, tree, last, cancel, options).translate();
}

CompiledProgram compile_program(std::string_view source_text, const std::atomic<bool>* cancel,
                                const CompileOptions& options) {
    if (source_text.size() >= max_tree_text) return {};  // longer than loading ever makes
    return translate_in_parts(source_text, cancel, options);
}

}  // namespace queltrix
