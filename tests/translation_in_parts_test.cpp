// Where a long text is split for its translation in parts: only before a [ outside every loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/translation_in_parts.h"

namespace queltrix {
namespace {

std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TranslationInParts, PartsStartOnlyAtABracketOutsideEveryLoop) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t parts;
        std::vector<std::size_t> starts;
    };
    const Case cases[] = {
        {"no text", "", 4, {0}},
        {"the first [ from the middle on", "+[-][-][-]", 2, {0, 7}},
        {"the loops within a loop passed over", "[[[[]]]]+[-]", 2, {0, 9}},
        {"]s without a partner close nothing", "]]][-]", 2, {0, 3}},
        {"nothing after a [ without a partner", "[+++++++[-]", 2, {0}},
        {"one loop around everything", "[" + std::string(100, '+') + "]", 4, {0}},
        {"one start at each mark", times("[]", 8), 4, {0, 4, 8, 12}},
        {"a mark passed over by a long loop",
         "[]" + times("[-]", 2) + "[" + std::string(40, '+') + "][]", 4, {0, 50}},
        {"loops deeper than 64 bytes of ]s close",
         "[[[" + std::string(200, '+') + "]]][-]", 2, {0, 206}},
        {"a loop closed and the next opened after the mark",
         "[" + std::string(100, '+') + "][" + std::string(10, '-'), 2, {0, 102}},
        {"many balanced loops before each mark", times("[-]", 50), 3, {0, 51, 102}},
        {"]s without a partner in a stretch with loops",
         times("]", 70) + "[-]" + times("]", 70) + "[-]", 2, {0, 143}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(part_starts(c.text, c.parts), c.starts) << c.what;
}

}  // namespace
}  // namespace queltrix
