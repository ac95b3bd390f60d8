// The machine code says what it carries out of each operation, and why it was not made when it
// was not: the tests that mean it to run rely on both.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/fast_engine.h"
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

TEST(NativeCode, SaysWhyItWasNotMade) {
    const std::atomic<bool> cancelled{true};
    const CompiledProgram short_loops = compile_program(" +[->+<]>[>]@ ");
    std::string long_loop = " +[";
    for (int i = 0; i < 50; ++i) long_loop += "[-.]>";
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
        // Its ] jumps back over the code of 200 operations, farther than 1 kB.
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
