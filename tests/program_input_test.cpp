// The program's input: the class over a descriptor (files, pipes, a slow pipe, an endless one,
// a read error), then the debugger's , taking its bytes in every mode, waiting for a key once
// they are used up, and Reset replaying them.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/program_input.h"
#include "scripted_backend.h"

namespace queltrix {
namespace {

using namespace testing;

// A pipe holding bytes; its write end closed unless keep_open is given it.
struct Pipe {
    int read = -1, write = -1;
    explicit Pipe(std::string_view bytes, bool keep_open = false) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
        EXPECT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (!keep_open) close_write();
    }
    ~Pipe() {
        ::close(read);
        close_write();
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

std::string take_all(ProgramInput& input) {
    std::string bytes;
    while (auto b = input.next()) bytes += static_cast<char>(*b);
    return bytes;
}

std::string all_byte_values() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

TEST(ProgramInput, AFileGivesEveryByteValueInOrderThenEnds) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string bytes = all_byte_values() + all_byte_values();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    std::rewind(file);
    ProgramInput input(::fileno(file));
    EXPECT_EQ(take_all(input), bytes);
    EXPECT_TRUE(input.ended());
    EXPECT_EQ(input.reads(), 2u) << "one block, then the end";
    std::fclose(file);
}

TEST(ProgramInput, ResetReplaysWhatAPipeGaveWithoutReadingAgain) {
    Pipe pipe("abc");
    ProgramInput input(pipe.read);
    EXPECT_EQ(input.next(), 'a');
    EXPECT_EQ(input.next(), 'b');
    input.rewind();
    EXPECT_EQ(take_all(input), "abc");
    EXPECT_TRUE(input.ended());
    input.rewind();
    EXPECT_FALSE(input.ended());
    EXPECT_EQ(take_all(input), "abc");
    EXPECT_EQ(input.reads(), 2u);
}

TEST(ProgramInput, ASlowPipeHasNothingAtHandButHasNotEnded) {
    Pipe pipe("", true);
    ProgramInput input(pipe.read);
    EXPECT_FALSE(input.at_hand());
    EXPECT_FALSE(input.ended());
    EXPECT_EQ(input.next(), std::nullopt);
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    input.wait(5000);
    EXPECT_EQ(input.next(), 'x');
    pipe.close_write();
    input.wait(5000);
    EXPECT_EQ(input.next(), std::nullopt);
    EXPECT_TRUE(input.ended());
}

// As from `yes`: the writer never ends; bytes are read a block at a time as they are taken.
TEST(ProgramInput, AnEndlessInputIsReadOnlyAsFarAsItIsUsed) {
    Pipe pipe("", true);
    ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    auto fill = [&] {
        const std::string line(4096, 'y');
        while (::write(pipe.write, line.data(), line.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
    };
    fill();
    ProgramInput input(pipe.read);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(input.next(), 'y');
    EXPECT_EQ(input.reads(), 1u);
    EXPECT_LE(input.bytes_read(), ProgramInput::block_size);
    const std::size_t first_block = input.bytes_read();
    for (std::size_t i = 100; i < first_block; ++i) ASSERT_EQ(input.next(), 'y');
    fill();
    EXPECT_EQ(input.next(), 'y');
    EXPECT_EQ(input.reads(), 2u);
    EXPECT_FALSE(input.ended());
}

TEST(ProgramInput, AReadErrorCountsAsTheEnd) {
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY);  // read(2) gives EISDIR
    ASSERT_GE(dir, 0);
    ProgramInput input(dir);
    EXPECT_EQ(input.next(), std::nullopt);
    EXPECT_TRUE(input.ended());
    ::close(dir);
}

TEST(ProgramInput, NoInputHasEndedFromTheStart) {
    ProgramInput input;
    EXPECT_FALSE(input.at_hand());
    EXPECT_TRUE(input.ended());
}

// The debugger on a program, with its input from a pipe and keys from a script.
struct Session {
    Console console;
    Debugger d{console};
    ScriptedBackend script{console};
    Pipe pipe;

    Session(std::string_view program, std::string_view input) : pipe(input) {
        console.select_pages(output_page);
        load_program(d, program);
        d.input = ProgramInput(pipe.read);
    }
    const Page& page(int n = debugger_page) const { return console.page(n); }
    std::string output_row(int row) const { return row_text(page(output_page), row, 1, 10); }
};

// Every mode takes the bytes in order, any value, before it waits for a key.
TEST(ProgramInputDebugger, EveryModeTakesTheInputsBytesThenAKey) {
    const std::string keys_after = "k";
    struct Mode {
        std::string key;
        bool native;  // Run through machine code where there is some, else the operations
    };
    for (const auto& [mode, native] : {Mode{f5, false}, Mode{alt_f5, false},
                                       Mode{shift_f5, false}, Mode{shift_f5, true}}) {
        SCOPED_TRACE(std::to_string(mode.back()) + (native ? " native" : ""));
        Session s(">,>,>,>,>,@", std::string("\0\xff\n\x80", 4));
        s.d.run_state.native = native;
        // Step takes an F5 for each > and each , the others one key; a run's prompt takes a
        // key of its own.
        const int presses = mode == f5 ? 10 : 1;
        for (int i = 0; i < presses; ++i) s.script.key(mode);
        s.script.key(keys_after);
        if (mode == shift_f5) s.script.key("x");
        s.script.then([&] {
            EXPECT_EQ(s.d.memory[1], 0);
            EXPECT_EQ(s.d.memory[2], 255);
            EXPECT_EQ(s.d.memory[3], 10);
            EXPECT_EQ(s.d.memory[4], 128);
            EXPECT_EQ(s.d.memory[5], 'k');
            EXPECT_EQ(s.d.status_text, mode == f5 ? "" : "end");
        });
        s.d.start_debugger();
        EXPECT_TRUE(s.script.finished());
    }
}

// A step echoes the input's byte; its marker and its wait come only once the input is used up.
TEST(ProgramInputDebugger, StepEchoesTheByteAndWaitsOnlyWhenNoneIsLeft) {
    Session s(",,", "Z");
    s.script.key(f5).then([&] {
        EXPECT_EQ(s.page().at(24, 1).ch, 'Z');
        EXPECT_EQ(s.page().at(24, 1).bg, 5);
        EXPECT_EQ(s.d.code_pos, 2);
    });
    s.script.key(f5).then([&] {
        EXPECT_EQ(row_text(s.page(), 24, 4, 6), "inp") << "the second , waits for a key";
        EXPECT_EQ(s.page().at(24, 4).fg, 15);
    });
    s.script.key("q").then([&] { EXPECT_EQ(s.page().at(24, 1).ch, 'q'); });
    s.d.start_debugger();
    EXPECT_TRUE(s.script.finished());
}

// Reset starts the input again: the same run gives the same output.
TEST(ProgramInputDebugger, ResetReplaysTheInput) {
    Session s(",.,.,.@", "ab");
    s.script.key(shift_f5).key("z").key("x").then([&] { EXPECT_EQ(s.output_row(1), "abz       "); });
    s.script.key(f2).key(shift_f5).key("z").key("x").then([&] {
        EXPECT_EQ(s.output_row(3), "abz       ");
    });
    s.d.start_debugger();
    EXPECT_TRUE(s.script.finished());
}

}  // namespace
}  // namespace queltrix
