// The structured form of a program text between the text and the operations: the loop tree.
// A program is a sequence of nodes, and a loop's body is a sequence of nodes of its own, so that
// a loop can be looked at as a whole. Every node keeps where it stands in source_text, so that
// whatever is made from it can stop where the plain engine would.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/reserved_allocator.h"

namespace queltrix {

enum class NodeKind : std::uint8_t {
    block,            // a run of + - < > and commentary: cell changes and moves
    output_block,     // a block that holds outputs: a run of + - < > . and commentary
    input,            // ,
    end_program,      // @
    loop,             // [ body ]: its body is the size - 1 nodes after it
    open_unmatched,   // [ without a partner
    close_unmatched,  // ] without a partner
};

enum class LoopFormKind : std::uint8_t {
    plain,               // don't know: the loop as it stands
    closed,              // every pass from any entry, in closed form
    conditional,         // a pass always leaves the cell 0: at most one pass
    closed_after_first,  // the first pass as it stands, the rest in closed form
};

// A change of the cell at an offset from the loop's mp.
struct CellChange {
    std::int32_t offset = 0;
    std::uint8_t value = 0;
};

// The passes of a loop after which its cell is 0, n := cell * mult of them: each cell of `adds`
// gains n * value, each of `sets` becomes value when n is not 0, and the loop's cell becomes 0.
struct ClosedRule {
    std::uint8_t mult = 0;
    std::vector<CellChange> adds;
    std::vector<CellChange> sets;
};

struct LoopForm {
    LoopFormKind kind = LoopFormKind::plain;
    std::int32_t open = 0;   // the loop's brackets in the text
    std::int32_t close = 0;
    std::int32_t lo = 0;     // the lowest and highest offset from its mp that a pass reaches
    std::int32_t hi = 0;
    ClosedRule rule;         // closed, closed_after_first
    // closed_after_first: the values known at the ] after every pass, which the rule assumes.
    std::vector<CellChange> facts;
};

const char* name_of(LoopFormKind kind);

// A ladder: a nest of loops L1 ⊃ L2 ⊃ ... ⊃ Lk in which each Li before Lk is [ rung L(i+1) ],
// the rungs all the same block, which leaves mp in place and counts its cell down by an odd
// step d while it changes other cells by constants. From a cell x, with n := x * -inverse(d)
// the passes that would take it to 0, the nest carries out min(n, rungs) rungs, and then Lk
// only when the cell is still not 0; after it every ] of the rungs passes, as Lk leaves the
// cell 0. So the rungs can be computed at once, and only Lk runs as it stands.
struct Ladder {
    std::int32_t open = 0;   // the [ and ] of L1
    std::int32_t close = 0;
    std::int32_t inner = 0;  // the [ of Lk
    std::int32_t rungs = 0;
    std::int32_t lo = 0;     // the lowest and highest offset from mp that a rung reaches
    std::int32_t hi = 0;
};

// The longest text a tree is made of: its positions fit in a node's 29 bits.
constexpr std::size_t max_tree_text = std::size_t{1} << 29;

// pos and end are the node's first and last command in source_text (1-based); a loop's are its
// brackets. 12 bytes: the positions share their words with the kind and the flags.
struct Node {
    NodeKind kind : 3 = NodeKind::block;
    std::uint32_t pos : 29 = 0;
    bool pure : 1 = true;       // a loop whose body holds no output, input or @
    bool has_loops : 1 = false; // a loop whose body holds loops
    std::uint32_t end : 30 = 0;
    std::int32_t size = 1;  // the node and the nodes of its body
};
static_assert(sizeof(Node) == 12, "a node per command of a large text: kept small");

// A list of what the passes found, by node: mapped where it is long, so that the room of a part
// translated on a thread of its own goes back whole when it is freed (that thread's heap would
// keep it).
template <class Payload>
using PayloadList = std::vector<std::pair<std::size_t, Payload>,
                                ReservedAllocator<std::pair<std::size_t, Payload>>>;

// What the passes found of the loops, by the index of each loop's node: its form, when it is
// not plain, and the ladder it starts. Each list is in node order, and only the loops that the
// passes found something of are in it, so that a node stays small.
template <class Payload>
struct NodePayloads {
    PayloadList<Payload> at;

    const Payload* find(std::size_t node) const {
        auto it = std::lower_bound(at.begin(), at.end(), node,
                                   [](const auto& p, std::size_t n) { return p.first < n; });
        return it != at.end() && it->first == node ? &it->second : nullptr;
    }
};

// The nodes in text order: a loop's body right after it, then the loop's next sibling at
// index + size. Room for one node per character is reserved, and only what is filled takes memory.
struct LoopTree {
    std::vector<Node, ReservedAllocator<Node>> nodes;
    // Of the text: its . , @ [ and ], and its + - and [, counted as the tree is read, by which
    // the translation reserves room for its operations and terms.
    std::size_t unit_commands = 0;
    std::size_t change_commands = 0;
    NodePayloads<LoopForm> forms;
    NodePayloads<Ladder> ladders;

    // Of a node of this tree; only loops that hold loops have forms or start ladders.
    std::size_t index_of(const Node& n) const { return static_cast<std::size_t>(&n - nodes.data()); }
    const LoopForm* form_of(const Node& n) const {
        return n.has_loops ? forms.find(index_of(n)) : nullptr;
    }
    const Ladder* ladder_of(const Node& n) const {
        return n.has_loops ? ladders.find(index_of(n)) : nullptr;
    }
    // The same for loops met in text order, in constant time.
    template <class Payload>
    class Reader {
    public:
        Reader(const LoopTree& tree, const NodePayloads<Payload>& payloads)
            : m_tree(tree), m_at(payloads.at) {}
        const Payload* at(const Node& n) {
            if (!n.has_loops) return nullptr;
            const std::size_t node = m_tree.index_of(n);
            while (m_next < m_at.size() && m_at[m_next].first < node) ++m_next;
            return m_next < m_at.size() && m_at[m_next].first == node ? &m_at[m_next].second
                                                                     : nullptr;
        }

    private:
        const LoopTree& m_tree;
        const PayloadList<Payload>& m_at;
        std::size_t m_next = 0;
    };
};

// The tree of the text from its byte `from` on, at the text's own positions: of a part of the
// text that starts outside every loop, the nodes are those of the whole text's tree.
LoopTree build_loop_tree(std::string_view text, std::size_t from = 0);

// Of 64 bytes of the text from `from` (fewer at its end), a bit per byte: in `commands` for
// , @ [ ], in `changes` for + - < >, in `plus_minus` for + -, in `outputs` for . (which a block
// holds). The tree is read by them.
struct ChunkBits {
    std::uint64_t commands = 0;
    std::uint64_t changes = 0;
    std::uint64_t plus_minus = 0;
    std::uint64_t outputs = 0;
    bool operator==(const ChunkBits&) const = default;
};
ChunkBits chunk_bits(std::string_view text, std::size_t from);
// Of the same 64 bytes, a bit per [ and a bit per ], by which a text is split in parts.
struct BracketBits {
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
};
BracketBits bracket_bits(std::string_view text, std::size_t from);
// The same, a byte at a time; chunk_bits compares 16 bytes at once where the machine can
// (chunk_bits_compare_bytes()).
ChunkBits chunk_bits_plain(std::string_view text, std::size_t from);
bool chunk_bits_compare_bytes();

// A command of a block, as the one reading of a block's text gives it: a change of the cell at
// mp by 1 (+) or 255 (-), or a move of mp by 1 (>) or -1 (<).
struct BlockCommand {
    std::int32_t pos = 0;
    std::int32_t move = 0;  // 0 for a change
    std::uint8_t change = 0;
};

// visit(command) for each command of the block node, in text order; commentary is passed over.
// Only for blocks of kind block: an output block is read by for_each_run.
template <class Visit>
void for_each_command(std::string_view text, const Node& block, Visit&& visit) {
    for (std::int32_t pos = block.pos; pos <= block.end; ++pos) {
        switch (text[static_cast<std::size_t>(pos - 1)]) {
        case '+':
            visit(BlockCommand{.pos = pos, .change = 1});
            break;
        case '-':
            visit(BlockCommand{.pos = pos, .change = 255});
            break;
        case '>':
            visit(BlockCommand{.pos = pos, .move = 1});
            break;
        case '<':
            visit(BlockCommand{.pos = pos, .move = -1});
            break;
        default:
            break;
        }
    }
}

// A run of a block's commands of one kind, as the translation and the passes take them: + and -
// that follow one another change the cell at mp by `change` in all, < and > move mp by `move` in
// all, reaching from lo to hi from where the run began, and . that follow one another write the
// cell at mp `outputs` times. Commentary within a run is passed over.
struct BlockRun {
    std::int32_t pos = 0;  // its first command
    bool moves = false;
    std::uint8_t change = 0;
    std::int32_t move = 0;
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t outputs = 0;  // not 0 for a run of outputs alone
};

// visit(run) for each run of the block node, in text order: the same changes and moves as
// for_each_command's, a run at a time, and an output block's outputs.
template <class Visit>
void for_each_run(std::string_view text, const Node& block, Visit&& visit) {
    // Per byte: 1 for a change, 2 for a move, 3 for an output, 0 for commentary; and by how much.
    static constexpr auto kinds = [] {
        std::array<std::uint8_t, 256> k{};
        k['+'] = k['-'] = 1;
        k['<'] = k['>'] = 2;
        k['.'] = 3;
        return k;
    }();
    static constexpr auto amounts = [] {
        std::array<std::int8_t, 256> a{};
        a['+'] = a['>'] = 1;
        a['-'] = a['<'] = -1;
        return a;
    }();
    BlockRun run;
    std::uint8_t kind = 0;  // of the run gathered; 0: none yet
    for (std::int32_t pos = block.pos; pos <= block.end; ++pos) {
        const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(pos - 1)]);
        const std::uint8_t k = kinds[c];
        if (k == 0) continue;
        if (k != kind) {
            if (kind != 0) visit(static_cast<const BlockRun&>(run));
            run = BlockRun{.pos = pos, .moves = k == 2};
            kind = k;
        }
        if (k == 2) {
            run.move += amounts[c];
            run.lo = std::min(run.lo, run.move);
            run.hi = std::max(run.hi, run.move);
        } else if (k == 1) {
            run.change = static_cast<std::uint8_t>(run.change + amounts[c]);
        } else {
            ++run.outputs;
        }
    }
    if (kind != 0) visit(static_cast<const BlockRun&>(run));
}

// One line per node, the body of a loop indented under it: "loop 3-9", "block 4-6 ->+"; a
// loop's form and ladder after it when the passes found them: "loop 1-17 conditional ladder 2
// rungs inner 13".
std::string print_loop_tree(const LoopTree& tree, std::string_view text);

}  // namespace queltrix
