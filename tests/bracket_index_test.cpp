// The partner of every bracket, near or far, as a walk over the bytes between finds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "core/bracket_index.h"

namespace queltrix {
namespace {

std::optional<std::int32_t> walked_partner(const std::string& text, std::int32_t pos, int direction) {
    std::int32_t depth = 1;
    for (std::int32_t p = pos + direction; p >= 1 && p <= static_cast<std::int32_t>(text.size());
         p += direction) {
        if (text[static_cast<std::size_t>(p - 1)] == '[') depth += direction;
        if (text[static_cast<std::size_t>(p - 1)] == ']') depth -= direction;
        if (depth == 0) return p;
    }
    return std::nullopt;
}

// Chunks of 8 bytes, so that partners a few dozen bytes away are found through the index, on
// texts balanced and not, deep and shallow, some searches after the index was made for another.
TEST(BracketIndex, FindsEveryPartnerAsTheWalkDoes) {
    std::mt19937 random(7);
    BracketIndex brackets(8);
    for (int t = 0; t < 400; ++t) {
        const int length = 1 + static_cast<int>(random() % 600);
        const int open_weight = 2 + static_cast<int>(random() % 5);  // deep or shallow
        std::string text;
        for (int i = 0; i < length; ++i) {
            const unsigned r = random() % 10;
            text += r < static_cast<unsigned>(open_weight) ? '[' : r < 7 ? ']' : r < 9 ? '+' : '.';
        }
        if (t % 2 == 0) brackets.forget();
        for (std::int32_t pos = 1; pos <= length; ++pos) {
            const char c = text[static_cast<std::size_t>(pos - 1)];
            if (c != '[' && c != ']') continue;
            const int direction = c == '[' ? 1 : -1;
            SCOPED_TRACE(text + " at " + std::to_string(pos));
            ASSERT_EQ(brackets.partner(text, pos, direction), walked_partner(text, pos, direction));
        }
    }
}

// A nest a million bytes deep: each partner is found walking no more than a few chunks,
// and a bracket without a partner is said to have none as quickly.
TEST(BracketIndex, AFarPartnerIsFoundWithoutWalkingToIt) {
    constexpr std::int32_t half = 500'000;
    std::string text = " " + std::string(half, '[') + "+" + std::string(half, ']') + "] ";
    const auto last = static_cast<std::int32_t>(text.size());
    BracketIndex brackets;
    constexpr std::int64_t few_chunks = 4 * 4096;
    struct Row {
        std::int32_t pos;
        int direction;
        std::optional<std::int32_t> partner;
    };
    const Row rows[] = {
        {2, +1, 2 * half + 2},
        {2 * half + 2, -1, 2},
        {half / 2, +1, 2 * half + 4 - half / 2},
        {2 * half + 4 - half / 2, -1, half / 2},
        {last - 1, -1, std::nullopt},  // the ] too many
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.pos));
        EXPECT_EQ(brackets.partner(text, r.pos, r.direction), r.partner);
        EXPECT_LE(brackets.walked(), few_chunks);
    }
}

}  // namespace
}  // namespace queltrix
