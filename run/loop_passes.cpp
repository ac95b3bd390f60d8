// The passes over the loop tree, loops taken innermost first so that a loop's inner loops have
// their forms when it is looked at: find_loop_effect carries out one pass of a body on known
// values, and the fold rules, tried in order, read a form off what it found.
#include "run/loop_passes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "run/machine_limits.h"

namespace queltrix {

namespace {

// The most cells one loop's effect may name: they are held in place, without allocation, and a
// rule of them fits the terms of one operation.
constexpr std::size_t max_effect_cells = 48;
// How much work finding one loop's form may take, and all of them together, in commands and
// nodes looked at; past that, "don't know".
constexpr std::int64_t loop_work_limit = std::int64_t{1} << 12;
constexpr std::int64_t total_work_limit = std::int64_t{1} << 22;

// Known values as facts per offset from mp where the pass began; a cell not listed holds its
// value at the start. Also where mp is and how far it has reached.
struct Facts {
    // The cells named, in the order first named; past max_effect_cells, `full`.
    // Facts are copied at every inner loop met: only the cells in use are made and copied.
    struct Cells {
        using Cell = std::pair<std::int32_t, Known>;
        union {
            Cell at[max_effect_cells];  // the first `size` of them
        };
        std::size_t size = 0;
        bool full = false;
        Cells() {}
        Cells(const Cells& other) : size(other.size), full(other.full) {
            std::copy_n(other.at, other.size, at);
        }
        Cells& operator=(const Cells& other) {
            size = other.size;
            full = other.full;
            std::copy_n(other.at, other.size, at);
            return *this;
        }
        Cell* begin() { return at; }
        Cell* end() { return at + size; }
        const Cell* begin() const { return at; }
        const Cell* end() const { return at + size; }
    };
    Cells cells;
    Known spare;  // where a cell past the full ones goes, never looked at
    std::int32_t cur = 0;
    std::int32_t lo = 0;
    std::int32_t hi = 0;

    Known get(std::int32_t offset) const {
        for (const auto& [o, k] : cells)
            if (o == offset) return k;
        return Known::start_of(offset);
    }
    Known& at(std::int32_t offset) {
        for (auto& [o, k] : cells)
            if (o == offset) return k;
        if (cells.size == max_effect_cells) {
            cells.full = true;
            return spare = Known::nothing();
        }
        cells.at[cells.size] = {offset, Known::start_of(offset)};
        return cells.at[cells.size++].second;
    }
    void reach(std::int32_t from, std::int32_t to) {
        lo = std::min(lo, cur + from);
        hi = std::max(hi, cur + to);
    }
};

// Where the path that passes over a loop, its counter 0, meets the one that entered it: what
// both know alike stays known, and so does a value that the loop leaves where passing over it
// would have left the same.
Facts join_entered(const Facts& skipped, const Facts& entered, const Known& counter);

// What a cell holds after a set to v that happens unless the passes' number, counter * mult, is 0
// (mult is odd: unless the counter is 0): v itself where the cell holds v whenever the counter is 0,
// that is, where it is v plus a multiple of the counter.
Known set_unless_zero(const Known& k, const Known& counter, std::uint8_t v) {
    if (k.is(v)) return k;
    if (k.unknown || counter.unknown || counter.size != 1 || (counter.terms[0].factor & 1) == 0)
        return Known::nothing();
    const auto a = static_cast<std::uint8_t>(k.factor_of(counter.terms[0].offset) *
                                             inverse_of_odd(counter.terms[0].factor));
    Known expect = known_value(v);
    expect.add(counter, a);
    return expect == k ? known_value(v) : Known::nothing();
}

Facts join_entered(const Facts& skipped, const Facts& entered, const Known& counter) {
    Facts out = entered;
    out.lo = std::min(skipped.lo, entered.lo);
    out.hi = std::max(skipped.hi, entered.hi);
    auto meet = [&](const Known& a, const Known& b) {
        if (a == b) return b;
        return b.is_value() ? set_unless_zero(a, counter, b.c) : Known::nothing();
    };
    for (auto& [o, k] : out.cells) k = meet(skipped.get(o), k);
    for (const auto& [o, k] : skipped.cells)
        if (!(k == entered.get(o))) out.at(o) = meet(k, entered.get(o));
    return out;
}

// The rule's passes carried out on what is known, from mp at the loop's cell.
void apply_rule(const ClosedRule& rule, Facts& f) {
    const Known counter = f.get(f.cur);
    if (counter.is_value()) {
        const auto n = static_cast<std::uint8_t>(counter.c * rule.mult);
        for (const CellChange& c : rule.adds) {
            Known& k = f.at(f.cur + c.offset);
            if (!k.unknown) k.c = static_cast<std::uint8_t>(k.c + n * c.value);
        }
        if (n != 0)
            for (const CellChange& c : rule.sets) f.at(f.cur + c.offset) = known_value(c.value);
    } else {
        // n * value = counter * (mult * value): a multiple of the counter's value.
        for (const CellChange& c : rule.adds)
            if (c.value != 0)
                f.at(f.cur + c.offset).add(counter, static_cast<std::uint8_t>(rule.mult * c.value));
        for (const CellChange& c : rule.sets) {
            Known& k = f.at(f.cur + c.offset);
            k = set_unless_zero(k, counter, c.value);
        }
    }
    f.at(f.cur) = known_value(0);
}

// The rule emptied, keeping its room.
void clear_rule(ClosedRule& rule) {
    rule.mult = 0;
    rule.adds.clear();
    rule.sets.clear();
}

// A loop as it stands, in `form`, whose room is kept.
void make_plain(const Node& n, LoopForm& form) {
    form.kind = LoopFormKind::plain;
    form.open = n.pos;
    form.close = n.end;
    form.lo = form.hi = 0;
    clear_rule(form.rule);
    form.facts.clear();
}

LoopForm plain_form(const Node& n) {
    LoopForm form;
    make_plain(n, form);
    return form;
}

class LoopPasses {
public:
    LoopPasses(const LoopTree& tree, std::string_view text, const std::atomic<bool>* cancel,
               const CompileOptions& options)
        : m_nodes(tree.nodes), m_text(text), m_cancel(cancel), m_options(options) {}

    // Every pure loop's form, innermost loops first; nothing when cancelled. `keep` says which
    // of them to hand on, by node in text order.
    template <class Keep>
    PayloadList<LoopForm> find_forms(bool every_loop, Keep keep);
    // The walk for the forms also gathers the loops that may start a ladder, last first.
    void gather_ladder_starts(std::vector<std::uint32_t>& starts) { m_ladder_starts = &starts; }
    FormsWalkCounts counts() const { return {m_total_work, m_blocks_read}; }

private:
    LoopForm fold_loop(std::size_t loop) {
        LoopForm form;
        fold_loop(loop, form);
        return form;
    }
    void fold_loop(std::size_t loop, LoopForm& form);
    bool fold_closed_after_first(std::size_t loop, const Facts& r, LoopForm& form);
    bool find_loop_effect(std::size_t loop, Facts& f);
    bool stops_at_plain_loop(std::size_t loop);
    void block(const Node& n, Facts& f);
    bool enter(std::size_t loop, Facts& f);
    const LoopForm* idiom_form(std::size_t loop);
    bool over_budget() const { return m_work > loop_work_limit; }
    const LoopForm* form_of(std::size_t node) const;

    const std::vector<Node, ReservedAllocator<Node>>& m_nodes;
    std::string_view m_text;
    const std::atomic<bool>* m_cancel;
    const CompileOptions m_options;
    // The forms found, not plain, by node from the last node back: an outer loop finds those
    // of the loops within it, however deep, at the back.
    PayloadList<LoopForm> m_found;
    std::int64_t m_work = 0;
    std::int64_t m_total_work = 0;
    std::vector<std::uint32_t>* m_ladder_starts = nullptr;
    std::size_t m_blocks_read = 0;
    // The forms of loops without loops in them, each as its fold from a fresh start gave it,
    // and the work that took, by node: every pass over a loop meets the idioms in it again.
    struct IdiomFold {
        std::size_t node = SIZE_MAX;
        std::int64_t work = 0;
        LoopForm form;
    };
    std::vector<IdiomFold> m_idioms = std::vector<IdiomFold>(256);
};

// Whether the loop at node i may start a ladder: its body is a block and a loop, nothing else.
bool may_start_ladder(const std::vector<Node, ReservedAllocator<Node>>& nodes, std::size_t i) {
    const Node& loop = nodes[i];
    if (!loop.has_loops || loop.size < 3 || nodes[i + 1].kind != NodeKind::block) return false;
    const Node& inner = nodes[i + 2];
    return inner.kind == NodeKind::loop && 2 + inner.size == loop.size;
}

void LoopPasses::block(const Node& n, Facts& f) {
    for_each_run(m_text, n, [&f](const BlockRun& r) {
        if (r.moves) {
            f.reach(r.lo, r.hi);
            f.cur += r.move;
            return;
        }
        Known& k = f.at(f.cur);
        if (!k.unknown) k.c = static_cast<std::uint8_t>(k.c + r.change);
    });
    m_work += n.end - n.pos + 1;
    ++m_blocks_read;
}

// One pass of the loop's body on what f knows; false for "don't know".
bool LoopPasses::find_loop_effect(std::size_t loop, Facts& f) {
    const std::size_t end = loop + static_cast<std::size_t>(m_nodes[loop].size);
    for (std::size_t j = loop + 1; j < end; j += static_cast<std::size_t>(m_nodes[j].size)) {
        ++m_work;
        if (over_budget()) return false;
        const Node& n = m_nodes[j];
        if (n.kind == NodeKind::block)
            block(n, f);
        else if (n.kind != NodeKind::loop || !enter(j, f))
            return false;
        if (f.cells.full) return false;
    }
    return true;
}

// Whether one pass of the loop's body stops at its first inner loop, met after blocks alone: a
// loop that holds loops and is plain, so that the loop is plain too. Then m_work counts what
// that pass would have, without reading the blocks. Blocks alone leave the inner loop's cell
// unknown, and blocks of fewer commands than there is room for cells cannot fill the room; a
// body that does not show all this at once is left to the pass.
bool LoopPasses::stops_at_plain_loop(std::size_t loop) {
    const std::size_t end = loop + static_cast<std::size_t>(m_nodes[loop].size);
    std::int64_t work = m_work;
    std::int64_t commands = 0;
    auto stop_with = [this](std::int64_t w) {
        m_work = w;
        return true;
    };
    for (std::size_t j = loop + 1; j < end; j += static_cast<std::size_t>(m_nodes[j].size)) {
        ++work;
        const Node& n = m_nodes[j];
        if (work > loop_work_limit) return stop_with(work);  // over its budget
        if (n.kind == NodeKind::block) {
            work += n.end - n.pos + 1;
            commands += n.end - n.pos + 1;
            if (commands >= static_cast<std::int64_t>(max_effect_cells)) return false;
            continue;
        }
        if (n.kind != NodeKind::loop || !n.has_loops) return false;
        const LoopForm* form = form_of(j);
        if (form && form->kind != LoopFormKind::plain) return false;
        return stop_with(work);
    }
    return false;
}

// An inner loop met on the way, carried out on what f knows by its form.
bool LoopPasses::enter(std::size_t loop, Facts& f) {
    const Known counter = f.get(f.cur);
    if (counter.is(0)) return true;  // known 0: skipped
    // A loop without loops in it is an idiom, looked at where it is met.
    const LoopForm* form = m_nodes[loop].has_loops ? form_of(loop) : idiom_form(loop);
    if (!form || form->kind == LoopFormKind::plain) return false;
    if (form->kind == LoopFormKind::closed) {
        // The rule holds for any number of passes, none included: carried out on f itself.
        f.reach(form->lo, form->hi);
        apply_rule(form->rule, f);
        return true;
    }
    Facts after = f;
    after.reach(form->lo, form->hi);
    if (!find_loop_effect(loop, after) || after.cur != f.cur) return false;
    if (form->kind == LoopFormKind::closed_after_first) {
        for (const CellChange& c : form->facts)
            if (!after.get(after.cur + c.offset).is(c.value)) return false;
        apply_rule(form->rule, after);
    }
    after.at(after.cur) = known_value(0);
    if (counter.is_value()) {
        f = std::move(after);
    } else {
        f.at(f.cur) = known_value(0);  // the loop not entered leaves its cell 0 as well
        f = join_entered(f, after, counter);
    }
    return true;
}

// The idiom's form, folded where it is met, or as it was folded before where its work fits the
// budget left, so that the fold could not have stopped short of it; m_work counts that work
// either way. Only a fold that ends within the budget is kept. What it points to stays until
// the next idiom is met.
const LoopForm* LoopPasses::idiom_form(std::size_t loop) {
    IdiomFold& fold = m_idioms[loop % m_idioms.size()];
    if (fold.node == loop && m_work + fold.work <= loop_work_limit) {
        m_work += fold.work;
        return &fold.form;
    }
    const std::int64_t before = m_work;
    fold_loop(loop, fold.form);  // in the room of the form it held
    fold.work = m_work - before;
    fold.node = m_work <= loop_work_limit ? loop : SIZE_MAX;
    return &fold.form;
}

// The rule for passes that each have the effect r, from cells that hold `facts` at their start;
// false unless the loop's cell counts down by an odd step, the facts stay, and every other cell
// gains a constant or is set to a value that depends on the loop's cell alone: the last pass,
// which begins with the cell at -step, sets it to what that gives.
bool fold_rule(const Facts& r, const std::vector<CellChange>& facts, ClosedRule& rule) {
    const Known counter = r.get(0);
    rule = {};  // a rule that fails leaves no room behind in a form that is kept
    if (r.cur != 0 || !counter.is_start_plus(0) || (counter.c & 1) == 0) return false;
    const std::uint8_t step = counter.c;
    rule.mult = passes_per_count(step);
    for (const auto& [o, k] : r.cells) {
        if (o == 0) continue;
        auto fact = std::find_if(facts.begin(), facts.end(),
                                 [o = o](const CellChange& c) { return c.offset == o; });
        if (fact != facts.end()) {
            if (!k.is(fact->value)) return false;
        } else if (k.is_value()) {
            rule.sets.push_back({o, k.c});
        } else if (k.is_start_plus(o)) {
            if (k.c != 0) rule.adds.push_back({o, k.c});
        } else if (!k.unknown && k.size == 1 && k.terms[0].offset == 0) {
            const auto last = static_cast<std::uint8_t>(k.c - k.terms[0].factor * step);
            rule.sets.push_back({o, last});
        } else {
            return false;
        }
    }
    return true;
}

// Fold rules, tried in order on a loop whose pass from any entry has the effect r.
// Closed: every pass from any entry has the same constant effect.
bool fold_closed(const Facts& r, LoopForm& form) {
    if (!fold_rule(r, {}, form.rule)) return false;
    form.kind = LoopFormKind::closed;
    return true;
}

// Conditional: a pass leaves the loop's cell 0, whatever it found.
bool fold_conditional(const Facts& r, LoopForm& form) {
    if (r.cur != 0 || !r.get(0).is(0)) return false;
    form.kind = LoopFormKind::conditional;
    return true;
}

void LoopPasses::fold_loop(std::size_t loop, LoopForm& form) {
    const Node& n = m_nodes[loop];
    make_plain(n, form);
    if (!n.pure || (n.has_loops && stops_at_plain_loop(loop))) return;
    Facts r;
    if (!find_loop_effect(loop, r) || r.cur != 0) return;
    form.lo = r.lo;
    form.hi = r.hi;
    // The fold rules in the order they are tried, each unless it is switched off.
    if ((m_options.runs(Pass::closed) && fold_closed(r, form)) ||
        (m_options.runs(Pass::conditional) && fold_conditional(r, form)) ||
        (m_options.runs(Pass::closed_after_first) && fold_closed_after_first(loop, r, form)))
        return;
    clear_rule(form.rule);
}

// Closed after the first pass: what the first pass (effect r) leaves known holds at the start
// of the passes after it, which have a constant effect from there.
bool LoopPasses::fold_closed_after_first(std::size_t loop, const Facts& r, LoopForm& form) {
    std::vector<CellChange> facts;
    Facts s;
    for (const auto& [o, k] : r.cells) {
        if (!k.is_value()) continue;
        facts.push_back({o, k.c});
        s.at(o) = k;
    }
    if (facts.empty() || !find_loop_effect(loop, s) || !fold_rule(s, facts, form.rule))
        return false;
    form.kind = LoopFormKind::closed_after_first;
    form.lo = s.lo;
    form.hi = s.hi;
    form.facts = std::move(facts);
    return true;
}

const LoopForm* LoopPasses::form_of(std::size_t node) const {
    auto it = std::lower_bound(m_found.begin(), m_found.end(), node,
                               [](const auto& w, std::size_t n) { return w.first > n; });
    return it != m_found.end() && it->first == node ? &it->second : nullptr;
}

template <class Keep>
PayloadList<LoopForm> LoopPasses::find_forms(bool every_loop, Keep keep) {
    m_found.reserve(m_nodes.size());  // room only: it never grows by copying
    std::size_t seams = m_options.seams.size();
    for (std::size_t i = m_nodes.size(); i-- > 0;) {
        const Node& n = m_nodes[i];
        // Each part has a budget of its own: back past a part's start, the one before it.
        for (; seams > 0 && static_cast<std::size_t>(n.pos) <= m_options.seams[seams - 1]; --seams)
            m_total_work = 0;
        // Tested first as the rarer of the two, so that the walk seldom mistakes its way.
        if (!n.has_loops && (!every_loop || n.kind != NodeKind::loop)) continue;
        if ((i & 1023) == 0 && m_cancel && m_cancel->load(std::memory_order_relaxed)) return {};
        if (m_ladder_starts && may_start_ladder(m_nodes, i))
            m_ladder_starts->push_back(static_cast<std::uint32_t>(i));
        // Past the budget of all the loops' work, the rest are plain.
        m_work = 0;
        LoopForm form = m_total_work <= total_work_limit ? fold_loop(i) : plain_form(n);
        m_total_work += m_work;
        if (form.kind != LoopFormKind::plain || keep(n, form))
            m_found.emplace_back(i, std::move(form));
    }
    // In text order, in place: no second list of them all.
    std::reverse(m_found.begin(), m_found.end());
    std::erase_if(m_found, [&](const auto& f) { return !keep(m_nodes[f.first], f.second); });
    return std::move(m_found);
}

std::string print_changes(const char* name, const std::vector<CellChange>& changes) {
    std::string out;
    if (changes.empty()) return out;
    out += ' ';
    out += name;
    for (const CellChange& c : changes)
        out += ' ' + std::to_string(c.offset) + ':' + std::to_string(c.value);
    return out;
}

// A rung's effect: the cells it changes, by offset in order, and its reach from mp.
struct Rung {
    std::array<CellChange, max_rung_cells> changes{};
    std::size_t size = 0;
    std::int32_t lo = 0;
    std::int32_t hi = 0;

    bool same_changes(const Rung& other) const {
        return std::equal(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(size),
                          other.changes.begin(),
                          other.changes.begin() + static_cast<std::ptrdiff_t>(other.size),
                          [](const CellChange& a, const CellChange& b) {
                              return a.offset == b.offset && a.value == b.value;
                          });
    }
};

// A block as a rung: it leaves mp in place, changes its cell by an odd step and at most a few
// other cells, and reaches less than memory's width. Nothing otherwise.
std::optional<Rung> rung_of(const Node& n, std::string_view text) {
    Rung r;
    std::int32_t cur = 0;
    bool odd = false;
    bool fits = true;
    for_each_command(text, n, [&](const BlockCommand& c) {
        if (!fits) return;
        if (c.move != 0) {
            cur += c.move;
            r.lo = std::min(r.lo, cur);
            r.hi = std::max(r.hi, cur);
            fits = r.hi - r.lo < memory_size;
            return;
        }
        auto* end = r.changes.begin() + static_cast<std::ptrdiff_t>(r.size);
        auto* at = std::lower_bound(r.changes.begin(), end, cur,
                                    [](const CellChange& a, std::int32_t o) { return a.offset < o; });
        if (at == end || at->offset != cur) {
            fits = r.size < max_rung_cells;
            if (!fits) return;
            std::move_backward(at, end, end + 1);
            *at = {cur, 0};
            ++r.size;
        }
        at->value = static_cast<std::uint8_t>(at->value + c.change);
        if (cur == 0) odd = (at->value & 1) != 0;
    });
    if (!fits || cur != 0 || !odd) return std::nullopt;
    return r;
}

// The ladders by the node of their outermost loop, in text order, of the loops that may start
// one (`starts`, by node, last first).
PayloadList<Ladder> ladders_by_node(
    const LoopTree& tree, std::string_view text, const std::vector<std::uint32_t>& starts) {
    const auto& nodes = tree.nodes;
    PayloadList<Ladder> found;
    std::size_t rungs_until = 0;  // the loops before it are rungs of the last ladder found
    for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
        const std::size_t i = *start;
        if (i < rungs_until) continue;
        Ladder ladder{.open = static_cast<std::int32_t>(nodes[i].pos),
                      .close = static_cast<std::int32_t>(nodes[i].end)};
        std::optional<Rung> first;
        std::size_t at = i;  // the loop that may be the next rung
        while (ladder.rungs < max_ladder_rungs && may_start_ladder(nodes, at)) {
            const std::optional<Rung> rung = rung_of(nodes[at + 1], text);
            if (!rung || (first && !first->same_changes(*rung))) break;
            const std::int32_t lo = std::min(ladder.lo, rung->lo);
            const std::int32_t hi = std::max(ladder.hi, rung->hi);
            if (hi - lo >= memory_size) break;
            if (!first) first = rung;
            ladder.lo = lo;
            ladder.hi = hi;
            ++ladder.rungs;
            at += 2;
        }
        if (ladder.rungs < min_ladder_rungs) continue;
        ladder.inner = nodes[at].pos;
        rungs_until = at;
        found.emplace_back(i, ladder);
    }
    return found;
}

// The same, of every loop of the tree: a walk of its own.
PayloadList<Ladder> ladders_by_node(const LoopTree& tree, std::string_view text) {
    std::vector<std::uint32_t> starts;
    for (std::size_t i = tree.nodes.size(); i-- > 0;)
        if (may_start_ladder(tree.nodes, i)) starts.push_back(static_cast<std::uint32_t>(i));
    return ladders_by_node(tree, text, starts);
}

// A lambda, not a function, so that the walk's test of each form is made in place.
constexpr auto wanted_form = [](const Node& n, const LoopForm& form) {
    return n.has_loops && form.kind != LoopFormKind::plain;
};

}  // namespace

std::vector<Ladder> find_ladders(const LoopTree& tree, std::string_view text) {
    std::vector<Ladder> out;
    for (auto& [node, ladder] : ladders_by_node(tree, text)) out.push_back(ladder);
    return out;
}

void mark_ladders(LoopTree& tree, std::string_view text) {
    tree.ladders.at = ladders_by_node(tree, text);
}

std::vector<LoopForm> find_loop_forms(const LoopTree& tree, std::string_view text,
                                      const std::atomic<bool>* cancel,
                                      const CompileOptions& options) {
    std::vector<LoopForm> out;
    for (auto& [node, form] : LoopPasses(tree, text, cancel, options).find_forms(false, wanted_form))
        out.push_back(std::move(form));
    return out;
}

void mark_loop_forms(LoopTree& tree, std::string_view text, const std::atomic<bool>* cancel,
                     const CompileOptions& options) {
    tree.forms.at = LoopPasses(tree, text, cancel, options).find_forms(false, wanted_form);
}

void mark_forms_and_ladders(LoopTree& tree, std::string_view text,
                            const std::atomic<bool>* cancel, const CompileOptions& options) {
    LoopPasses passes(tree, text, cancel, options);
    std::vector<std::uint32_t> starts;
    if (options.runs(Pass::ladders)) passes.gather_ladder_starts(starts);
    tree.forms.at = passes.find_forms(false, wanted_form);
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    tree.ladders.at = ladders_by_node(tree, text, starts);
}

FormsWalkCounts count_forms_walk(const LoopTree& tree, std::string_view text,
                                 const CompileOptions& options) {
    LoopPasses passes(tree, text, nullptr, options);
    passes.find_forms(false, wanted_form);
    return passes.counts();
}

std::string print_loop_forms(const LoopTree& tree, std::string_view text,
                             const CompileOptions& options) {
    const auto forms = LoopPasses(tree, text, nullptr, options)
                                            .find_forms(true, [](const Node&, const LoopForm&) {
                                                return true;
                                            });
    std::string out;
    std::size_t next = 0;
    for (const Node& n : tree.nodes) {
        if (n.kind != NodeKind::loop) continue;
        const LoopForm* form = &forms[next++].second;
        out += "loop " + std::to_string(n.pos) + '-' + std::to_string(n.end) + ' ';
        if (form->kind == LoopFormKind::plain) {
            out += n.pure ? "plain\n" : "impure plain\n";
            continue;
        }
        out += name_of(form->kind);
        out += " reach " + std::to_string(form->lo) + ".." + std::to_string(form->hi);
        if (form->kind == LoopFormKind::closed || form->kind == LoopFormKind::closed_after_first)
            out += " mult " + std::to_string(form->rule.mult);
        out += print_changes("adds", form->rule.adds);
        out += print_changes("sets", form->rule.sets);
        out += print_changes("facts", form->facts);
        out += '\n';
    }
    return out;
}

}  // namespace queltrix
