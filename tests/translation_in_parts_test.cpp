// Where a long text is split for its translation in parts: only before a [ outside every loop;
// and that its operations are the same however many processors make them.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "run/run.h"
#include "run/translation_in_parts.h"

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

// The operations and terms of two translations, byte for byte.
::testing::AssertionResult same_translation(const CompiledProgram& a, const CompiledProgram& b) {
    if (a.ops.empty()) return ::testing::AssertionFailure() << "no operations";
    if (a.ops.size() != b.ops.size() || a.terms.size() != b.terms.size())
        return ::testing::AssertionFailure() << a.ops.size() << " operations and " << a.terms.size()
                                             << " terms against " << b.ops.size() << " and "
                                             << b.terms.size();
    for (std::size_t i = 0; i < a.ops.size(); ++i)
        if (std::memcmp(&a.ops[i], &b.ops[i], sizeof(Op)) != 0)
            return ::testing::AssertionFailure() << "operation " << i << " differs ("
                                                 << op_kind_name(a.ops[i].kind) << " at "
                                                 << a.ops[i].pos << ")";
    if (std::memcmp(a.terms.data(), b.terms.data(), a.terms.size() * sizeof(Term)) != 0)
        return ::testing::AssertionFailure() << "the terms differ";
    return ::testing::AssertionSuccess();
}

// A long text of what differs at a part's start: blocks and moves that run on into a [ outside
// every loop, loops on a cell that the loop before left 0, and loops whose forms cost the
// passes so much work that the text's loops together would pass the budget of one part.
std::string seams_text() {
    const std::string costly = "[-" + times("+-", 600) + ">[-]<]";
    const std::string pieces[] = {
        "+>+[->+<]", ">>[-]<", "[-]", "[>]<<", "++[>+<-]", "[.-]", "[-]>[-]", ">>>",
        "<[->>+<<]", "+++[>++[>+<-]<-]", "[-][-]", "-[->+>+<<]>", costly,
    };
    std::string text;
    std::uint32_t x = 12345;
    while (text.size() < 6'000'000) {
        x = x * 1103515245u + 12345u;
        text += pieces[(x >> 16) % std::size(pieces)];
    }
    return text + "@";
}

// The operations of a long text are the same on every machine: translated in parts on the
// threads the process may run on, in parts on one processor, and in one translation, which is
// what one processor makes of it.
TEST(TranslationInParts, ALongTextHasTheSameOperationsInOnePartAndInMany) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const std::string text = seams_text();
    const CompiledProgram parts = compile_program(text);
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
    EXPECT_TRUE(same_translation(alone, split));
    EXPECT_TRUE(same_translation(parts, split));
    if (CPU_COUNT(&all) > 1) {
        EXPECT_GT(parts.parts, 1u);
    }
    // Without its parts' starts, the one translation knows more there, and has fewer operations.
    const CompiledProgram unseamed = translate_part(text, 0, true, nullptr, {});
    EXPECT_LT(unseamed.ops.size(), alone.ops.size());
}

// Short texts split at every [ outside every loop: what a part's start does not know, one
// translation that forgets there does not know either.
TEST(TranslationInParts, OneTranslationForgetsAtThePartsStartsWhatTheyDoNotKnow) {
    const std::string texts[] = {
        "+[>][>]<[<][-]@",         // a 0 left by the loop before
        "+[>.<-][.-]@",
        "+>+[->+<]>>[-]<<+[-]@",   // a block that runs on into the [, and a copy loop
        ">>>[>]<<<[<]>>@",         // moves alone before the [
        "[-][-][-]+[>+<-][-]@",    // loops side by side on a cell left 0
        "+++[>++[>+<-]<-]>>[-<+>]@",
    };
    CompileOptions asked;
    asked.part_bytes = 1;
    asked.parts_on_one_processor = true;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const CompiledProgram parts = compile_program(text, nullptr, asked);
        EXPECT_GT(parts.parts, 1u);
        const std::vector<std::size_t> starts = part_starts(text, 64);
        CompileOptions seamed;
        seamed.seams = std::span<const std::size_t>(starts).subspan(1);
        EXPECT_TRUE(same_translation(translate_part(text, 0, true, nullptr, seamed), parts));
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
