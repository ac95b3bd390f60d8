#include "core/bracket_index.h"

#include <algorithm>
#include <limits>

namespace queltrix {

namespace {

int depth_change(char c) { return c == '[' ? 1 : c == ']' ? -1 : 0; }

}  // namespace

// With D(p) the depth after position p (D(0) = 0): a [ at pos has its partner at the first p
// after it with D(p) < D(pos); a ] at pos has its partner right after the last k before it with
// D(k) <= D(pos).
std::optional<std::int32_t> BracketIndex::far_partner(std::string_view text, std::int32_t pos,
                                                      int direction) {
    index(text);
    const std::int32_t depth = depth_at(text, pos);
    if (direction > 0) return first_at_most(text, pos + 1, depth, depth - 1);
    const std::optional<std::int32_t> before = last_at_most(text, pos - 1, depth);
    if (!before) return std::nullopt;
    return *before + 1;
}

void BracketIndex::index(std::string_view text) {
    if (m_text == text.data() && m_length == text.size()) return;
    m_text = text.data();
    m_length = text.size();
    const auto length = static_cast<std::int32_t>(text.size());
    const std::size_t chunks = static_cast<std::size_t>(length / m_chunk) + 1;
    m_end_depth.assign(chunks, 0);
    m_low_depth.assign(chunks, 0);
    std::int32_t depth = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::int32_t from = std::max<std::int32_t>(1, static_cast<std::int32_t>(c) * m_chunk);
        const std::int32_t to = std::min(length, static_cast<std::int32_t>(c + 1) * m_chunk - 1);
        // Position 0, before the text, is chunk 0's first, at depth 0.
        std::int32_t low = c == 0 ? 0 : std::numeric_limits<std::int32_t>::max();
        for (std::int32_t p = from; p <= to; ++p) {
            depth += depth_change(text[static_cast<std::size_t>(p - 1)]);
            low = std::min(low, depth);
        }
        m_end_depth[c] = depth;
        m_low_depth[c] = low;
    }
}

std::int32_t BracketIndex::depth_at(std::string_view text, std::int32_t pos) {
    const std::int32_t c = pos / m_chunk;
    std::int32_t depth = c == 0 ? 0 : m_end_depth[static_cast<std::size_t>(c - 1)];
    for (std::int32_t p = std::max(1, c * m_chunk); p <= pos; ++p)
        depth += depth_change(text[static_cast<std::size_t>(p - 1)]);
    m_walked += pos - c * m_chunk + 1;
    return depth;
}

// The first position from `from` on whose depth is at most target, `depth` being the depth
// before `from`.
std::optional<std::int32_t> BracketIndex::first_at_most(std::string_view text, std::int32_t from,
                                                        std::int32_t depth, std::int32_t target) {
    const auto length = static_cast<std::int32_t>(text.size());
    auto walk = [&](std::int32_t p, std::int32_t to) -> std::optional<std::int32_t> {
        for (; p <= to; ++p) {
            ++m_walked;
            depth += depth_change(text[static_cast<std::size_t>(p - 1)]);
            if (depth <= target) return p;
        }
        return std::nullopt;
    };
    std::int32_t c = from / m_chunk;
    if (auto found = walk(from, std::min(length, (c + 1) * m_chunk - 1))) return found;
    const auto chunks = static_cast<std::int32_t>(m_end_depth.size());
    for (++c; c < chunks; ++c) {
        if (m_low_depth[static_cast<std::size_t>(c)] > target) continue;
        depth = m_end_depth[static_cast<std::size_t>(c - 1)];
        return walk(c * m_chunk, std::min(length, (c + 1) * m_chunk - 1));
    }
    return std::nullopt;
}

// The last position up to `to` (position 0 included, at depth 0) whose depth is at most target.
std::optional<std::int32_t> BracketIndex::last_at_most(std::string_view text, std::int32_t to,
                                                       std::int32_t target) {
    auto walk = [&](std::int32_t c, std::int32_t last) -> std::optional<std::int32_t> {
        std::optional<std::int32_t> found;
        std::int32_t depth = 0;
        std::int32_t p = c * m_chunk;
        if (c == 0) {
            if (depth <= target) found = 0;
            p = 1;
        } else {
            depth = m_end_depth[static_cast<std::size_t>(c - 1)];
        }
        for (; p <= last; ++p) {
            ++m_walked;
            depth += depth_change(text[static_cast<std::size_t>(p - 1)]);
            if (depth <= target) found = p;
        }
        return found;
    };
    std::int32_t c = to / m_chunk;
    if (auto found = walk(c, to)) return found;
    const auto length = static_cast<std::int32_t>(text.size());
    for (--c; c >= 0; --c) {
        if (m_low_depth[static_cast<std::size_t>(c)] > target) continue;
        return walk(c, std::min(length, (c + 1) * m_chunk - 1));
    }
    return std::nullopt;
}

}  // namespace queltrix
