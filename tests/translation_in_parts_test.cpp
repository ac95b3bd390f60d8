// Where a long text is split for its translation in parts: only before a [ outside every loop,
// and only where the process may run on more than one processor.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "core/fast_engine.h"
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

// A long text of many loops side by side, translated on this thread as the process may run on
// one processor or on all it has: one part on one, unless the test asks for parts.
TEST(TranslationInParts, OneProcessorTranslatesALongTextInOnePart) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const std::string text = times("[->+<]>", 300'000);  // 2.1 MB
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const CompiledProgram alone = compile_program(text);
    CompileOptions asked;
    asked.parts_on_one_processor = true;
    const CompiledProgram split = compile_program(text, nullptr, asked);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(alone.parts, 1u);
    EXPECT_GT(split.parts, 1u);
    if (CPU_COUNT(&all) > 1) {
        EXPECT_GT(compile_program(text).parts, 1u);
    }
}

// A long text that has no [ outside every loop but its first is one part, whose operations are
// those of the whole text translated at once.
TEST(TranslationInParts, ALongTextInsideOneLoopIsOnePart) {
    const std::string text = "+[" + times(">+<-[->+<]", 200'000) + "]";  // 2 MB
    CompileOptions asked;
    asked.parts_on_one_processor = true;  // the walk for the split, on threads, everywhere
    const CompiledProgram split = compile_program(text, nullptr, asked);
    const CompiledProgram whole = translate_part(text, 0, true, nullptr, asked);
    EXPECT_EQ(split.parts, 1u);
    ASSERT_FALSE(whole.ops.empty());
    ASSERT_EQ(split.ops.size(), whole.ops.size());
    EXPECT_EQ(split.terms.size(), whole.terms.size());
    for (std::size_t i = 0; i < whole.ops.size(); ++i) {
        ASSERT_EQ(split.ops[i].kind, whole.ops[i].kind) << "operation " << i;
        ASSERT_EQ(split.ops[i].pos, whole.ops[i].pos) << "operation " << i;
    }
}

}  // namespace
}  // namespace queltrix
