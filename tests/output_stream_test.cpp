// The output page's history on a stream: every row that leaves the page, as it leaves it, then
// the page at the end, checked through the console model on a memory stream; and the errors of
// a stream that cannot take it.
#include "screen/output_stream.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "screen/page_text.h"

namespace queltrix {
namespace {

// A stream in memory: what was written to it, once it is closed.
class MemoryStream {
public:
    MemoryStream() : m_file(::open_memstream(&m_data, &m_size)) {}
    ~MemoryStream() {
        if (m_file) std::fclose(m_file);
        std::free(m_data);
    }
    std::FILE* file() { return m_file; }
    std::string text() {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
};

enum class Writes { bytes, lines };

// Writes the text on page 0, with the stream as its sink, a byte at a time as the engine does
// (or a line at a time, as the debugger's own texts), and gives what the stream holds after the
// end.
std::string history(const std::string& written, Writes writes = Writes::bytes) {
    Console console;
    MemoryStream memory;
    OutputStream out(memory.file(), Rows::joined);
    console.set_output_sink(&out);
    console.write_line("VARNO Debugger, version 0.21.");
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t end = writes == Writes::bytes ? at + 1 : written.find('\n', at) + 1;
        console.write_text(written.substr(at, end - at));
        at = end;
    }
    EXPECT_TRUE(out.finish(console.page(output_page)));
    return memory.text();
}

TEST(OutputStream, ThePagesWholeHistoryInOrder) {
    std::string sixty;
    for (int i = 1; i <= 60; ++i) sixty += "line " + std::to_string(i) + "\n";
    const std::string full_row(80, '=');
    const struct {
        const char* name;
        std::string written;
        std::string file;  // after the banner's line
    } cases[] = {
        {"sixty lines: 37 scroll off, the page holds the rest", sixty, sixty},
        {"a line longer than a row comes out whole", std::string(129, 'A') + "\nB\n",
         std::string(129, 'A') + "\nB\n"},
        {"a line of exactly 80 and of 160", full_row + "\n" + full_row + full_row + "\nx\n",
         full_row + "\n" + full_row + full_row + "\nx\n"},
        {"inner blanks of a wrapped row are kept, trailing ones of a line are not",
         std::string(79, 'a') + " " + "b  \n", std::string(79, 'a') + " b\n"},
        {"code 12: what stood on the page, then what follows", "abc\n\x0c" "def\n", "abc\ndef\n"},
        {"code 12 on a page that has scrolled", sixty + "\x0c" "end\n", sixty + "end\n"},
        {"code 30: a row written over in place leaves nothing", "abc\ndef\x1eX", "abcX\ndef\n"},
        {"CR and LF are two line breaks", "a\r\nb\n", "a\n\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history(c.written), "VARNO Debugger, version 0.21.\n" + c.file);
    }
    EXPECT_EQ(history("abc\n\x0bX"), "XARNO Debugger, version 0.21.\nabc\n") << "code 11 writes over the banner";
}

// As shown: each row of the page a line, without the rows that scrolled off (the page that the
// terminal gets at the end).
TEST(OutputStream, AsShownWithoutASinkIsThePageAlone) {
    Console console;
    MemoryStream memory;
    OutputStream out(memory.file(), Rows::as_shown);
    for (int i = 1; i <= 30; ++i) console.write_line(std::string(100, 'x'));
    ASSERT_TRUE(out.finish(console.page(output_page)));
    std::string page;
    for (int i = 0; i < 11; ++i) page += std::string(80, 'x') + "\n" + std::string(20, 'x') + "\n";
    EXPECT_EQ(memory.text(), std::string(20, 'x') + "\n" + page) << "23 rows: the cursor stands on the 24th";
}

// Random lines of letters and blanks, written a byte or a line at a time: the file is exactly
// the lines, whatever their lengths.
TEST(OutputStream, RandomLinesComeOutAsWritten) {
    std::mt19937 random(19);
    for (int round = 0; round < 200; ++round) {
        std::string written;
        const int lines = std::uniform_int_distribution<int>(0, 80)(random);
        for (int i = 0; i < lines; ++i) {
            std::string line(std::uniform_int_distribution<std::size_t>(0, 250)(random), ' ');
            for (char& ch : line) ch = "ab "[std::uniform_int_distribution<int>(0, 2)(random)];
            while (!line.empty() && line.back() == ' ') line.pop_back();
            written += line + "\n";
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(history(written, round % 2 ? Writes::lines : Writes::bytes),
                  "VARNO Debugger, version 0.21.\n" + written);
    }
}

TEST(OutputStream, OnlyTheOutputPageFeedsTheSink) {
    Console console;
    MemoryStream memory;
    OutputStream out(memory.file(), Rows::joined);
    console.set_output_sink(&out);
    console.select_pages(debugger_page, debugger_page);
    for (int i = 0; i < 40; ++i) console.write_line("debugger");
    console.write_text("\x0c");
    console.clear_screen();
    console.select_pages(output_page, output_page);
    console.locate(25, 1);
    console.write_text("row 25");
    console.locate(1, 1);
    console.write_text("top");
    for (int i = 0; i < 24; ++i) console.write_line("");  // scrolls "top" off, never row 25
    ASSERT_TRUE(out.finish(console.page(output_page)));
    EXPECT_EQ(memory.text(), "top\n" + std::string(24, '\n') + "row 25\n");
}

TEST(OutputStream, AWriteThatFailsIsKeptToTheEnd) {
    struct Case {
        const char* name;
        std::FILE* file;
        int error;
    };
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::FILE* widowed = ::fdopen(fds[1], "w");
    ASSERT_NE(widowed, nullptr);
    // As main has it: a pipe without a reader is an error, not the end of the process.
    auto* previous = std::signal(SIGPIPE, SIG_IGN);
    const Case cases[] = {{"a full disk", full, ENOSPC}, {"a pipe whose reader has gone", widowed, EPIPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        OutputStream out(c.file, Rows::joined);
        console.set_output_sink(&out);
        for (int i = 0; i < 5000; ++i) console.write_line("a row that scrolls off");
        EXPECT_EQ(out.error(), c.error) << "a row that scrolled off was lost already";
        EXPECT_FALSE(out.finish(console.page(output_page)));
        EXPECT_EQ(out.error(), c.error);
        std::fclose(c.file);
    }
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace queltrix
