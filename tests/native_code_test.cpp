// The machine code says what it carries out of each operation, and why it was not made when it
// was not: the tests that mean it to run rely on both.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/fast_engine.h"
#include "core/machine_limits.h"
#include "core/native_code.h"
#include "machine_code_check.h"

namespace queltrix {
namespace {

TEST(NativeCode, SaysWhatItCarriesOutOfEachOperation) {
    using K = OpKind;
    using N = NativeOp;
    struct Row {
        const char* program;
        NativeMode mode;
        std::vector<std::pair<OpKind, NativeOp>> ops;
    };
    const Row rows[] = {
        {" +[->+<]>.,@ ", NativeMode::run,
         {{K::copy_block, N::compiled}, {K::output, N::handed_back}, {K::input, N::handed_back},
          {K::end_program, N::handed_back}, {K::end_text, N::handed_back}}},
        // Loop pass stops right after a loop, so a block that holds one is the plain walk's.
        {" +[->+<]>.,@ ", NativeMode::loop_pass,
         {{K::copy_block, N::walked_in_loop_pass}, {K::output, N::handed_back},
          {K::input, N::handed_back}, {K::end_program, N::handed_back},
          {K::end_text, N::handed_back}}},
        {" +[>[-]<-]>[>]<[<<]]@ ", NativeMode::run,
         {{K::copy_block, N::compiled}, {K::scan, N::compiled}, {K::scan, N::compiled},
          {K::close_unmatched, N::handed_back}, {K::end_program, N::handed_back},
          {K::end_text, N::handed_back}}},
        {" ++[->+<[->+<[>+<]]]@ ", NativeMode::run,
         {{K::block, N::compiled}, {K::ladder, N::compiled}, {K::block, N::compiled},
          {K::loop_open, N::compiled}, {K::block, N::compiled}, {K::block_loop, N::compiled},
          {K::loop_close, N::compiled}, {K::loop_close, N::compiled},
          {K::end_program, N::handed_back}, {K::end_text, N::handed_back}}},
        {" +[>+++[-]<-]+[>+<[>+>+<<-]>-]@ ", NativeMode::run,
         {{K::copy_block, N::compiled}, {K::copy_block_loop, N::compiled},
          {K::end_program, N::handed_back}, {K::end_text, N::handed_back}}},
        {" +[>+++[-]<-]+[>+<[>+>+<<-]>-]@ ", NativeMode::loop_pass,
         {{K::copy_block, N::walked_in_loop_pass}, {K::copy_block_loop, N::walked_in_loop_pass},
          {K::end_program, N::handed_back}, {K::end_text, N::handed_back}}},
    };
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.program) + (r.mode == NativeMode::run ? "run" : "loop pass"));
        const CompiledProgram p = compile_program(r.program);
        ASSERT_EQ(p.ops.size(), r.ops.size());
        const NativeResult made =
            generate_native_code(p, NativeLooks::counted, max_native_reach, nullptr, r.mode);
        ASSERT_NE(made.code, nullptr);
        for (std::size_t i = 0; i < r.ops.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            EXPECT_EQ(p.ops[i].kind, r.ops[i].first);
            EXPECT_EQ(made.code->carried(i), r.ops[i].second);
        }
    }
}

// A loop that a pass always leaves at 0 goes straight on after its pass, with no look of its
// own, so a look flag set before the Run sends nothing back from it; one that may pass again
// looks at each pass. Counted looks take the pass off the budget as the operations do.
TEST(NativeCode, AConditionalGoesStraightOnAfterItsPass) {
    struct Row {
        const char* program;
        NativeLooks looks;
        NativeExit exit;
        std::int32_t op;  // where the code hands back
        std::array<std::uint8_t, 3> cells;  // then
    };
    const Row rows[] = {
        {" +[>+<[-]]@ ", NativeLooks::polled, NativeExit::end_program, 2, {0, 1, 0}},
        {" +[>++<[-]>>+<<]@ ", NativeLooks::polled, NativeExit::end_program, 2, {0, 2, 1}},
        // Its cell counts up by 2 from 1: never 0.
        {" +[>+<++]@ ", NativeLooks::polled, NativeExit::loop_budget, 1, {3, 1, 0}},
        {" +[>+<[-]]@ ", NativeLooks::counted, NativeExit::loop_budget, 1, {0, 1, 0}},
        // From cell 0 its copy loop would reach past the start of memory, but its cell is 0:
        // the careful pass (out of the way, which looks), not the plain walk.
        {" +[>[-<<<<<<<<<<<+>>>>>>>>>>>]<[-]]@ ", NativeLooks::polled, NativeExit::loop_budget,
         1, {0, 0, 0}},
    };
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.program) +
                     (r.looks == NativeLooks::polled ? "polled" : "counted"));
        const CompiledProgram p = compile_program(r.program);
        ASSERT_GE(p.ops.size(), 2u);
        ASSERT_TRUE(p.ops[1].kind == OpKind::block_loop ||
                    p.ops[1].kind == OpKind::copy_block_loop);
        const NativeResult made = generate_native_code(p, r.looks, max_native_reach, nullptr);
        ASSERT_NE(made.code, nullptr);
        std::array<std::uint8_t, memory_size> memory{};
        const std::uint8_t look_due = 1;
        NativeState state;
        state.poll = &look_due;
        state.budget = 1;  // less than the loop's pass costs
        const NativeCode::Exit exit = made.code->run(memory.data(), state, 0, false);
        EXPECT_EQ(exit.reason, r.exit);
        EXPECT_EQ(exit.op, r.op);
        for (std::size_t c = 0; c < r.cells.size(); ++c) {
            SCOPED_TRACE("cell " + std::to_string(c));
            EXPECT_EQ(memory[c], r.cells[c]);
        }
    }
}

TEST(NativeCode, SaysWhyItWasNotMade) {
    const std::atomic<bool> cancelled{true};
    const CompiledProgram short_loops = compile_program(" +[->+<]>[>]@ ");
    std::string long_loop = " +[";
    for (int i = 0; i < 50; ++i) long_loop += "[-.]";
    long_loop += "]@ ";
    struct Row {
        const char* what;
        CompiledProgram program;
        std::size_t reach;
        const std::atomic<bool>* cancel;
        NativeGiveUp gave_up;
    };
    const Row rows[] = {
        {"made", short_loops, max_native_reach, nullptr, NativeGiveUp::none},
        {"no operations", CompiledProgram{}, max_native_reach, nullptr,
         NativeGiveUp::not_a_program},
        {"cancelled", short_loops, max_native_reach, &cancelled, NativeGiveUp::cancelled},
        // Its ] jumps back over the code of 100 operations, farther than 1 kB.
        {"a loop longer than the reach", compile_program(long_loop), 1024, nullptr,
         NativeGiveUp::reach},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const NativeResult made =
            generate_native_code(r.program, NativeLooks::counted, r.reach, r.cancel);
        EXPECT_EQ(made.gave_up, has_code_generator ? r.gave_up : NativeGiveUp::no_generator);
        EXPECT_EQ(made.code != nullptr, made.gave_up == NativeGiveUp::none);
    }
}

}  // namespace
}  // namespace queltrix
