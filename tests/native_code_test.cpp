// The machine code says what it carries out of each operation, and why it was not made when it
// was not: the tests that mean it to run rely on both.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "run/run.h"
#include "run/machine_limits.h"
#include "run/machine_memory.h"
#include "run/native_code.h"
#include "machine_code_check.h"
#include "room_made_ready.h"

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
         {{K::copy_block, N::compiled}, {K::output_terms, N::compiled}, {K::input, N::handed_back},
          {K::end_program, N::handed_back}, {K::end_text, N::handed_back}}},
        // Loop pass stops right after a loop, so a block that holds one is the plain walk's.
        {" +[->+<]>.,@ ", NativeMode::loop_pass,
         {{K::copy_block, N::walked_in_loop_pass}, {K::output_terms, N::compiled},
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
        MachineMemory machine;
        std::array<std::uint8_t, memory_size>& memory = machine.memory;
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

// A loop that moves mp makes its passes several to a check of memory's end, four for a short
// body and two for a long one; in place, with a copy loop in its body, or too long a stride for
// four passes to fit memory, one; one that adds to its own cell alone and moves up to seven
// cells, 16 cells to a test with one check where it stops. A scan of moves within the margins
// checks memory's end once, where it stops, and of two to seven cells goes on 16 cells to a
// test after its first 16 moves; of wider moves, four to a check; of one cell it calls
// scan_cells.
TEST(NativeCode, SaysHowManyPassesGoToACheckOfMemorysEnd) {
    struct Row {
        std::string program;
        OpKind kind;
        int passes;
        bool by_vectors = false;
    };
    std::string long_body = " +[-";
    for (int i = 0; i < 17; ++i) long_body += ">+";
    long_body += "]@ ";
    const Row rows[] = {
        // A pass that adds to its own cell alone and moves up to seven cells: 16 cells to a
        // test, with one check where the loop stops.
        {" +[->>>>]@ ", OpKind::block_loop, 0, true},
        {" +[++<<<<<<<]@ ", OpKind::block_loop, 0, true},
        {" +[->>>>>>>>]@ ", OpKind::block_loop, 4},
        {" +[-<<<<+<]@ ", OpKind::block_loop, 4},
        {" +[>+>>[<<<<+>>>>-]>]@ ", OpKind::copy_block_loop, 1},
        // Four passes of 7499 cells fit memory, of 7500 not.
        {" +[-" + std::string(7499, '>') + "]@ ", OpKind::block_loop, 4},
        {" +[-" + std::string(7500, '<') + "]@ ", OpKind::block_loop, 1},
        {long_body, OpKind::block_loop, 2},
        {" +[[->+<]>]@ ", OpKind::copy_block_loop, 1},
        {" +[[->+<]+]@ ", OpKind::copy_block_loop, 1},
        {" +[>+>-<<-]@ ", OpKind::copy_block, 1},
        // Moves of two to seven cells go on 16 cells to a test.
        {" +[>>>>]@ ", OpKind::scan, 0, true},
        {" +[<<]@ ", OpKind::scan, 0, true},
        {" +[>>>>>>>]@ ", OpKind::scan, 0, true},
        {" +[<<<<<<<]@ ", OpKind::scan, 0, true},
        {" +[>>>>>>>>]@ ", OpKind::scan, 0},
        {" +[" + std::string(45, '<') + "]@ ", OpKind::scan, 0},
        // Moves of 4096 cells read the margins, of 4097 not; four moves of 7500 do not fit.
        {" +[" + std::string(4096, '>') + "]@ ", OpKind::scan, 0},
        {" +[" + std::string(4097, '<') + "]@ ", OpKind::scan, 4},
        {" +[" + std::string(7499, '>') + "]@ ", OpKind::scan, 4},
        {" +[" + std::string(7500, '>') + "]@ ", OpKind::scan, 1},
        {" +[>]@ ", OpKind::scan, 1},
    };
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.program.substr(0, 40));
        const CompiledProgram p = compile_program(r.program);
        const NativeResult made = generate_native_code(p, NativeLooks::counted);
        ASSERT_NE(made.code, nullptr);
        std::size_t found = 0;
        for (std::size_t i = 0; i < p.ops.size(); ++i) {
            if (p.ops[i].kind != r.kind) {
                EXPECT_EQ(made.code->passes_per_check(i), 1) << "operation " << i;
                continue;
            }
            ++found;
            EXPECT_EQ(made.code->passes_per_check(i), r.passes);
            EXPECT_EQ(made.code->goes_by_vectors(i), r.by_vectors);
        }
        EXPECT_EQ(found, 1u);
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

// Segments are made apart only where each holds a whole number of the bytes that say what the
// code carries of four operations: two threads never write one of those bytes. Segments of
// other sizes are made in one walk, and say the same of every operation.
TEST(NativeCode, SegmentsMadeApartShareNoByteOfWhatTheCodeCarries) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    std::string text = " ";
    for (int i = 0; i < 40; ++i) text += "+[->+<]>.";
    text += "@ ";
    const CompiledProgram p = compile_program(text);
    const NativeResult whole = generate_native_code(p, NativeLooks::counted);
    ASSERT_NE(whole.code, nullptr);
    for (std::size_t segment = 3; segment <= 12; ++segment) {
        SCOPED_TRACE("segments of " + std::to_string(segment) + " operations");
        const NativeResult made = generate_native_code(p, NativeLooks::counted, max_native_reach,
                                                       nullptr, NativeMode::run, segment);
        ASSERT_NE(made.code, nullptr);
        EXPECT_EQ(made.code->made_apart(), segment % NativeCode::ops_a_byte == 0);
        for (std::size_t i = 0; i < p.ops.size(); ++i)
            EXPECT_EQ(made.code->carried(i), whole.code->carried(i)) << "operation " << i;
    }
}

// The programs that ship with the project, and the public benchmark programs where they stand
// beside it: each has machine code for Run and for Loop pass, with every operation that is not
// Run's own carried out by the code.
TEST(NativeCode, EveryExampleAndBenchmarkProgramHasMachineCode) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    namespace fs = std::filesystem;
    const fs::path source(QUELTRIX_SOURCE_DIR);
    std::vector<fs::path> files;
    for (const auto& [dir, ext] : {std::pair{source / "examples", ".bf"},
                                   std::pair{source / ".." / "shared" / "bench", ".b"}}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error))
            if (entry.path().extension() == ext) files.push_back(entry.path());
    }
    std::printf("%zu programs\n", files.size());
    ASSERT_GE(files.size(), 4u) << "the examples are missing";
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const CompiledProgram p = compile_program(" " + text + " ");
        ASSERT_FALSE(p.ops.empty()) << file;
        for (NativeMode mode : {NativeMode::run, NativeMode::loop_pass}) {
            for (NativeLooks looks : {NativeLooks::polled, NativeLooks::counted}) {
                SCOPED_TRACE(file.filename().string() +
                             (mode == NativeMode::run ? ", run" : ", loop pass"));
                const NativeResult made =
                    generate_native_code(p, looks, max_native_reach, nullptr, mode);
                ASSERT_EQ(made.gave_up, NativeGiveUp::none);
                for (std::size_t i = 0; i < p.ops.size(); ++i) {
                    if (made.code->carried(i) != NativeOp::handed_back) continue;
                    EXPECT_TRUE(handed_back_by_nature(p.ops[i].kind))
                        << "operation " << i << " (" << op_kind_name(p.ops[i].kind)
                        << ") handed back";
                }
            }
        }
    }
}

// The code's outputs, through the state, go onto the end of `written`.
void write_outputs_into(NativeState& state, std::string& written) {
    state.output = [](void* to, unsigned cell) {
        static_cast<std::string*>(to)->push_back(static_cast<char>(cell));
    };
    state.output_to = &written;
}

// Each exit names its operation and its reason exactly, however many operations share the
// code that hands back: a loop passed over on a cell not 0 at itself, a loop's [ or ] with no
// budget left at its ]. An output does not hand back: the empty block before it and the output
// go on to the loop after them, and write the output on the way.
TEST(NativeCode, HandsBackAtTheOperationOfEachExit) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    std::string program = " ";
    for (int i = 0; i < 60; ++i) program += ".[][]";
    program += " ";
    const CompiledProgram p = compile_program(program);
    const NativeResult made = generate_native_code(p, NativeLooks::counted);
    ASSERT_NE(made.code, nullptr);
    MachineMemory machine;
    std::array<std::uint8_t, memory_size>& memory = machine.memory;
    memory[0] = 1;
    int exits = 0;
    for (std::size_t i = 0; i + 1 < p.ops.size(); ++i) {
        SCOPED_TRACE("operation " + std::to_string(i) + " " + op_kind_name(p.ops[i].kind));
        NativeState state;
        std::string written;
        write_outputs_into(state, written);
        const auto at = static_cast<std::int32_t>(i);
        const NativeCode::Exit exit = made.code->run(memory.data(), state, at, false);
        NativeCode::Exit expected{};
        const OpKind kind = p.ops[i].kind;
        const bool outputs = kind == OpKind::block || kind == OpKind::output_terms;
        EXPECT_EQ(written, outputs ? "\1" : "");
        switch (p.ops[i].kind) {
        case OpKind::block: expected = {NativeExit::close_budget, at + 3}; break;
        case OpKind::output_terms: expected = {NativeExit::close_budget, at + 2}; break;
        case OpKind::skipped_loop: expected = {NativeExit::walk_from_pos, at}; break;
        case OpKind::loop_open: expected = {NativeExit::close_budget, at + 1}; break;
        case OpKind::loop_close: expected = {NativeExit::close_budget, at}; break;
        default: FAIL() << "an operation of a kind the program was not meant to have";
        }
        EXPECT_EQ(exit.reason, expected.reason);
        EXPECT_EQ(exit.op, expected.op);
        EXPECT_EQ(state.mp, 0);
        ++exits;
    }
    EXPECT_EQ(exits, 300);
}

// Outputs among a block's changes are terms of one operation after the block's first, not an
// operation each, and the machine code writes them through the state's output as it goes,
// without handing back: from the block's start the first exit is the @ after it.
TEST(NativeCode, OutputsAmongChangesAreOneOperationThatDoesNotHandBack) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    std::string many;
    std::string many_written;
    for (int i = 1; i <= 1000; ++i) {
        many += i % 3 == 0 ? ">+.<" : "+.";
        many_written += static_cast<char>(i % 3 == 0 ? i / 3 : i - i / 3);
    }
    const struct {
        std::string program;
        std::string written;
        std::int32_t mp;
    } rows[] = {
        {" +.>+.<-.>. @ ", std::string("\1\1\0\1", 4), 1},
        {" ..>>+.<<-.+ @ ", std::string("\0\0\1\377", 4), 0},
        {" " + many + " @ ", many_written, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program.substr(0, 40));
        const CompiledProgram p = compile_program(r.program);
        ASSERT_EQ(p.ops.size(), 4u);
        EXPECT_EQ(p.ops[0].kind, OpKind::block);
        EXPECT_EQ(p.ops[1].kind, OpKind::output_terms);
        EXPECT_EQ(p.ops[2].kind, OpKind::end_program);
        const NativeResult made = generate_native_code(p, NativeLooks::counted);
        ASSERT_NE(made.code, nullptr);
        EXPECT_EQ(made.code->carried(1), NativeOp::compiled);
        MachineMemory machine;
        std::array<std::uint8_t, memory_size>& memory = machine.memory;
        NativeState state;
        std::string written;
        write_outputs_into(state, written);
        const NativeCode::Exit exit = made.code->run(memory.data(), state, 0, false);
        EXPECT_EQ(exit.reason, NativeExit::end_program);
        EXPECT_EQ(exit.op, 2);
        EXPECT_EQ(written, r.written);
        EXPECT_EQ(state.mp, r.mp);
    }
}

// An output takes a few bytes of code, however far from the block's start its cell lies: 20,000
// outputs, each after a move and a change, with the cells they reach spanning two thirds of
// memory, take at most 16 bytes an output with its change.
TEST(NativeCode, OutputsTakeFewBytesOfCode) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    std::string program = " ";
    for (int i = 0; i < 20000; ++i) program += ">+.";
    program += " @ ";
    const CompiledProgram p = compile_program(program);
    ASSERT_EQ(p.ops.size(), 4u);
    ASSERT_EQ(p.ops[1].kind, OpKind::output_terms);
    const NativeResult made = generate_native_code(p, NativeLooks::counted);
    ASSERT_NE(made.code, nullptr);
    EXPECT_LE(made.code->size(), 16u * 20000);
}

// A loop's ] jumps back to the code after its [ with a two-byte jump where that is near, and
// with a six-byte one where it is not.
TEST(NativeCode, ShortJumpsBackWhereTheyReach) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    const std::string far_body(40, '.');
    const CompiledProgram p = compile_program(" +[.-]+[" + far_body + "-] ");
    const NativeResult made = generate_native_code(p, NativeLooks::counted);
    ASSERT_NE(made.code, nullptr);
    const auto* code = static_cast<const std::uint8_t*>(made.code->address());
    int closes = 0;
    for (std::size_t i = 0; i + 1 < p.ops.size(); ++i) {
        if (p.ops[i].kind != OpKind::loop_close) continue;
        SCOPED_TRACE("operation " + std::to_string(i));
        const std::uint32_t end = made.code->code_offset(i + 1);
        const std::uint32_t target =
            made.code->code_offset(static_cast<std::size_t>(p.ops[i].partner()) + 1);
        const bool near = ++closes == 1;
        std::int64_t displacement = 0;
        if (near) {
            ASSERT_EQ(code[end - 2], 0x75) << "jne with a byte displacement";
            displacement = static_cast<std::int8_t>(code[end - 1]);
        } else {
            ASSERT_EQ(code[end - 6], 0x0F);
            ASSERT_EQ(code[end - 5], 0x85) << "jne with a 32-bit displacement";
            std::int32_t rel32 = 0;
            std::memcpy(&rel32, code + end - 4, 4);
            displacement = rel32;
        }
        EXPECT_EQ(std::int64_t{end} + displacement, std::int64_t{target});
    }
    EXPECT_EQ(closes, 2);
}

// The code of a loop passed over is a test and a jump, and its exit a few bytes out of the
// way: 5,000 of them do not take more than 17 bytes of code an operation. (Loops side by side
// share one such operation, 32 to one.)
TEST(NativeCode, ExitsTakeFewBytes) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    std::string program = " ";
    for (int i = 0; i < 5000 * 32 + 1; ++i) program += "[]";
    program += " ";
    const CompiledProgram p = compile_program(program);
    std::size_t passed_over = 0;
    for (const Op& op : p.ops) passed_over += op.kind == OpKind::skipped_loop;
    ASSERT_EQ(passed_over, 5000u);
    const NativeResult made = generate_native_code(p, NativeLooks::counted);
    ASSERT_NE(made.code, nullptr);
    EXPECT_LE(made.code->size(), 17 * p.ops.size());
}

#if defined(MADV_POPULATE_WRITE)
// The page faults that this thread takes while `f` runs, counted as the kernel counts the
// traps (making room ready ahead is not one); nothing where they cannot be counted.
template <class F>
std::optional<long long> page_faults_of(F f) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.disabled = 1;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) return std::nullopt;
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    f();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long faults = 0;
    const bool read_it = read(fd, &faults, sizeof(faults)) == sizeof(faults);
    close(fd);
    if (!read_it) return std::nullopt;
    return faults;
}

// The room for the code is made ready ahead of it a stretch at a time, not a fault per page as
// the code fills it: making megabytes of code takes far fewer page faults than it has pages.
TEST(NativeCode, TheRoomForTheCodeIsMadeReadyAheadOfIt) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    if (!room_can_be_made_ready()) GTEST_SKIP() << "this kernel cannot make room ready ahead";
    const long page = sysconf(_SC_PAGESIZE);
    // Blocks of 2,000 changes each, with few exits: megabytes of code and few stubs.
    std::string block;
    for (int i = 0; i < 2000; ++i) block += ">+";
    block += std::string(2000, '<') + ".";
    std::string program = " ";
    for (int i = 0; i < 500; ++i) program += block;
    program += " ";
    const CompiledProgram p = compile_program(program);
    NativeResult made;
    const std::optional<long long> faults =
        page_faults_of([&] { made = generate_native_code(p, NativeLooks::counted); });
    if (!faults) GTEST_SKIP() << "the page faults cannot be counted here";
    ASSERT_NE(made.code, nullptr);
    const long pages = static_cast<long>(made.code->size()) / page;
    ASSERT_GT(pages, 1000);
    EXPECT_LT(*faults, pages / 4) << pages << " pages of code";
}
#endif

}  // namespace
}  // namespace queltrix
