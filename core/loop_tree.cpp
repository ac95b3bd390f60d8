// Building the loop tree from the text in one pass, and printing it.
#include "core/loop_tree.h"

#include <array>

namespace queltrix {

namespace {

// What each byte is to the tree.
enum ByteClass : std::uint8_t { commentary, change_or_move, leaf_command, open_bracket, close };

constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned char c : std::string_view("+-<>")) classes[c] = change_or_move;
    for (unsigned char c : std::string_view(".,@")) classes[c] = leaf_command;
    classes['['] = open_bracket;
    classes[']'] = close;
    return classes;
}();

}  // namespace

LoopTree build_loop_tree(std::string_view text) {
    LoopTree tree;
    auto& nodes = tree.nodes;
    nodes.reserve(text.size());
    // The loops not yet closed, innermost first, as a chain through their nodes: until a loop
    // closes, its size holds the index of the loop around it. No stack beside the tree, however
    // deep the loops nest.
    constexpr std::int32_t none = -1;
    std::int32_t open = none;
    auto leaf = [&](NodeKind kind, std::int32_t pos) {
        nodes.push_back(Node{.kind = kind, .pos = pos, .end = pos});
    };
    auto class_at = [&text](std::int32_t pos) {
        return byte_classes[static_cast<unsigned char>(text[static_cast<std::size_t>(pos - 1)])];
    };
    // Output, input and @ make every loop around them impure.
    auto impure = [&] {
        for (std::int32_t i = open; i != none && nodes[static_cast<std::size_t>(i)].pure;
             i = nodes[static_cast<std::size_t>(i)].size)
            nodes[static_cast<std::size_t>(i)].pure = false;
    };
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t pos = 1; pos <= length; ++pos) {
        switch (class_at(pos)) {
        case commentary:
            break;
        case change_or_move: {
            // A block runs on over commentary to its last + - < > before any other command.
            leaf(NodeKind::block, pos);
            std::int32_t end = pos;
            for (; pos < length; ++pos) {
                const std::uint8_t next = class_at(pos + 1);
                if (next > change_or_move) break;
                if (next == change_or_move) end = pos + 1;
            }
            nodes.back().end = end;
            break;
        }
        case leaf_command: {
            const char c = text[static_cast<std::size_t>(pos - 1)];
            leaf(c == '.' ? NodeKind::output : c == ',' ? NodeKind::input : NodeKind::end_program,
                 pos);
            impure();
            break;
        }
        case open_bracket:
            if (open != none) nodes[static_cast<std::size_t>(open)].has_loops = true;
            leaf(NodeKind::loop, pos);
            nodes.back().size = open;
            open = static_cast<std::int32_t>(nodes.size() - 1);
            break;
        default:
            if (open == none) {
                leaf(NodeKind::close_unmatched, pos);
                break;
            }
            Node& loop = nodes[static_cast<std::size_t>(open)];
            loop.end = pos;
            open = std::exchange(loop.size, static_cast<std::int32_t>(nodes.size()) - open);
            break;
        }
    }
    // A [ never closed: what follows it belongs to the loops around it.
    while (open != none) {
        Node& node = nodes[static_cast<std::size_t>(open)];
        open = node.size;
        node.kind = NodeKind::open_unmatched;
        node.end = node.pos;
        node.size = 1;
        node.pure = true;
        node.has_loops = false;
    }
    return tree;
}

const char* name_of(LoopFormKind kind) {
    switch (kind) {
    case LoopFormKind::plain: return "plain";
    case LoopFormKind::closed: return "closed";
    case LoopFormKind::conditional: return "conditional";
    case LoopFormKind::closed_after_first: return "closed after first";
    }
    return "?";
}

namespace {

// What the passes wrote on a loop: " closed after first", " ladder 2 rungs inner 13".
std::string print_payloads(const LoopTree& tree, const Node& n) {
    std::string out;
    if (const LoopForm* form = tree.form_of(n)) out += std::string(" ") + name_of(form->kind);
    if (const Ladder* l = tree.ladder_of(n))
        out += " ladder " + std::to_string(l->rungs) + " rungs inner " + std::to_string(l->inner);
    return out;
}

const char* name_of(NodeKind kind) {
    switch (kind) {
    case NodeKind::block: return "block";
    case NodeKind::output: return "output";
    case NodeKind::input: return "input";
    case NodeKind::end_program: return "end";
    case NodeKind::loop: return "loop";
    case NodeKind::open_unmatched: return "open_unmatched";
    case NodeKind::close_unmatched: return "close_unmatched";
    }
    return "?";
}

}  // namespace

std::string print_loop_tree(const LoopTree& tree, std::string_view text) {
    std::string out;
    std::vector<std::size_t> ends;  // where each open loop's body ends
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        while (!ends.empty() && ends.back() <= i) ends.pop_back();
        const Node& n = tree.nodes[i];
        out.append(2 * ends.size(), ' ');
        out += name_of(n.kind);
        out += ' ' + std::to_string(n.pos);
        if (n.end != n.pos) out += '-' + std::to_string(n.end);
        if (n.kind == NodeKind::block) {
            out += ' ';
            for (std::int32_t p = n.pos; p <= n.end; ++p) {
                const char c = text[static_cast<std::size_t>(p - 1)];
                if (c == '+' || c == '-' || c == '<' || c == '>') out += c;
            }
        }
        if (n.kind == NodeKind::loop && !n.pure) out += " impure";
        if (n.kind == NodeKind::loop) out += print_payloads(tree, n);
        out += '\n';
        if (n.kind == NodeKind::loop) ends.push_back(i + static_cast<std::size_t>(n.size));
    }
    return out;
}

}  // namespace queltrix
