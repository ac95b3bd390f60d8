// The program's input: the class over a descriptor (files, pipes, a slow pipe, an endless one,
// a read error), then the debugger's , taking its bytes in every mode, waiting for a key once
// they are used up, and Reset replaying them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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

// Every length of a pipe's bytes held in memory comes back whole, the shortest too.
TEST(ProgramInput, AReplayGivesEveryBytePipedHoweverFew) {
    for (const std::string bytes : {"x", "xy", "abcdefgh"}) {
        SCOPED_TRACE(bytes);
        Pipe pipe(bytes);
        ProgramInput input(pipe.read);
        EXPECT_EQ(take_all(input), bytes);
        input.rewind();
        EXPECT_EQ(take_all(input), bytes);
        EXPECT_TRUE(input.ended());
        EXPECT_TRUE(input.error().empty()) << input.error();
    }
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

// Every byte until the end, waiting for a pipe that is slow.
std::string take_to_the_end(ProgramInput& input) {
    std::string bytes;
    while (!input.ended()) {
        if (auto b = input.next())
            bytes += static_cast<char>(*b);
        else
            input.wait(1000);
    }
    return bytes;
}

// Bytes that repeat nowhere within a block, so that a replay from a wrong place shows.
std::string numbered_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// A pipe fed from a thread of its own, more than the pipe holds, then closed.
struct FedPipe {
    int read = -1;
    std::thread writer;
    explicit FedPipe(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        writer = std::thread([fd = fds[1], &bytes] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(10000, bytes.size() - at));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~FedPipe() {
        writer.join();
        ::close(read);
    }
};

std::FILE* file_with(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    std::rewind(file);
    return file;
}

// The bytes past the memory's share go to the temporary file: a reset replays them all, across
// that boundary (here inside a block), from the start and from a reset halfway, without reading
// the pipe again.
TEST(ProgramInput, APipesReplayCrossesFromMemoryToTheFileByteForByte) {
    const std::string bytes = numbered_bytes(300000);
    constexpr std::size_t memory_limit = 100003;
    FedPipe pipe(bytes);
    ProgramInput input(pipe.read, memory_limit);
    EXPECT_EQ(take_to_the_end(input), bytes);
    EXPECT_EQ(input.bytes_in_memory(), memory_limit);
    const std::size_t reads = input.reads();
    for (std::size_t taken : {std::size_t{0}, std::size_t{150000}, bytes.size()}) {
        SCOPED_TRACE("reset after " + std::to_string(taken));
        input.rewind();
        for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(input.next(), static_cast<std::uint8_t>(bytes[i]));
        input.rewind();
        EXPECT_EQ(take_all(input), bytes);
        EXPECT_TRUE(input.ended());
    }
    EXPECT_EQ(input.reads(), reads);
    EXPECT_TRUE(input.error().empty()) << input.error();
}

// A regular file is not kept but read again from where the input began.
TEST(ProgramInput, ARegularFileIsReadAgainFromWhereItBegan) {
    const std::string bytes = numbered_bytes(200000);
    std::FILE* file = file_with(bytes);
    ASSERT_EQ(::lseek(::fileno(file), 10, SEEK_SET), 10);  // as a shell leaves it after a line
    ProgramInput input(::fileno(file), 1000);
    EXPECT_EQ(take_all(input), bytes.substr(10));
    EXPECT_EQ(input.reads(), 5u) << "four blocks and the end";
    input.rewind();
    EXPECT_EQ(take_all(input), bytes.substr(10));
    EXPECT_EQ(input.reads(), 9u) << "the four blocks read again, the end known";
    EXPECT_EQ(input.bytes_in_memory(), 0u);
    std::fclose(file);
}

// A file that another process cuts short after it was read: the replay ends where the file
// ends now, and the input has ended there, rather than waiting for bytes that are gone.
TEST(ProgramInput, AFileCutShortSinceItWasReadEndsWhereItEndsNow) {
    const std::string bytes = numbered_bytes(100);
    std::FILE* file = file_with(bytes);
    ProgramInput input(::fileno(file));
    EXPECT_EQ(take_all(input), bytes);
    ASSERT_EQ(::ftruncate(::fileno(file), 40), 0);
    input.rewind();
    EXPECT_EQ(take_all(input), bytes.substr(0, 40));
    EXPECT_TRUE(input.ended());
    input.rewind();
    EXPECT_EQ(take_all(input), bytes.substr(0, 40));
    EXPECT_TRUE(input.ended());
    std::fclose(file);
}

// 64 KiB + 1 bytes: a block, a byte, the end.
TEST(ProgramInput, AnInputOneByteLongerThanABlockTakesThreeReads) {
    std::FILE* file = file_with(numbered_bytes(65537));
    ProgramInput input(::fileno(file));
    ASSERT_TRUE(input.next());
    EXPECT_EQ(input.bytes_read(), 65536u);
    EXPECT_EQ(input.reads(), 1u);
    EXPECT_EQ(take_all(input).size(), 65536u);
    EXPECT_EQ(input.reads(), 3u);
    std::fclose(file);
}

// Without a temporary file the input ends where memory's share does, in the run and in every
// replay, and says why: on the page (error()) and on standard error at the end.
TEST(ProgramInput, ATemporaryFileThatCannotBeMadeEndsTheInputWithAnError) {
    const std::string want =
        "Error: cannot keep the input for Reset in /nonexistent-queltrix-dir: No such file or "
        "directory; the input ends after 4 bytes";
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_dir = saved ? saved : "";
    ::setenv("TMPDIR", "/nonexistent-queltrix-dir", 1);
    ::testing::internal::CaptureStderr();
    {
        Pipe pipe("abcdefgh");
        ProgramInput input(pipe.read, 4);
        EXPECT_EQ(take_all(input), "abcd");
        EXPECT_TRUE(input.ended());
        EXPECT_EQ(input.error(), want);
        EXPECT_TRUE(input.take_new_error());
        EXPECT_FALSE(input.take_new_error()) << "shown once";
        input.rewind();
        EXPECT_EQ(take_all(input), "abcd");
        EXPECT_TRUE(input.ended());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want + "\n");
    if (saved)
        ::setenv("TMPDIR", saved_dir.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// While it lives, a file may grow to `bytes` and no further: a write past that fails with
// EFBIG (SIGXFSZ, which would end the process, is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{std::min(bytes, m_saved.rlim_max), m_saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

// A temporary file that takes some bytes, or none, then refuses the rest: the input ends after
// every byte kept, in memory and in the file, from this read and from those before, and the
// error counts them all.
TEST(ProgramInput, ATemporaryFileThatFillsUpEndsTheInputAfterTheBytesKept) {
    struct Row {
        std::vector<std::size_t> reads;  // the bytes that each read of the pipe finds there
        rlim_t file_limit;
        std::size_t kept;
    };
    const Row rows[] = {
        {{100}, 0, 30},      // memory's 30, the file none
        {{100}, 10, 40},     // memory's 30 and the file's 10
        {{20, 80}, 0, 30},   // 20 read before, 10 more in memory
        {{20, 80}, 10, 40},
    };
    const std::string bytes = numbered_bytes(100);
    const std::string dir = ::testing::TempDir();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.reads.size()) + " reads, files up to " +
                     std::to_string(r.file_limit));
        const std::string want = "Error: cannot keep the input for Reset in " + dir +
                                 ": File too large; the input ends after " + std::to_string(r.kept) +
                                 " bytes";
        Pipe pipe("", true);
        std::string taken;
        {
            ProgramInput input(pipe.read, 30, dir);
            {
                FileSizeLimit limit(r.file_limit);
                std::size_t at = 0;
                for (std::size_t n : r.reads) {
                    ASSERT_EQ(::write(pipe.write, bytes.data() + at, n), static_cast<ssize_t>(n));
                    at += n;
                    taken += take_all(input);
                }
            }
            pipe.close_write();
            EXPECT_EQ(taken, bytes.substr(0, r.kept));
            EXPECT_TRUE(input.ended());
            EXPECT_EQ(input.error(), want);
            input.rewind();
            EXPECT_EQ(take_all(input), bytes.substr(0, r.kept));
            EXPECT_TRUE(input.ended());
            ::testing::internal::CaptureStderr();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), want + "\n");
    }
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
        Session s(">,>,>,>,>,>,@", std::string("\0\xff\n\x80\x03", 5));
        s.d.run_state.native = native;
        // Step takes an F5 for each > and each , the others one key; a run's prompt takes a
        // key of its own.
        const int presses = mode == f5 ? 12 : 1;
        for (int i = 0; i < presses; ++i) s.script.key(mode);
        s.script.key(keys_after);
        if (mode == shift_f5) s.script.key("x");
        s.script.then([&] {
            EXPECT_EQ(s.d.memory[1], 0);
            EXPECT_EQ(s.d.memory[2], 255);
            EXPECT_EQ(s.d.memory[3], 10);
            EXPECT_EQ(s.d.memory[4], 128);
            EXPECT_EQ(s.d.memory[5], 3) << "a piped 3 is input, no Ctrl-C";
            EXPECT_EQ(s.d.memory[6], 'k');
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

// The keys and pipe bytes that arrive while a , waits for a pipe, one batch at each look the
// debugger takes at the terminal during the wait; the script's keys otherwise.
class PipeWaitBackend : public ScriptedBackend {
public:
    using ScriptedBackend::ScriptedBackend;
    std::deque<std::function<void(Console&)>> during_wait;

    void sync(Console& console, int wait_ms) override {
        if (wait_ms == 0 && !during_wait.empty()) {
            auto arrive = std::move(during_wait.front());
            during_wait.pop_front();
            arrive(console);
        }
        ScriptedBackend::sync(console, wait_ms);
    }
};

struct SlowPipeSession {
    Console console;
    Debugger d{console};
    PipeWaitBackend script{console};
    Pipe pipe{"", true};

    explicit SlowPipeSession(std::string_view program) {
        console.select_pages(output_page);
        load_program(d, program);
        d.input = ProgramInput(pipe.read);
    }
    const Page& page(int n = debugger_page) const { return console.page(n); }
};

// A step that waits for the pipe shows the steady "pip", not the blinking "inp"; a key typed
// meanwhile is not input, nor taken by the key loop afterwards; the byte that comes is.
TEST(ProgramInputDebugger, AStepWaitingForAPipeShowsPipAndDropsTheKeysTyped) {
    SlowPipeSession s(",+@");
    std::vector<Cell> marker;
    s.script.during_wait = {
        [&](Console& c) {
            for (int col = 4; col <= 6; ++col) marker.push_back(s.page().at(24, col));
            c.push_key(f5);
        },
        [&](Console&) { ASSERT_EQ(::write(s.pipe.write, "Q", 1), 1); },
    };
    s.script.key(f5).then([&] {
        ASSERT_EQ(marker.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(marker[i].ch, static_cast<std::uint8_t>("pip"[i]));
            EXPECT_EQ(marker[i].fg, 15);
            EXPECT_FALSE(marker[i].blink);
            EXPECT_EQ(marker[i].bg, 4);
        }
        EXPECT_EQ(s.d.memory[0], 'Q') << "the F5 typed during the wait did not step on";
        EXPECT_EQ(s.page().at(24, 1).ch, 'Q');
        EXPECT_EQ(s.d.code_pos, 2);
        EXPECT_EQ(s.console.queued_keys(), 0u);
    });
    s.d.start_debugger();
    EXPECT_TRUE(s.script.finished());
}

// A Run's wait for the pipe: a key typed, then Ctrl-C: "brk" on the , with nothing carried out,
// and the prompt waits for a key of its own.
TEST(ProgramInputDebugger, CtrlCEndsARunsWaitForAPipeAndThePromptWaitsForANewKey) {
    SlowPipeSession s("+,@");
    s.script.during_wait = {
        [](Console& c) { c.push_key("k"); },
        [](Console& c) { c.push_key("\x03"); },
    };
    s.script.key(shift_f5).then([&] {
        EXPECT_EQ(s.console.visible_page(), output_page) << "the prompt took a key typed during the wait";
        EXPECT_EQ(row_text(s.page(output_page), 2, 1, 28), "Press any key to continue...");
    });
    s.script.key(" ").then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_EQ(row_text(s.page(), 24, 4, 6), "brk");
        EXPECT_EQ(s.d.code_pos, 2);
        EXPECT_EQ(s.d.memory[0], 1);
    });
    s.d.start_debugger();
    EXPECT_TRUE(s.script.finished());
}

// Keys typed in one burst with the key that starts a wait for the pipe, and a Ctrl-C among them
// or typed during the wait, which ends it ("brk", on the , ). In a Run the keys before the
// Ctrl-C were the program's, which it had not read, and go with it: an F4 after it only ends the
// prompt, and without one the prompt waits for a key of its own. In a step the Ctrl-C goes
// alone, and the key loop takes the F4 typed ahead of it.
TEST(ProgramInputDebugger, ACtrlCTypedAheadEndsTheWaitForAPipe) {
    enum class Then { prompt_waits, debugger_page_waits, output_page_waits };
    struct Row {
        std::vector<std::string> burst;
        bool ctrl_c_during_the_wait;
        Then then;
    };
    const Row rows[] = {
        {{shift_f5, "k", "\x03", f4}, false, Then::debugger_page_waits},
        {{shift_f5, "k"}, true, Then::prompt_waits},
        {{f5, f4, "\x03"}, false, Then::output_page_waits},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.burst.size()) + " keys from " + std::to_string(r.burst[0].back()) +
                     (r.ctrl_c_during_the_wait ? ", Ctrl-C during the wait" : ""));
        SlowPipeSession s(",@");
        if (r.ctrl_c_during_the_wait) s.script.during_wait = {[](Console& c) { c.push_key("\x03"); }};
        s.d.memory[0] = 9;
        s.script.burst(r.burst).then([&] {
            EXPECT_EQ(s.d.status_text, "brk");
            EXPECT_EQ(s.d.code_pos, 1);
            EXPECT_EQ(s.d.memory[0], 9);
            EXPECT_EQ(s.console.queued_keys(), 0u);
            EXPECT_EQ(s.console.visible_page(), r.then == Then::debugger_page_waits ? debugger_page : output_page);
            if (r.then == Then::prompt_waits) {
                EXPECT_EQ(row_text(s.page(output_page), 2, 1, 28), "Press any key to continue...");
            } else {
                EXPECT_EQ(row_text(s.page(), 24, 4, 6), "brk") << "the debugger page drawn again";
            }
        });
        if (r.then != Then::debugger_page_waits) s.script.key(" ");
        s.script.then([&] {
            EXPECT_EQ(s.console.visible_page(), debugger_page);
            EXPECT_EQ(row_text(s.page(), 24, 4, 6), "brk");
        });
        s.d.start_debugger();
        EXPECT_TRUE(s.script.finished());
    }
}

// An input that cannot be kept for Reset ends early: the output page says so once, where the
// program's output stands, and the , then waits for a key as at the input's end; a replay gives
// the same bytes.
TEST(ProgramInputDebugger, AnInputThatCannotBeKeptEndsWithAnErrorOnTheOutputPage) {
    const std::string error =
        "Error: cannot keep the input for Reset in /nonexistent-queltrix-dir: No such file or "
        "directory; the input ends after 3 bytes";
    ::testing::internal::CaptureStderr();
    {
        Session s(",.,.,.,.@", "abcdef");
        s.d.input = ProgramInput(s.pipe.read, 3, "/nonexistent-queltrix-dir");
        s.script.key(shift_f5).key("k").key("x").then([&] {
            EXPECT_EQ(row_text(s.page(output_page), 1, 1, 4), "abc ");
            // Broken between words.
            const std::size_t first = error.rfind(' ', 80);
            EXPECT_EQ(row_text(s.page(output_page), 2, 1, first + 2), error.substr(0, first + 1) + " ");
            EXPECT_EQ(row_text(s.page(output_page), 3, 1, error.size() - first),
                      error.substr(first + 1) + " ");
            EXPECT_EQ(row_text(s.page(output_page), 4, 1, 2), "k ");
            EXPECT_EQ(row_text(s.page(output_page), 5, 1, 28), "Press any key to continue...");
        });
        s.script.key(f2).key(shift_f5).key("m").key("x").then([&] {
            EXPECT_EQ(row_text(s.page(output_page), 6, 1, 5), "abcm ") << "no second error";
            EXPECT_EQ(row_text(s.page(output_page), 7, 1, 28), "Press any key to continue...");
        });
        s.d.start_debugger();
        EXPECT_TRUE(s.script.finished());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), error + "\n");
}

}  // namespace
}  // namespace queltrix
