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

// A command of a block, as the one reading of a block's text gives it: a change of the cell at
// mp by 1 (+) or 255 (-), or a move of mp by 1 (>) or -1 (<).
struct BlockCommand {
    std::int32_t pos = 0;
    std::int32_t move = 0;  // 0 for a change
    std::uint8_t change = 0;
};

// visit(command) for each command of the block node, in text order; commentary is passed over.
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

// One line per node, the body of a loop indented under it: "loop 3-9", "block 4-6 ->+".
std::string print_loop_tree(const LoopTree& tree, std::string_view text);

}  // namespace queltrix
