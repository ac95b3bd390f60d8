// Programs far larger than a person writes by hand: their machine code must reach every part
// of itself, or not be made at all, and Run then carries out the operations.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "core/debugger.h"
#include "run/native_code.h"
#include "screen/console.h"
#include "machine_code_check.h"

namespace queltrix {
namespace {

// Each []>< is two operations (the cell is 0, so the loop is skipped; the moves between the
// loops keep the translation from knowing that and making it one), and the operations' worst
// case once put the code's exits more than 2 GiB from the code that jumps to them. Where the
// text is translated in parts, the moves at the end of each part but the last are a block of
// their own.
TEST(BigProgram, RunReachesTheEndOfFourteenMillionOperations) {
    constexpr std::size_t pairs = 7'000'000;
    std::string program;
    program.reserve(4 * pairs + 2);
    for (std::size_t i = 0; i < pairs; ++i) program += "[]><";
    program += "+@";
    Console console;
    console.select_pages(output_page);
    Debugger d(console);
    d.load_text(program);
    d.build_line_index();
    d.compiled = compile_program(d.source_text);
    ASSERT_EQ(d.compiled.ops.size(), 2 * pairs + 3 + (d.compiled.parts - 1));
    d.run_state.native_counts_looks = true;
    d.execute();
    EXPECT_EQ(d.status_text, "end");
    EXPECT_EQ(d.code_pos, static_cast<std::int32_t>(d.source_text.find('@') + 1));
    EXPECT_EQ(d.memory[0], 1);
    EXPECT_TRUE(machine_code_made(d));
}

struct Machine {
    Console console;
    Debugger d{console};

    // With machine code whose jumps reach `reach` bytes, when reach is given.
    Machine(const std::string& program, std::optional<std::size_t> reach) {
        console.select_pages(output_page);
        d.load_text(program);
        d.build_line_index();
        if (!reach) return;
        d.compiled = compile_program(d.source_text);
        NativeResult made = generate_native_code(d.compiled, NativeLooks::counted, *reach);
        d.run_state.native_code = std::move(made.code);
        gave_up = made.gave_up;
        d.run_state.native_tried = true;
    }
    NativeGiveUp gave_up = NativeGiveUp::none;
    void run() {
        d.execute();
        EXPECT_EQ(d.status_text, "end");
    }
};

void expect_same(const Machine& plain, const Machine& fast) {
    EXPECT_EQ(plain.d.code_pos, fast.d.code_pos);
    EXPECT_EQ(plain.d.mp, fast.d.mp);
    EXPECT_TRUE(plain.d.memory == fast.d.memory);
    EXPECT_TRUE(plain.console.page(output_page).cells == fast.console.page(output_page).cells);
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// With jumps that reach a few kilobytes, code of many times that is still made, in segments
// whose exits stay within reach, when each loop is short; a loop whose code is longer than the
// reach gets no machine code, and Run carries out the operations. Either way Run ends as the
// plain engine ends it.
TEST(BigProgram, MachineCodeOnlyWhereEveryJumpReaches) {
    constexpr std::size_t reach = 4096;
    struct Row {
        const char* what;
        std::string program;
        NativeGiveUp gave_up;
        std::size_t least_code;  // bytes of machine code at least
    };
    const Row rows[] = {
        // Counts that the block does not know, so that its copy loops stay copy loops.
        {"short loops, outputs and moves over 100 kB of code",
         repeated("+++[->++<][-]>.", 1700) + "@", NativeGiveUp::none, 20 * reach},
        // Moves between the loops, as loops side by side on one cell share an operation.
        {"a loop around 20 kB of code", "+[" + repeated("[-.]>", 500) + "]@",
         NativeGiveUp::reach, 0},
        {"a loop within reach", "+[" + repeated("[-.]", 20) + "]@", NativeGiveUp::none, 0},
        // Conditionals, whose code jumps only forward, over far more than the reach (a clear
        // between them, as loops side by side on one cell share an operation).
        {"a conditional around 13 kB of code", "+[[[-]]" + repeated("[-][[-]]", 600) + "]@",
         NativeGiveUp::reach, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Machine plain(r.program, std::nullopt);
        Machine fast(r.program, reach);
        if (has_code_generator) {
            ASSERT_EQ(fast.gave_up, r.gave_up);
            if (r.gave_up == NativeGiveUp::none) {
                EXPECT_GE(fast.d.run_state.native_code->size(), r.least_code);
            }
        }
        plain.run();
        fast.run();
        expect_same(plain, fast);
        if (r.gave_up == NativeGiveUp::none) {
            EXPECT_TRUE(machine_code_made(fast.d));
        }
    }
}

// Offsets, limits and shifts of operations are kept in 16 bits, which hold memory's width and
// no more: moves farther than that are the plain walk's, and end as the plain engine ends them.
// The room that the code did not use is given back, and whatever is mapped there afterwards
// (a thread's stack, the heap) outlives the code.
TEST(BigProgram, MachineCodeGoneLeavesWhatWasMappedInItsRoomAlone) {
#if defined(__x86_64__) && defined(__linux__)
    Machine m("+[-]@", max_native_reach);
    ASSERT_NE(m.d.run_state.native_code, nullptr);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* after = static_cast<std::uint8_t*>(const_cast<void*>(m.d.run_state.native_code->address())) +
                  page * ((m.d.run_state.native_code->size() + page - 1) / page + 1);
    void* mine = mmap(after, page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mine, static_cast<void*>(after)) << "the room after the code was given back";
    m.d.run_state.native_code.reset();
    EXPECT_EQ(msync(mine, page, MS_ASYNC), 0) << "the page mapped in the code's room is still there";
    munmap(mine, page);
#else
    GTEST_SKIP() << "no code generator on this machine";
#endif
}

TEST(BigProgram, MovesAsFarAsMemoryAndFarther) {
    const std::string far(29999, '>');
    const std::string back(29999, '<');
    const std::string beyond(40000, '>');
    const std::string programs[] = {
        far + "+" + back + "+@",                     // a block across the whole of memory
        "+" + far + "+[-" + back + "+" + far + "]@",  // a loop across it, at both ends
        "+[" + beyond + "]@",                        // a scan that leaves memory at once
        far + "+[" + beyond + "]@",                  // from memory's last cell
        "[" + beyond + "]+@",                        // and one that is passed over
        far + ">+@",                                 // moves one past memory's end
        "+[" + far + "+" + back + "-]+[" + back + "]@",  // a scan back from cell 0
    };
    for (const std::string& program : programs) {
        for (bool machine_code : {false, true}) {
            SCOPED_TRACE(program.substr(0, 40) + (machine_code ? ", machine code" : ""));
            Machine plain(program, std::nullopt);
            Machine fast(program, max_native_reach);
            fast.d.run_state.native = machine_code;
            if (!machine_code) fast.d.run_state.native_code.reset();
            plain.d.execute();
            fast.d.execute();
            EXPECT_EQ(plain.d.status_text, fast.d.status_text);
            expect_same(plain, fast);
            if (machine_code) {
                EXPECT_TRUE(machine_code_made(fast.d));
            }
        }
    }
}

// The translation made on its own thread, as start-up has it made. Run and Loop pass take it
// at once here, waiting for it, rather than starting before it as they would.
struct Started {
    Console console;
    Debugger d{console};

    explicit Started(std::string_view program) {
        console.select_pages(output_page);
        d.load_text(program);
        d.build_line_index();
        d.start_translation();
        d.run_state.hand_over_at = RunState::HandOver{};
    }
};

TEST(TranslationOnItsThread, RunAndLoopPassWaitForItAndEndAsThePlainEngine) {
    const char* const programs[] = {
        "++++++++[>++++++++<-]>+.@",
        "+++[>++[>+++<-]<-]>>.[-]<<+[->+<]@",
        "+[>+++[-]<-]++[>+<-]>.",
    };
    for (const char* program : programs) {
        for (bool loop_pass : {false, true}) {
            SCOPED_TRACE(std::string(program) + (loop_pass ? ", loop pass" : ", run"));
            Machine plain(program, std::nullopt);
            Started fast(program);
            plain.d.loop_pass_mode = fast.d.loop_pass_mode = loop_pass;
            plain.d.execute();
            fast.d.execute();
            EXPECT_FALSE(fast.d.compiled.ops.empty()) << "the translation was taken";
            EXPECT_EQ(plain.d.status_text, fast.d.status_text);
            EXPECT_EQ(plain.d.code_pos, fast.d.code_pos);
            EXPECT_EQ(plain.d.mp, fast.d.mp);
            EXPECT_TRUE(plain.d.memory == fast.d.memory);
            EXPECT_TRUE(plain.console.page(output_page).cells ==
                        fast.console.page(output_page).cells);
        }
    }
}

TEST(TranslationOnItsThread, StepsDoNotWaitForIt) {
    Started s("+>++<[->+<]@");
    s.d.step_mode = true;
    for (int i = 0; i < 4; ++i) s.d.execute();
    EXPECT_TRUE(s.d.compiled.ops.empty()) << "Step took the translation";
    EXPECT_EQ(s.d.mp, 1);
    EXPECT_EQ(s.d.memory[1], 2);
    s.d.step_mode = false;
    s.d.execute();
    EXPECT_FALSE(s.d.compiled.ops.empty());
    EXPECT_EQ(s.d.status_text, "end");
    EXPECT_EQ(s.d.memory[1], 3);
}

// Six megabytes of [] take far longer to translate than a few looks at the keyboard, so a
// Ctrl-C typed before the Run is found by the plain engine, at its first look, while the
// translation is made: the Run stops where the plain engine stops. The next Run goes on.
TEST(TranslationOnItsThread, CtrlCStopsARunThatBeganBeforeIt) {
    std::string program = "+[-]";
    for (int i = 0; i < 3'000'000; ++i) program += "[]";
    program += "+[]";
    Console console;
    console.select_pages(output_page);
    Debugger d(console);
    d.load_text(program);
    d.build_line_index();
    d.start_translation();
    console.push_key("\3");
    d.execute();
    // The loops passed over hold no ] that the run carries out: it looks by its commands' count,
    // long before the end.
    EXPECT_EQ(d.status_text, "brk");
    EXPECT_LT(d.code_pos, d.text_length() / 2);
    EXPECT_EQ(d.memory[0], 0);
    EXPECT_TRUE(d.compiled.ops.empty()) << "the Run waited for the translation";
    d.run_state.hand_over_at = RunState::HandOver{};
    console.push_key("\3");
    d.execute();
    EXPECT_EQ(d.status_text, "brk");
    EXPECT_FALSE(d.compiled.ops.empty());
}

// Set before they are done, the translation and the machine code stop and give nothing, so
// that a debugger that ends while they are at work need not wait for them.
TEST(TranslationOnItsThread, CancelledTranslationAndCodeGiveNothing) {
    std::string program;
    for (int i = 0; i < 100'000; ++i) program += "+[>]";
    const std::atomic<bool> cancel{true};
    EXPECT_TRUE(compile_program(program, &cancel).ops.empty());
    CompiledProgram p = compile_program(program);
    ASSERT_FALSE(p.ops.empty());
    const NativeResult made = generate_native_code(p, NativeLooks::counted, max_native_reach,
                                                   &cancel);
    EXPECT_EQ(made.code, nullptr);
    if (has_code_generator) {
        EXPECT_EQ(made.gave_up, NativeGiveUp::cancelled);
    }
}

// A debugger that ends while its translation is at work stops it rather than waiting for it to
// be done: the thread reports that it stopped on the cancel.
TEST(TranslationOnItsThread, EndingTheDebuggerStopsIt) {
    std::string program;
    for (int i = 0; i < 2'000'000; ++i) program += "+[>]";
    Started s(program);
    s.d.stop_translation();
    EXPECT_EQ(s.d.translations_stopped_early, 1u);
}

// Counted looks asked for once the thread has made code with polled looks, before the first Run
// or after it, are taken: the code is made again, and Ctrl-C stops the Run where the counted
// looks of code made for them stop it.
TEST(TranslationOnItsThread, CountedLooksAskedForAfterItAreTaken) {
    const char* program = "+[>+++[>++[>+<-]<-]<]@";  // never ends
    Machine made(program, max_native_reach);
    made.d.run_state.native_counts_looks = true;
    made.console.push_key("\x03");
    made.d.execute();
    ASSERT_EQ(made.d.status_text, "brk");
    for (bool after_a_run : {false, true}) {
        SCOPED_TRACE(after_a_run ? "after a Run" : "before the first Run");
        Started s(program);
        if (after_a_run) {
            s.console.push_key("\x03");
            s.d.execute();
            ASSERT_EQ(s.d.status_text, "brk");
            s.d.memory.fill(0);
            s.d.mp = 0;
            s.d.code_pos = 1;
        }
        s.d.run_state.native_counts_looks = true;
        const std::uint64_t looks = s.d.run_state.meter.looks;
        s.console.push_key("\x03");
        s.d.execute();
        EXPECT_EQ(s.d.status_text, "brk");
        EXPECT_EQ(s.d.code_pos, made.d.code_pos);
        EXPECT_EQ(s.d.mp, made.d.mp);
        EXPECT_TRUE(s.d.memory == made.d.memory);
        EXPECT_EQ(s.d.run_state.meter.looks - looks, made.d.run_state.meter.looks);
        if (has_code_generator) {
            ASSERT_NE(s.d.run_state.native_code, nullptr);
            EXPECT_EQ(s.d.run_state.native_code->looks(), NativeLooks::counted);
        }
    }
}

}  // namespace
}  // namespace queltrix
