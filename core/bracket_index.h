// Finding a bracket's partner in the text. Near partners are found by walking the bytes between;
// a partner farther than a couple of chunks is found through an index of the text's nesting
// depth, made at the first such search: for each chunk of the text, the depth at its end and the
// lowest depth within it, so that a search passes over every chunk that cannot hold the partner
// and walks at most the bracket's own chunk and the partner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace queltrix {

class BracketIndex {
public:
    explicit BracketIndex(std::int32_t chunk = 4096) : m_chunk(chunk) {}

    // The position of the partner of the bracket at pos (1-based: character p is text[p - 1]),
    // searched for towards direction (+1 for a [, -1 for a ]); none when it has no partner.
    std::optional<std::int32_t> partner(std::string_view text, std::int32_t pos, int direction) {
        const std::int32_t length = static_cast<std::int32_t>(text.size());
        const std::int32_t near = 2 * m_chunk;
        std::int32_t depth = 1;
        for (std::int32_t p = pos, steps = 1; steps <= near; ++steps) {
            m_walked = steps;
            p += direction;
            if (p < 1 || p > length) return std::nullopt;
            const char c = text[static_cast<std::size_t>(p - 1)];
            if (c == '[') depth += direction;
            if (c == ']') depth -= direction;
            if (depth == 0) return p;
        }
        return far_partner(text, pos, direction);
    }

    // A new text: the index is made again at its first far search.
    void forget() {
        m_text = nullptr;
        m_end_depth.clear();
        m_low_depth.clear();
    }

    // The bytes that the last search walked, for the tests.
    std::int64_t walked() const { return m_walked; }

private:
    std::optional<std::int32_t> far_partner(std::string_view text, std::int32_t pos, int direction);
    void index(std::string_view text);
    std::int32_t depth_at(std::string_view text, std::int32_t pos);
    std::optional<std::int32_t> first_at_most(std::string_view text, std::int32_t from,
                                              std::int32_t depth, std::int32_t target);
    std::optional<std::int32_t> last_at_most(std::string_view text, std::int32_t to,
                                             std::int32_t target);

    std::int32_t m_chunk;
    std::int64_t m_walked = 0;
    // The text indexed, and per chunk c (positions c * chunk .. c * chunk + chunk - 1, position
    // 0 standing before the text at depth 0): the depth after its last position, and the lowest
    // after any of its positions.
    const char* m_text = nullptr;
    std::size_t m_length = 0;
    std::vector<std::int32_t> m_end_depth;
    std::vector<std::int32_t> m_low_depth;
};

}  // namespace queltrix
