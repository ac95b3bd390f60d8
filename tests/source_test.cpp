// Loading a program file into the source text and indexing its display lines.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/debugger.h"

namespace queltrix {
namespace {

namespace fs = std::filesystem;

// Root writes to any file whatever its mode bits, through CAP_DAC_OVERRIDE. This takes that
// capability out of the thread's effective set while it lives, and puts it back after; it
// stays permitted, so no privilege is lost. Without root it changes nothing.
class WithoutFileOverride {
public:
    // Does nothing unless the thread runs as root and its capabilities can be read. m_dropped is
    // set only when the change took effect, so the destructor knows whether there is something to
    // put back.
    WithoutFileOverride() {
        if (::geteuid() != 0 || !get()) return;
        m_saved = m_data[0].effective;
        // Version 3 splits the capability sets into two 32-bit words; CAP_DAC_OVERRIDE is number 1
        // and so lies in the first.
        m_data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        m_dropped = set();
    }
    ~WithoutFileOverride() {
        if (!m_dropped) return;
        m_data[0].effective = m_saved;
        set();
    }
    // A copy would restore the capability when it died, while the original still counted on its
    // absence.
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

private:
    bool get() { return ::syscall(SYS_capget, &m_header, m_data) == 0; }
    bool set() { return ::syscall(SYS_capset, &m_header, m_data) == 0; }

    // The pid of 0 means the calling thread. The version here and the array size below belong
    // together, because the kernel fills as many words as the version calls for.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_data[_LINUX_CAPABILITY_U32S_3]{};
    std::uint32_t m_saved = 0;
    bool m_dropped = false;
};

// Gives each test a directory of its own, named after the process and the test, so that test
// processes running side by side do not meet in the same files. TearDown removes it with its
// contents.
class SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("queltrix_source_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Loads the bytes as a program file through the debugger's own loader.
    void load(Debugger& d, const std::string& bytes) {
        // The stream is a temporary and closes at the end of its statement, so the bytes are in
        // the file before load_source reads it.
        fs::path file = dir / "prog.b";
        std::ofstream(file, std::ios::binary) << bytes;
        d.command_tail = file.string();
        d.file_name = d.command_tail;
        // load_source returns an error text or nothing. The line index is built from the loaded
        // text, so it comes after.
        ASSERT_FALSE(d.load_source().has_value());
        d.build_line_index();
    }

    fs::path dir;
};

using Lines = std::vector<std::pair<int, int>>;

// The letter a is no command, so it fills lines without stopping next_command.
std::string letters(int n) { return std::string(n, 'a'); }

TEST_F(SourceTest, WorkedExamples) {
    // Positions count from 1 in the text as loaded, with its forced breaks and the closing blank.
    // length includes that blank, each pair in lines is a start and a length without the line
    // break, and inserted_lf lists the forced breaks.
    struct Case {
        const char* name;
        std::string file;
        int length;
        Lines lines;
        std::vector<int> inserted_lf;
    };
    // In 70 letters the last one brings the count to 70, so an LF goes in before it at position
    // 70; the letter lands on 71 and the blank on 72. The letter after a forced break is not
    // counted, so later lines hold 70 letters where the first holds 69: with 140 letters the
    // second break falls at 141.
    const Case cases[] = {
        {"empty", "", 1, {{1, 1}}, {}},
        {"3 letters", letters(3), 4, {{1, 4}}, {}},
        {"69 letters", letters(69), 70, {{1, 70}}, {}},
        {"70 letters", letters(70), 72, {{1, 69}, {71, 2}}, {70}},
        {"139 letters", letters(139), 141, {{1, 69}, {71, 71}}, {70}},
        {"140 letters", letters(140), 143, {{1, 69}, {71, 70}, {142, 2}}, {70, 141}},
        {"209 letters", letters(209), 212, {{1, 69}, {71, 70}, {142, 71}}, {70, 141}},
        {"69 letters, CR, LF", letters(69) + "\r\n", 72, {{1, 69}, {72, 1}}, {}},
        {"70 letters, CR, LF", letters(70) + "\r\n", 74, {{1, 69}, {71, 1}, {74, 1}}, {70}},
        {"CR, LF, +", "\r\n+", 4, {{1, 0}, {3, 2}}, {}},
        {"+ CR LF CR LF LF - CR LF", "+\r\n\r\n\n-\r\n", 10, {{1, 1}, {7, 1}, {10, 1}}, {}},
        {"+ + LF CR - -", "++\n\r--", 7, {{1, 2}, {5, 3}}, {}},
        {"LF alone", "+\n-", 4, {{1, 1}, {3, 2}}, {}},
        {"CR alone", "+\r-", 4, {{1, 1}, {3, 2}}, {}},
        {"LF CR", "+\n\r-", 5, {{1, 1}, {4, 2}}, {}},
        {"a tab counts as one column", "\t" + letters(69), 72, {{1, 69}, {71, 2}}, {70}},
        {"a CR restarts the count", letters(60) + "\r" + letters(60), 122, {{1, 60}, {62, 61}}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Console c;
        Debugger d(c);
        load(d, tc.file);
        ASSERT_EQ(d.text_length(), tc.length);
        EXPECT_EQ(d.source_text.back(), ' ');
        // An assertion and not an expectation, because the loop below indexes tc.lines by line
        // number. last_line is the number of the last line counted from 0, hence the + 1.
        ASSERT_EQ(d.last_line + 1, static_cast<int>(tc.lines.size()));
        for (int l = 0; l <= d.last_line; ++l) {
            EXPECT_EQ(d.line_start[l], tc.lines[l].first) << "line " << l;
            EXPECT_EQ(d.line_length[l], tc.lines[l].second) << "line " << l;
        }
        for (int pos : tc.inserted_lf) EXPECT_EQ(d.char_at(pos), '\n') << "position " << pos;
        // The file's own bytes are all there, in order.
        std::string without;
        // Stops before the closing blank, which is not part of the file, and skips the positions
        // of the forced breaks.
        for (int p = 1; p < d.text_length(); ++p)
            if (std::find(tc.inserted_lf.begin(), tc.inserted_lf.end(), p) == tc.inserted_lf.end())
                without += static_cast<char>(d.char_at(p));
        EXPECT_EQ(without, tc.file);
    }
}

// The forced breaks and the line index, found a stretch between line breaks at a time, are
// those of the rules taken a byte at a time: on texts of long and short lines, CR, LF and both.
TEST_F(SourceTest, ForcedBreaksAndLinesAreThoseOfTheRulesByteByByte) {
    std::uint32_t seed = 99;
    // A small generator with a fixed seed, so the rounds are the same each time. The unsigned
    // arithmetic wraps as intended, and the shift keeps the upper 16 bits, as the lowest ones
    // repeat after short periods.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 300; ++round) {
        std::string file;
        const std::uint32_t lines = next() % 12;
        for (std::uint32_t l = 0; l < lines; ++l) {
            const std::uint32_t kind = next() % 4;
            // One kind in four may run to 299 characters and so need several forced breaks; the
            // others stay below 80, around the limit of one line.
            file += std::string(kind == 0 ? next() % 300 : next() % 80, "+a["[next() % 3]);
            // One or two of the same character. A CR next to an LF comes about when the following
            // line is empty and ends in the other one.
            file += std::string(1 + next() % 2, "\n\r"[next() % 2]);
        }
        // The rules: a break before each byte that brings the count to 70; a line ends at a
        // line break, and the next begins after the breaks that follow.
        std::string expect_text;
        // The count is set back before it is compared, so a CR or LF as the 70th byte forces no
        // break. After a forced break it is 0 although the byte itself follows, which gives later
        // lines their extra column.
        int column = 0;
        for (char c : file) {
            ++column;
            if (c == '\n' || c == '\r') column = 0;
            if (column == max_line_length) {
                expect_text += '\n';
                column = 0;
            }
            expect_text += c;
        }
        expect_text += ' ';
        // There is a first line even in an empty text. A length starts as 0 and is filled in once
        // the line's end is found.
        std::vector<std::int32_t> starts{1};
        std::vector<std::int32_t> lengths{0};
        const auto length = static_cast<std::int32_t>(expect_text.size());
        auto is_break = [&](std::int32_t p) {
            return expect_text[p - 1] == '\n' || expect_text[p - 1] == '\r';
        };
        // A text that begins with line breaks gets a first line of length 0, as the first scan
        // stops at once. The closing blank is no line break, so the loop ends only after a last
        // line that holds at least that blank.
        for (std::int32_t p = 1;;) {
            const std::int32_t start = p;
            while (p <= length && !is_break(p)) ++p;
            lengths.back() = p - start;
            while (p <= length && is_break(p)) ++p;
            if (p > length) break;
            starts.push_back(p);
            lengths.push_back(0);
        }
        SCOPED_TRACE(file);
        Console c;
        Debugger d(c);
        d.load_text(file);
        d.build_line_index();
        EXPECT_EQ(d.source_text, expect_text);
        // Whole vectors are compared, so the index may hold no spare entries beyond the last line.
        EXPECT_EQ(d.line_start, starts);
        EXPECT_EQ(d.line_length, lengths);
        EXPECT_EQ(d.last_line + 1, static_cast<int>(starts.size()));
    }
}

TEST_F(SourceTest, NextCommandAndFindCurLine) {
    struct Case {
        const char* name;
        std::string file;
        // The position the search starts from. The expected line counts from 0, the expected
        // column and position from 1.
        int from;
        int code_pos, cur_line, cur_col;
    };
    const Case cases[] = {
        {"CR LF +: the + on line 1", "\r\n+", 1, 3, 1, 1},
        {"3 letters: the closing blank", letters(3), 1, 4, 0, 4},
        {"empty file: the closing blank", "", 1, 1, 0, 1},
        {"@ is a command and does not move", "ab@c", 3, 3, 0, 3},
        {"a command under code_pos does not move", "+-", 2, 2, 0, 2},
        {"past the last command of a file ending in CR LF", "+\r\n", 2, 4, 1, 1},
        {"140 letters then +: position 143, line 2, column 2", letters(140) + "+", 1, 143, 2, 2},
        {"all nine commands count", "xx]", 1, 3, 0, 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Console c;
        Debugger d(c);
        load(d, tc.file);
        d.code_pos = tc.from;
        // The order matters: next_command moves code_pos on to the first command at or after it,
        // or to the closing blank if there is none, and find_cur_line then works out line and
        // column from code_pos.
        d.next_command();
        d.find_cur_line();
        EXPECT_EQ(d.code_pos, tc.code_pos);
        EXPECT_EQ(d.cur_line, tc.cur_line);
        EXPECT_EQ(d.cur_col, tc.cur_col);
    }
}

TEST_F(SourceTest, FindCurLineAgreesWithALinearScanOnEveryPosition) {
    Console c;
    Debugger d(c);
    std::string file = "\r\n";
    // Line lengths run from 0 to 149, so many lines also get forced breaks, and each third one
    // ends in three line-break characters, which count as one line end.
    for (int i = 0; i < 300; ++i) file += letters(i % 150) + (i % 3 ? "\n" : "\r\n\r");
    load(d, file);
    for (int pos = 1; pos <= d.text_length(); ++pos) {
        int line = 0;
        while (line < d.last_line && d.line_start[line + 1] <= pos) ++line;
        d.code_pos = pos;
        d.find_cur_line();
        ASSERT_EQ(d.cur_line, line) << "position " << pos;
        ASSERT_EQ(d.cur_col, pos - d.line_start[line] + 1);
    }
}

TEST_F(SourceTest, TextsBeyond1001LinesAnd32767CharactersAreHeld) {
    Console c;
    Debugger d(c);
    std::string file;
    for (int i = 0; i < 5000; ++i) file += "+>" + letters(20) + "\n";
    load(d, file);
    EXPECT_EQ(d.last_line, 5000) << "5000 lines and the closing blank on a line of its own";
    EXPECT_EQ(d.text_length(), 5000 * 23 + 1);
    EXPECT_EQ(d.line_start[4999], 4999 * 23 + 1);
    d.code_pos = 4999 * 23 + 2;
    d.next_command();
    d.find_cur_line();
    EXPECT_EQ(d.cur_line, 4999);
    EXPECT_EQ(d.cur_col, 2);
}

TEST_F(SourceTest, MissingFileIsCreatedEmptyAndExistingOneIsNeverChanged) {
    Console c;
    Debugger d(c);
    fs::path missing = dir / "new.b";
    d.command_tail = missing.string();
    d.file_name = d.command_tail;
    ASSERT_FALSE(d.load_source().has_value());
    EXPECT_TRUE(fs::exists(missing));
    EXPECT_EQ(fs::file_size(missing), 0u);
    // An empty file still gives the closing blank, so the text is never without a character.
    EXPECT_EQ(d.source_text, " ");

    fs::path kept = dir / "kept.b";
    std::ofstream(kept, std::ios::binary) << "+++";
    fs::permissions(kept, fs::perms::owner_read);
    d.command_tail = kept.string();
    // Lives to the end of the test, so both the trial open and the loader run without root's
    // override.
    const WithoutFileOverride as_a_plain_user;
    // Tries first whether the file really refuses writing, and closes the descriptor before the
    // assertion can leave the test.
    const int writable = ::open(kept.c_str(), O_RDWR);
    if (writable >= 0) ::close(writable);
    ASSERT_LT(writable, 0) << "the file could be opened for writing, so the fallback would go untested";
    ASSERT_FALSE(d.load_source().has_value()) << "a read-only file is opened for reading";
    EXPECT_EQ(d.source_text, "+++ ");
    EXPECT_EQ(fs::file_size(kept), 3u);
}

TEST_F(SourceTest, UnopenableNamesReportTheSystemsReason) {
    Console c;
    Debugger d(c);
    // The directory nodir does not exist, so the file can be neither opened nor created.
    d.command_tail = (dir / "nodir" / "x.bf").string();
    d.file_name = d.command_tail;
    auto error = d.load_source();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Error: cannot open " + d.command_tail + ": No such file or directory");

    fs::create_directories(dir / "adir.bf");
    d.command_tail = (dir / "adir.bf").string();
    error = d.load_source();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Error: cannot open " + d.command_tail + ": Is a directory");
}

// A file whose read fails after it opened is not loaded as the part read before: the
// loopback device's speed is such a file on Linux (its read fails with EINVAL).
TEST_F(SourceTest, AReadErrorIsReportedAndNothingLoaded) {
    const char* failing = "/sys/class/net/lo/speed";
    char byte;
    const int fd = ::open(failing, O_RDONLY);
    // The failure is tried out first, as it depends on the system; where the read succeeds, the
    // test is skipped.
    const bool fails = fd >= 0 && ::read(fd, &byte, 1) < 0;
    if (fd >= 0) ::close(fd);
    if (!fails) GTEST_SKIP() << failing << " reads without an error on this system";
    Console c;
    Debugger d(c);
    // The loader is given a link inside the test's own directory, and the message must name that
    // link, not the file it leads to.
    fs::create_symlink(failing, dir / "speed.bf");
    d.command_tail = (dir / "speed.bf").string();
    d.file_name = d.command_tail;
    const auto error = d.load_source();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Error: cannot read " + d.command_tail + ": Invalid argument");
}

TEST_F(SourceTest, UpperCasedNameFindsTheFileIgnoringCase) {
    Console c;
    Debugger d(c);
    std::ofstream(dir / "Mixed.Bf", std::ios::binary) << "+";
    // The name as typed does not exist; its directory holds one that matches ignoring case.
    d.command_tail = (dir / "mixed").string();
    d.file_name = (dir / "MIXED.BF").string();
    ASSERT_FALSE(d.load_source().has_value());
    EXPECT_EQ(d.source_text, "+ ");
    // A missing name is otherwise created as an empty file, so this checks that the match was
    // looked for before anything was created.
    EXPECT_FALSE(fs::exists(dir / "mixed.bf"));
}

TEST_F(SourceTest, OfSeveralNamesThatMatchIgnoringCaseTheFirstInByteOrderIsTaken) {
    // Created in an order unlike byte order; the directory may list them in any order.
    const char* names[] = {"mixed.BF", "Mixed.bf", "mIXED.bf", "MIXED.Bf", "MiXeD.bF", "MIXED.BF"};
    // Each file holds its own name, so the loaded text tells which was taken. Capitals come before
    // small letters in byte order, which puts MIXED.BF ahead of MIXED.Bf.
    for (const char* name : names) std::ofstream(dir / name, std::ios::binary) << name;
    Console c;
    Debugger d(c);
    d.command_tail = (dir / "mixed").string();
    d.file_name = (dir / "MIXED.BF").string();
    // The name as typed, mixed.bf, is not among them.
    ASSERT_FALSE(d.load_source().has_value());
    EXPECT_EQ(d.source_text, "MIXED.BF ");
}

}  // namespace
}  // namespace queltrix
