// A redirected standard output: the program's bytes, checked through the console model onto a
// file, as they come and apart from the debugger's own texts; the errors of a descriptor that
// cannot take them; and the page that the terminal gets at the end instead.
#include "screen/output_stream.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "screen/page_text.h"

namespace queltrix {
namespace {

// A file that is gone once closed: what was written to it so far.
class TempFile {
public:
    TempFile() : m_file(std::tmpfile()) {}
    ~TempFile() {
        if (m_file) std::fclose(m_file);
    }
    int fd() const { return ::fileno(m_file); }
    std::string text() const {
        struct stat st {};
        ::fstat(fd(), &st);
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        const ssize_t n = ::pread(fd(), bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

private:
    std::FILE* m_file;
};

std::string all_bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// A session as the debugger has it: the banner and the file line, then the program's bytes
// with the run prompt after each run, the debugger page drawn in between. What the file holds
// at the end.
std::string session(const std::vector<std::string>& runs) {
    Console console;
    TempFile file;
    OutputStream out(file.fd());
    console.set_output_sink(&out);
    console.write_line("VARNO Debugger, version 0.21.");
    console.write_line("");
    console.write_text("Input file: ");
    console.write_line("PROG.BF");
    for (const std::string& run : runs) {
        console.select_pages(output_page);
        for (char c : run) console.write_program_byte(static_cast<std::uint8_t>(c));
        console.write_line("");
        console.write_line("Press any key to continue...");
        console.select_pages(debugger_page, debugger_page);
        console.clear_screen();
        console.write_text(std::string(2000, '-'));
        console.poll_key();
    }
    console.select_pages(output_page, output_page);
    EXPECT_TRUE(out.finish());
    return file.text();
}

TEST(OutputStream, GetsTheProgramsBytesExactlyAndNothingElse) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::vector<std::string> runs;
        std::string file;
    } cases[] = {
        {"trailing blanks and a tab stay as written", {"a   \n\tb\n"}, "a   \n\tb\n"},
        {"bytes beyond ASCII and Esc are no glyphs", {"\xe9\x82\x1b[1mX"}, "\xe9\x82\x1b[1mX"},
        {"every byte value, 0 and the control codes among them", {all_bytes()}, all_bytes()},
        {"CR, LF and CR LF", {"a\rb\nc\r\n"}, "a\rb\nc\r\n"},
        // The page wraps the 81st x into row 2; after the clear, A and the B below it are two
        // rows that have nothing to do with that wrap.
        {"a full row, a clear, A, cursor down, B", {std::string(81, 'x') + "\x0c" "A\x1f" "B"},
         std::string(81, 'x') + "\x0c" "A\x1f" "B"},
        {"a second run goes on after the first", {"first\t\n", "second  "}, "first\t\nsecond  "},
        {"a run that writes nothing", {"", "x"}, "x"},
        {"nothing at all", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session(c.runs), c.file);
    }
}

// Random bytes of every value in runs of random lengths: the file is exactly their sum, however
// the page scrolls, clears and wraps meanwhile.
TEST(OutputStream, RandomBytesComeOutAsWritten) {
    std::mt19937 random(19);
    for (int round = 0; round < 100; ++round) {
        std::vector<std::string> runs(std::uniform_int_distribution<std::size_t>(0, 4)(random));
        std::string written;
        for (std::string& run : runs) {
            run.resize(std::uniform_int_distribution<std::size_t>(0, 3 * OutputStream::buffer_size)(random));
            for (char& ch : run) ch = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            written += run;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(session(runs), written);
    }
}

// The debugger's texts on the output page (the banner, a prompt, an input error) and on the
// others, clears, scrolls and writes on row 25 included, give the stream nothing.
TEST(OutputStream, OnlyTheProgramsBytesFeedTheSink) {
    Console console;
    TempFile file;
    OutputStream out(file.fd());
    console.set_output_sink(&out);
    for (int page : {output_page, debugger_page, memory_page}) {
        console.select_pages(page, page);
        for (int i = 0; i < 40; ++i) console.write_line("text of the debugger's");
        console.write_text("\x0c\t\x07");
        console.write_glyphs("\x0c\x0a");
        console.locate(25, 1);
        console.write_text("row 25");
        console.clear_screen();
        console.poll_key();
    }
    console.select_pages(output_page, output_page);
    console.write_program_byte('!');
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(file.text(), "!");
}

// Nothing is kept to the end: a long output reaches the file a buffer at a time as it comes, and
// what is held back reaches it whenever the console looks for a key (the debugger waits).
TEST(OutputStream, TheBytesReachTheFileAsTheyCome) {
    Console console;
    TempFile file;
    OutputStream out(file.fd());
    console.set_output_sink(&out);
    const std::size_t many = 100 * OutputStream::buffer_size + 7;
    for (std::size_t i = 0; i < many; ++i) console.write_program_byte('a');
    EXPECT_GE(file.text().size(), many - OutputStream::buffer_size);
    console.poll_key();
    EXPECT_EQ(file.text().size(), many) << "a look for a key writes out what is held back";
    console.write_program_byte('b');
    console.poll_key();
    const std::string text = file.text();
    EXPECT_EQ(text.size(), many + 1);
    EXPECT_EQ(text.find_first_not_of('a'), many);
}

TEST(OutputStream, AWriteThatFailsIsKeptToTheEnd) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // As main has it: a pipe without a reader is an error, not the end of the process.
    auto* previous = std::signal(SIGPIPE, SIG_IGN);
    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {{"a full disk", full, ENOSPC}, {"a pipe whose reader has gone", fds[1], EPIPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        OutputStream out(c.fd);
        console.set_output_sink(&out);
        for (std::size_t i = 0; i < 3 * OutputStream::buffer_size; ++i) console.write_program_byte('x');
        EXPECT_EQ(out.error(), c.error) << "the bytes of a full buffer were lost already";
        EXPECT_FALSE(out.finish());
        EXPECT_EQ(out.error(), c.error);
        ::close(c.fd);
    }
    Console console;
    OutputStream out(full);
    out.write("the page at the end");
    EXPECT_FALSE(out.finish()) << "the terminal's page as well";
    std::signal(SIGPIPE, previous);
}

// A non-blocking standard output that is full for a moment (EAGAIN): once a write has failed,
// nothing more is written, even when the reader has made room again, so what arrives is the
// output up to some byte and never the output with a piece missing from its middle.
TEST(OutputStream, NothingIsWrittenAfterAWriteThatFailed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const long room = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    auto drain = [&] {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    };
    Console console;
    OutputStream out(fds[1]);
    console.set_output_sink(&out);
    std::string written;
    auto write = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto byte = static_cast<std::uint8_t>(written.size() * 7 % 251);
            written += static_cast<char>(byte);
            console.write_program_byte(byte);
        }
    };
    write(static_cast<std::size_t>(room) + 2 * OutputStream::buffer_size);
    ASSERT_EQ(out.error(), EAGAIN);
    std::string got = drain();
    write(3 * OutputStream::buffer_size);  // the pipe has room for them all now
    console.poll_key();
    EXPECT_FALSE(out.finish());
    EXPECT_EQ(out.error(), EAGAIN);
    const std::string after = drain();
    EXPECT_EQ(after.size(), 0u) << "written after the failure";
    got += after;
    ASSERT_LE(got.size(), written.size());
    const auto differ = std::mismatch(got.begin(), got.end(), written.begin()).first;
    EXPECT_EQ(differ - got.begin(), static_cast<std::ptrdiff_t>(got.size()))
        << "of " << got.size() << " bytes read, this first is not the byte written there";
    ::close(fds[0]);
    ::close(fds[1]);
}

// On the terminal the page is what stays below the shell's prompt: its rows as shown, without
// the rows that scrolled off.
TEST(OutputStream, TheTerminalGetsThePageAsShown) {
    const struct {
        const char* name;
        std::string written;
        std::string page;
    } cases[] = {
        {"30 lines of 100: the last 23, each broken into rows of 80 and 20", [] {
             std::string text;
             for (int i = 1; i <= 30; ++i) text += std::string(100, 'x') + "\n";
             return text;
         }(),
         [] {
             std::string rows = std::string(20, 'x') + "\n";
             for (int i = 0; i < 11; ++i) rows += std::string(80, 'x') + "\n" + std::string(20, 'x') + "\n";
             return rows;
         }()},
        // Whatever the page held before the clear, A and B are rows of their own.
        {"a full row, a clear, A, cursor down, B", std::string(81, 'x') + "\x0c" "A\x1f" "B", "A\n B\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        TempFile file;
        OutputStream out(file.fd());
        for (char ch : c.written) console.write_program_byte(static_cast<std::uint8_t>(ch));
        out.write(page_text(console.page(output_page)));
        ASSERT_TRUE(out.finish());
        EXPECT_EQ(file.text(), c.page);
    }
}

}  // namespace
}  // namespace queltrix
