// The structured form of a program text between the text and the operations: the loop tree.
// A program is a sequence of nodes, and a loop's body is a sequence of nodes of its own, so that
// a loop can be looked at as a whole. Every node keeps where it stands in source_text, so that
// whatever is made from it can stop where the plain engine would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reserved_allocator.h"

namespace queltrix {

enum class NodeKind : std::uint8_t {
    block,            // a run of + - < > and commentary: cell changes and moves
    output,           // .
    input,            // ,
    end_program,      // @
    loop,             // [ body ]: its body is the size - 1 nodes after it
    open_unmatched,   // [ without a partner
    close_unmatched,  // ] without a partner
};

// pos and end are the node's first and last command in source_text (1-based); a loop's are its
// brackets.
struct Node {
    NodeKind kind = NodeKind::block;
    bool pure = true;       // a loop whose body holds no output, input or @
    bool has_loops = false; // a loop whose body holds loops
    std::int32_t pos = 0;
    std::int32_t end = 0;
    std::int32_t size = 1;  // the node and the nodes of its body
};

// The nodes in text order: a loop's body right after it, then the loop's next sibling at
// index + size. Room for one node per character is reserved, and only what is filled takes memory.
struct LoopTree {
    std::vector<Node, ReservedAllocator<Node>> nodes;
};

LoopTree build_loop_tree(std::string_view text);

// A block's commands in runs, the one reading of a block's text: a run of + and - on one cell,
// whose change is their sum modulo 256, or a run of moves that all go one way, whose move is
// their sum. A run of + and - that sums to 0 is a run all the same.
struct BlockRun {
    std::int32_t pos = 0;  // its first command
    bool is_move = false;
    std::int32_t move = 0;
    std::uint8_t change = 0;
};

// visit(run) for each run of the block node, in text order.
template <class Visit>
void for_each_run(std::string_view text, const Node& block, Visit&& visit) {
    BlockRun run;
    bool started = false;
    for (std::int32_t pos = block.pos; pos <= block.end; ++pos) {
        const char c = text[static_cast<std::size_t>(pos - 1)];
        const int move = c == '>' ? 1 : c == '<' ? -1 : 0;
        if (move == 0 && c != '+' && c != '-') continue;  // commentary
        const bool same = started && run.is_move == (move != 0) &&
                          (move == 0 || (run.move > 0) == (move > 0));
        if (!same) {
            if (started) visit(static_cast<const BlockRun&>(run));
            run = BlockRun{.pos = pos, .is_move = move != 0};
            started = true;
        }
        run.move += move;
        if (move == 0) run.change = static_cast<std::uint8_t>(run.change + (c == '+' ? 1 : 255));
    }
    if (started) visit(static_cast<const BlockRun&>(run));
}

// One line per node, the body of a loop indented under it: "loop 3-9", "block 4-6 ->+".
std::string print_loop_tree(const LoopTree& tree, std::string_view text);

}  // namespace queltrix
