// Programs far larger than a person writes by hand: their machine code must reach every part
// of itself, or not be made at all, and Run then carries out the operations.
#include <gtest/gtest.h>

#include <string>

#include "core/debugger.h"
#include "core/native_code.h"
#include "screen/console.h"

namespace queltrix {
namespace {

// Each [] is two operations (the cell is 0, so the loop is skipped), and the operations' worst
// case once put the code's exits more than 2 GiB from the code that jumps to them.
TEST(BigProgram, RunReachesTheEndOfFourteenMillionOperations) {
    constexpr std::size_t pairs = 7'000'000;
    std::string program;
    program.reserve(2 * pairs + 2);
    for (std::size_t i = 0; i < pairs; ++i) program += "[]";
    program += "+@";
    Console console;
    console.select_pages(output_page);
    Debugger d(console);
    d.load_text(program);
    d.build_line_index();
    d.compiled = compile_program(d.source_text);
    ASSERT_EQ(d.compiled.ops.size(), 2 * pairs + 3);
    d.compiled.native_counts_looks = true;
    d.execute();
    EXPECT_EQ(d.status_text, "end");
    EXPECT_EQ(d.code_pos, static_cast<std::int32_t>(2 * pairs + 2));
    EXPECT_EQ(d.memory[0], 1);
}

}  // namespace
}  // namespace queltrix
