// Building the loop tree from the text in one pass, and printing it.
#include "run/loop_tree.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace queltrix {

namespace {

// What each byte is to the tree.
enum ByteClass : std::uint8_t { commentary, change, move, output, leaf_command, open_bracket, close };

constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned char c : std::string_view("+-")) classes[c] = change;
    for (unsigned char c : std::string_view("<>")) classes[c] = move;
    classes['.'] = output;
    for (unsigned char c : std::string_view(",@")) classes[c] = leaf_command;
    classes['['] = open_bracket;
    classes[']'] = close;
    return classes;
}();

#if defined(__SSE2__)
// 16 bytes' bits, one per byte, of the bytes equal to any of the given characters.
template <char... cs>
std::uint64_t bits_of_any(__m128i bytes) {
    __m128i any = _mm_setzero_si128();
    ((any = _mm_or_si128(any, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(cs)))), ...);
    return static_cast<std::uint16_t>(_mm_movemask_epi8(any));
}
#endif

}  // namespace

BracketBits bracket_bits(std::string_view text, std::size_t from) {
    BracketBits bits;
#if defined(__SSE2__)
    if (text.size() - from >= 64) {
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from + 16 * k));
            bits.opens |= bits_of_any<'['>(bytes) << (16 * k);
            bits.closes |= bits_of_any<']'>(bytes) << (16 * k);
        }
        return bits;
    }
#endif
    const std::size_t n = std::min<std::size_t>(64, text.size() - from);
    for (std::size_t i = 0; i < n; ++i) {
        bits.opens |= std::uint64_t{text[from + i] == '['} << i;
        bits.closes |= std::uint64_t{text[from + i] == ']'} << i;
    }
    return bits;
}

ChunkBits chunk_bits_plain(std::string_view text, std::size_t from) {
    ChunkBits bits;
    const std::size_t n = std::min<std::size_t>(64, text.size() - from);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = byte_classes[static_cast<unsigned char>(text[from + i])];
        bits.commands |= std::uint64_t{c > output} << i;
        bits.outputs |= std::uint64_t{c == output} << i;
        bits.changes |= std::uint64_t{c == change || c == move} << i;
        bits.plus_minus |= std::uint64_t{c == change} << i;
    }
    return bits;
}

bool chunk_bits_compare_bytes() {
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
}

ChunkBits chunk_bits(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
    if (text.size() - from < 64) return chunk_bits_plain(text, from);
    ChunkBits bits;
    for (int k = 0; k < 4; ++k) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from + 16 * k));
        const std::uint64_t plus_minus = bits_of_any<'+', '-'>(bytes);
        bits.plus_minus |= plus_minus << (16 * k);
        bits.changes |= (plus_minus | bits_of_any<'<', '>'>(bytes)) << (16 * k);
        bits.commands |= bits_of_any<',', '@', '[', ']'>(bytes) << (16 * k);
        bits.outputs |= bits_of_any<'.'>(bytes) << (16 * k);
    }
    return bits;
#else
    return chunk_bits_plain(text, from);
#endif
}

namespace {

// The bits below bit k.
constexpr std::uint64_t below(int k) { return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1; }

// The tree made one command at a time; the blocks between the other commands are found 64
// bytes at a time by their bits, so that a block's run costs no test per byte.
class TreeBuilder {
public:
    TreeBuilder(std::string_view text, std::size_t start, LoopTree& tree)
        : m_text(text), m_start(start), m_tree(tree), m_nodes(tree.nodes) {
        m_nodes.reserve(text.size() - start);
    }

    void build() {
        for (std::size_t from = m_start; from < m_text.size(); from += 64) chunk(from);
        end_block();
        close_unmatched_opens();
    }

private:
    static constexpr std::int32_t none = -1;

    void chunk(std::size_t from) {
        m_room.ahead(m_nodes, 64);
        ChunkBits bits = chunk_bits(m_text, from);
        m_tree.unit_commands +=
            static_cast<std::size_t>(std::popcount(bits.commands) + std::popcount(bits.outputs));
        m_tree.change_commands += static_cast<std::size_t>(std::popcount(bits.plus_minus));
        const auto base = static_cast<std::int32_t>(from) + 1;  // the first byte's position
        for (;;) {
            const int stop = bits.commands ? std::countr_zero(bits.commands) : 64;
            if (const std::uint64_t run = (bits.changes | bits.outputs) & below(stop)) {
                if (m_block_start == 0) m_block_start = base + std::countr_zero(run);
                m_block_end = base + 63 - std::countl_zero(run);
                if ((bits.outputs & below(stop)) != 0 && !m_block_outputs) {
                    m_block_outputs = true;
                    impure();
                }
                bits.changes &= ~below(stop);
                bits.outputs &= ~below(stop);
            }
            if (stop == 64) return;
            end_block();
            command(base + stop);
            bits.commands &= bits.commands - 1;
        }
    }

    void leaf(NodeKind kind, std::int32_t pos) {
        const auto p = static_cast<std::uint32_t>(pos);
        m_nodes.push_back(Node{.kind = kind, .pos = p, .end = p});
    }

    // A block runs on over commentary and outputs to its last + - < > . before any other
    // command.
    void end_block() {
        if (m_block_start == 0) return;
        leaf(m_block_outputs ? NodeKind::output_block : NodeKind::block, m_block_start);
        m_nodes.back().end = m_block_end;
        m_block_start = 0;
        m_block_outputs = false;
    }

    Node& at(std::int32_t i) { return m_nodes[static_cast<std::size_t>(i)]; }

    // Output, input and @ make every loop around them impure.
    void impure() {
        for (std::int32_t i = m_open; i != none && at(i).pure; i = at(i).size) at(i).pure = false;
    }

    void command(std::int32_t pos) {
        const char c = m_text[static_cast<std::size_t>(pos - 1)];
        if (c == '[') {
            ++m_tree.change_commands;
            if (m_open != none) at(m_open).has_loops = true;
            leaf(NodeKind::loop, pos);
            m_nodes.back().size = m_open;
            m_open = static_cast<std::int32_t>(m_nodes.size() - 1);
        } else if (c == ']') {
            if (m_open == none) return leaf(NodeKind::close_unmatched, pos);
            Node& loop = at(m_open);
            loop.end = pos;
            m_open = std::exchange(loop.size, static_cast<std::int32_t>(m_nodes.size()) - m_open);
        } else {
            leaf(c == ',' ? NodeKind::input : NodeKind::end_program, pos);
            impure();
        }
    }

    // A [ never closed: what follows it belongs to the loops around it.
    void close_unmatched_opens() {
        while (m_open != none) {
            Node& node = at(m_open);
            m_open = node.size;
            node.kind = NodeKind::open_unmatched;
            node.end = node.pos;
            node.size = 1;
            node.pure = true;
            node.has_loops = false;
        }
    }

    std::string_view m_text;
    std::size_t m_start;
    LoopTree& m_tree;
    std::vector<Node, ReservedAllocator<Node>>& m_nodes;
    // The loops not yet closed, innermost first, as a chain through their nodes: until a loop
    // closes, its size holds the index of the loop around it. No stack beside the tree, however
    // deep the loops nest.
    std::int32_t m_open = none;
    std::int32_t m_block_start = 0;  // the block being gathered: its first and last + - < > .
    std::int32_t m_block_end = 0;
    bool m_block_outputs = false;    // and whether it holds outputs
    RoomAhead m_room;  // the nodes' room made ready ahead of them
};

}  // namespace

LoopTree build_loop_tree(std::string_view text, std::size_t from) {
    LoopTree tree;
    TreeBuilder(text, from, tree).build();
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
    case NodeKind::output_block: return "output_block";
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
        if (n.kind == NodeKind::block || n.kind == NodeKind::output_block) {
            out += ' ';
            for (std::int32_t p = n.pos; p <= n.end; ++p) {
                const char c = text[static_cast<std::size_t>(p - 1)];
                if (c == '+' || c == '-' || c == '<' || c == '>' || c == '.') out += c;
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
