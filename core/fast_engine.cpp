// Run and Loop pass over the translated program: the translation itself, and the loop that
// carries out its operations. Where an operation could not reproduce the plain engine's stop
// exactly (a block that might carry mp past either end of memory, a loop that Loop pass must
// stop after, a start in the middle of a unit) the plain walk carries out the text one command
// at a time until the next unit starts, as the plain engine would.
#include "core/fast_engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <unistd.h>

#include "core/debugger.h"
#include "core/code_in_the_making.h"
#include "core/loop_passes.h"
#include "core/loop_tree.h"
#include "core/machine_limits.h"
#include "core/native_code.h"
#include "core/translation_in_parts.h"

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
    const auto mult = static_cast<std::uint8_t>(-inverse_of_odd(shape.delta_at(0)));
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
    const Term* t = m_terms.data() + rung.first_term;
    const Term* counter =
        std::find_if(t, t + rung.term_count, [](const Term& c) { return c.offset == 0; });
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

struct Machine;
enum class Then : std::uint8_t;

// One run or loop pass over the translated program.
class FastRun {
public:
    FastRun(Debugger& d, const CompiledProgram& program)
        : m_d(d), m_program(program), m_ops(program.ops.data()),
          m_ops_end(m_ops + program.ops.size()) {}

    void run();
    void run_operations();

private:
    bool loop_pass_code_in_the_making();
    void run_native(const NativeCode& code);
    std::int32_t left_at(const Op& op) const;
    std::optional<const Op*> walk(bool step_first);
    const Op* unit_at(std::int32_t pos);
    bool interrupted();
    const Op* resume_walk(std::int32_t pos, std::int32_t mp);
    void stop(std::int32_t pos, std::int32_t mp, const char* status);
    void write_output(std::uint8_t cell);
    static void output_from_code(void* run, unsigned cell) noexcept;
    bool read_input(std::int32_t mp);
    template <bool copies>
    bool repeat_block(const Op& op, std::int32_t& mp, std::int64_t& budget);
    Then stopped(std::int32_t pos, std::int32_t mp, const char* status);

    // The operations' handlers, one per OpKind, and the steps they share.
#define QUELTRIX_HANDLER(k) Then on_##k(Machine& m);
    QUELTRIX_OP_KINDS(QUELTRIX_HANDLER)
#undef QUELTRIX_HANDLER
    template <bool copies>
    Then carry_out_block(Machine& m);
    template <bool copies>
    Then carry_out_block_loop(Machine& m);
    Then left_loop(Machine& m);
    Then past_close(Machine& m);
    bool count_work(Machine& m, std::int64_t work);
    bool count_pass(Machine& m);
    bool count_block(Machine& m);

    Debugger& m_d;
    const CompiledProgram& m_program;
    const Op* m_ops;
    const Op* m_ops_end;
    bool m_moves_done = false;
    const Op* m_next_unit = m_ops;  // what unit_at found last
    // What an output that the machine code called for threw: the code cannot pass it on, and
    // Run throws it again once the code hands back.
    std::exception_ptr m_output_failed;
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

// Called every break_interval of loop work: true when the call ends here, at the meter's limit,
// Ctrl-C, or to hand over to the machine code made meanwhile.
bool FastRun::interrupted() {
    EngineMeter& meter = m_d.run_state.meter;
    meter.work += break_interval;
    ++meter.looks;
    if (meter.work >= meter.limit) {
        m_d.status_text = "lim";
        return true;
    }
    if (m_d.console.check_break()) {
        m_d.status_text = "brk";
        return true;
    }
    return m_d.hand_over_now();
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
    m_d.console.select_pages(output_page);
    m_d.console.write_program_byte(cell);
}

void FastRun::output_from_code(void* run, unsigned cell) noexcept {
    auto& r = *static_cast<FastRun*>(run);
    if (r.m_output_failed) return;
    try {
        r.write_output(static_cast<std::uint8_t>(cell));
    } catch (...) {
        r.m_output_failed = std::current_exception();
    }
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
    const Term* terms = m_program.terms.data() + op.first_term;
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

// Run uses machine code where there is a code generator; Loop pass, whose stops come after every
// loop, carries out the operations.
void FastRun::run() {
    const CompiledProgram& p = m_program;
    RunState& s = m_d.run_state;
    if (s.native) {
        // Loop pass has code of its own, made at the first Loop pass.
        const NativeMode mode = m_d.loop_pass_mode ? NativeMode::loop_pass : NativeMode::run;
        std::shared_ptr<const NativeCode>& code =
            m_d.loop_pass_mode ? s.native_loop_pass_code : s.native_code;
        bool& tried = m_d.loop_pass_mode ? s.native_loop_pass_tried : s.native_tried;
        NativeGiveUp& gave_up = m_d.loop_pass_mode ? s.native_loop_pass_gave_up : s.native_gave_up;
        auto make = [&](NativeLooks looks) {
            NativeResult made = generate_native_code(p, looks, max_native_reach, nullptr, mode,
                                                     s.native_segment_ops);
            gave_up = made.gave_up;
            return std::move(made.code);
        };
        // Code made with polled looks, on the translation's thread or at an earlier Run, is
        // made again once counted looks are asked for.
        const bool counted = s.native_counts_looks;
        if (m_d.loop_pass_mode && !counted && loop_pass_code_in_the_making()) {
            return run_operations();
        }
        if (!tried || (counted && code && code->looks() == NativeLooks::polled)) {
            code = make(counted ? NativeLooks::counted : NativeLooks::polled);
            tried = true;
        }
        if (code && code->looks() == NativeLooks::polled) {
            PollTimer timer(m_d.look_timer);
            if (timer.running()) return run_native(*code);
            // No timer here: code that counts its work takes its looks.
            code = make(NativeLooks::counted);
        }
        if (code) return run_native(*code);
    }
    run_operations();
}

// Loop pass's code for a long program is made on a thread of its own, started at the first Loop
// pass; until it is made the calls carry out the operations. True while it is in the making.
bool FastRun::loop_pass_code_in_the_making() {
    RunState& s = m_d.run_state;
    if (s.loop_pass_code_making) {
        std::optional<NativeResult> made = s.loop_pass_code_making->take();
        if (!made) return true;
        s.native_loop_pass_code = std::move(made->code);
        s.native_loop_pass_gave_up = made->gave_up;
        s.native_loop_pass_tried = true;
        s.loop_pass_code_making.reset();
        return false;
    }
    if (s.native_loop_pass_tried || &m_program != &m_d.compiled ||
        m_program.ops.size() < ops_made_apart)
        return false;
    s.loop_pass_code_making = std::make_shared<CodeInTheMaking>(m_program, NativeLooks::polled,
                                                                NativeMode::loop_pass);
    return true;
}

// Where Loop pass stops after the loop of a loop_left exit: past its ].
std::int32_t FastRun::left_at(const Op& op) const {
    switch (op.kind) {
    case OpKind::loop_open:
    case OpKind::ladder:
        return m_ops[op.partner()].pos + 1;
    case OpKind::loop_close:
    case OpKind::closed_close:
    case OpKind::if_close:
        return op.pos + 1;
    case OpKind::block_loop: case OpKind::copy_block_loop: case OpKind::scan:
    case OpKind::skipped_loop:
        return op.close_pos() + 1;
    case OpKind::block: case OpKind::copy_block: case OpKind::terms: case OpKind::copy_terms:
    case OpKind::output_terms: case OpKind::walk: case OpKind::open_unmatched:
    case OpKind::close_unmatched: case OpKind::input: case OpKind::end_program:
    case OpKind::end_text:
        break;
    }
    return op.pos + 1;  // no loop of its own is left there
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
    // The code's outputs go on the output page as it makes them, without handing back.
    state.output = &FastRun::output_from_code;
    state.output_to = this;
    for (;;) {
        const NativeCode::Exit exit = code.run(mem, state, next, after_moves);
        if (m_output_failed) {
            m_d.mp = state.mp;
            std::rethrow_exception(std::exchange(m_output_failed, nullptr));
        }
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
                return stop(exit.reason == NativeExit::loop_budget ? op.close_pos() : op.pos, mp,
                            nullptr);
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
    apply_block<copies>(m.mem + m.mp, m.terms + m.pc->first_term, m.pc->term_count);
    m.mp += m.pc->mp_move();
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(block) { return carry_out_block<false>(m); }
QUELTRIX_HANDLER_OF(copy_block) { return carry_out_block<true>(m); }

QUELTRIX_HANDLER_OF(terms) {
    apply_terms(m.mem + m.mp, m.terms + m.pc->first_term, m.pc->term_count);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(copy_terms) {
    apply_copy_terms(m.mem + m.mp, m.terms + m.pc->first_term, m.pc->term_count);
    ++m.pc;
    return Then::go_on;
}

QUELTRIX_HANDLER_OF(output_terms) {
    const Term* t = m.terms + m.pc->first_term;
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
        const Term* t = m.terms + op.first_term;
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

namespace {

// A call of Run or Loop pass in a translation, from code_pos.
template <class Run>
void run_translated(Debugger& d, Run&& run) {
    d.status_text.clear();
    if (d.code_pos < 1 || d.code_pos > d.text_length()) {
        d.status_text = "err";
        d.code_pos = d.code_pos < 1 ? 1 : d.text_length();
        return;
    }
    run();
    if (d.code_pos > d.text_length()) d.code_pos = d.text_length();
}

}  // namespace

void Debugger::execute_compiled() {
    run_translated(*this, [this] { FastRun(*this, compiled).run(); });
}

// The operations alone, which the translation's thread reads meanwhile to make the machine code.
void Debugger::execute_operations(const CompiledProgram& program) {
    run_translated(*this, [this, &program] { FastRun(*this, program).run_operations(); });
}

}  // namespace queltrix
