// The three things drawn on the screen, compared cell by cell and colour by colour: the code
// view, the status bar with the help line, and the memory view.
#include <string>

#include <gtest/gtest.h>

#include "scripted_backend.h"

namespace queltrix {
namespace {

using testing::load_program;
using testing::row_text;

// A program of n display lines, each holding one + after k letters (k = line number mod 60).
std::string lines_program(int n) {
    std::string text;
    // Lines of at most 59 letters and a + stay short enough not to be broken in pieces, so each
    // line of the text is one display line.
    for (int i = 0; i < n; ++i) text += std::string(i % 60, 'x') + "+\n";
    // The last newline is dropped, as it would open one more display line and last_line would be n
    // instead of n - 1.
    return text.substr(0, text.size() - 1);
}

// The console is declared before the debugger because the debugger is built on a reference to it.
// The debugger page is made both active and visible before a test draws.
struct Fixture {
    Console console;
    Debugger d{console};
    Fixture() { console.select_pages(debugger_page, debugger_page); }
    const Page& page() const { return console.page(debugger_page); }
};

// The window has 23 rows and keeps view_line on row 12 where it can. Its first line is view_line -
// 11, held between 0 and last_line - 22. With last_line 29, view_line 17 gives 6 and row 12, while
// view_line 29 would give 18, is held at 7 and lands on row 23.
TEST(CodeView, WindowTable) {
    struct Case {
        int last_line, view_line, first, last, view_row;
    };
    const Case cases[] = {{29, 0, 0, 22, 1},   {29, 11, 0, 22, 12}, {29, 12, 1, 23, 12},
                          {29, 17, 6, 28, 12}, {29, 18, 7, 29, 12}, {29, 29, 7, 29, 23},
                          {10, 7, 0, 10, 8},   {22, 22, 0, 22, 23}, {22, 0, 0, 22, 1},
                          // 13 to 22 lines: the window starts at line 0 however far down it looks.
                          {12, 12, 0, 12, 13}, {15, 14, 0, 15, 15}, {21, 20, 0, 21, 21}};
    for (const auto& tc : cases) {
        SCOPED_TRACE("last_line " + std::to_string(tc.last_line) + ", view_line " +
                     std::to_string(tc.view_line));
        Fixture f;
        load_program(f.d, lines_program(tc.last_line + 1));
        ASSERT_EQ(f.d.last_line, tc.last_line);
        f.d.code_pos = 1;
        f.d.find_cur_line();
        f.d.view_line = tc.view_line;
        f.d.draw_code_view();
        EXPECT_EQ(f.d.window_first, tc.first);
        EXPECT_EQ(f.d.window_last, tc.last);
        EXPECT_EQ(f.d.view_row, tc.view_row);
        EXPECT_EQ(f.page().row, tc.view_row);
        EXPECT_EQ(f.page().col, 1);
        // Line L is on row 1 + L - window_first.
        EXPECT_EQ(row_text(f.page(), 1, 1, 1 + tc.first % 60), std::string(tc.first % 60, 'x') + "+");
    }
}

// Checks a whole highlighted row: 15 on 4 at the current column, 7 on blue in the other columns up
// to 80, also beyond the text. length counts the closing blank where the row has one. The text
// itself is not compared, so callers check it with row_text.
void expect_highlight(const Page& p, int row, int col, int length) {
    for (int c = 1; c <= 80; ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        const Cell& cell = p.at(row, c);
        if (c == col) {
            EXPECT_EQ(cell.fg, 15);
            EXPECT_EQ(cell.bg, 4);
        } else {
            EXPECT_EQ(cell.fg, 7);
            EXPECT_EQ(cell.bg, 1);
        }
        if (c > length) {
            EXPECT_EQ(cell.ch, ' ');
        }
    }
}

TEST(CodeView, ThirtyLinesWithUpFiveTimes) {
    Fixture f;
    std::string text;
    for (int i = 0; i < 30; ++i) text += (i == 14 ? std::string("abcd+efg") : "line" + std::to_string(i)) + "\n";
    text.pop_back();
    load_program(f.d, text);
    ASSERT_EQ(f.d.last_line, 29);
    // The position is the start of the line, but the current column becomes 5, since the letters
    // abcd are passed over to reach the +.
    f.d.code_pos = f.d.line_start[14];
    f.d.refresh();
    EXPECT_EQ(f.d.cur_col, 5);
    EXPECT_EQ(f.d.window_first, 3);
    EXPECT_EQ(f.d.window_last, 25);
    EXPECT_EQ(f.d.cur_row, 12);
    EXPECT_EQ(f.d.view_row, 12);
    EXPECT_EQ(row_text(f.page(), 12, 1, 8), "abcd+efg");
    expect_highlight(f.page(), 12, 5, 8);
    EXPECT_EQ(row_text(f.page(), 1, 1, 6), "line3 ");
    EXPECT_EQ(f.page().at(1, 1).bg, 0);

    // The keys are queued before key_loop is entered, because it takes them from the script while
    // it runs.
    testing::ScriptedBackend script(f.console);
    for (int i = 0; i < 5; ++i) script.key(testing::up);
    f.d.key_loop();
    EXPECT_EQ(f.d.view_line, 9);
    EXPECT_EQ(f.d.window_first, 0);
    EXPECT_EQ(f.d.window_last, 22);
    EXPECT_EQ(f.d.cur_row, 15);
    expect_highlight(f.page(), 15, 5, 8);
    EXPECT_EQ(f.page().row, 10);
    EXPECT_EQ(row_text(f.page(), 1, 1, 6), "line0 ");
    // The highlight line's blue ends with it: every other row was redrawn on black.
    for (int r = 1; r <= 23; ++r) {
        if (r == 15) continue;
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(f.page().at(r, c).bg, 0) << r << "," << c;
    }
}

TEST(CodeView, CurrentLineScrolledOutOfTheWindow) {
    Fixture f;
    load_program(f.d, lines_program(40));
    f.d.code_pos = 1;
    f.d.find_cur_line();
    f.d.view_line = 30;
    f.d.draw_code_view();
    EXPECT_EQ(f.d.cur_row, 0);
    EXPECT_EQ(f.d.window_first, 17);
    for (int r = 1; r <= 23; ++r)
        for (int c = 1; c <= 80; ++c) ASSERT_EQ(f.page().at(r, c).bg, 0) << r << "," << c;
    EXPECT_EQ(f.page().row, 14);
    // The status bar then leaves the cursor where the view put it.
    f.d.draw_status_bar();
    EXPECT_EQ(f.page().row, 14);
    EXPECT_EQ(f.page().col, 1);
}

// An empty text still has one display line, made of the closing blank alone, so the highlight has
// a cell to stand on at row 1, column 1.
TEST(CodeView, EmptyProgramAndShortPrograms) {
    Fixture f;
    f.console.select_pages(debugger_page);
    f.console.clear_screen();
    load_program(f.d, "");
    f.d.refresh();
    expect_highlight(f.page(), 1, 1, 1);
    for (int r = 2; r <= 23; ++r) EXPECT_EQ(row_text(f.page(), r), std::string(80, ' '));
    EXPECT_EQ(f.page().at(2, 1).bg, 0);
    // Drawing must put the colours back to 7 on 0, or later text would come out in those of the
    // highlight.
    EXPECT_EQ(f.console.fg(), 7);
    EXPECT_EQ(f.console.bg(), 0);
}

TEST(CodeView, ClosingBlankOnItsOwnLineAndLineZeroEmpty) {
    Fixture f;
    load_program(f.d, "\r\n+\r\n");
    f.d.code_pos = 4;  // past the +
    f.d.refresh();
    EXPECT_EQ(f.d.cur_line, 2);
    EXPECT_EQ(f.d.cur_col, 1);
    EXPECT_EQ(row_text(f.page(), 1), std::string(80, ' ')) << "the empty line 0";
    EXPECT_EQ(row_text(f.page(), 2, 1, 2), "+ ");
    expect_highlight(f.page(), 3, 1, 1);
}

// Eight control bytes come before the +, which must therefore be in column 9. The tab is one blank
// and not a jump to a tab stop, and byte 7 is drawn as a glyph without ringing the bell.
TEST(CodeView, ControlBytesTakeOneColumnEach) {
    Fixture f;
    load_program(f.d, "\t\a\x0b\x0c\x1c\x1d\x1e\x1f+x");
    f.d.refresh();
    EXPECT_EQ(f.d.cur_col, 9);
    EXPECT_EQ(row_text(f.page(), 1, 1, 11), " \u2022\u2642\u2640\u221f\u2194\u25b2\u25bc+x ");
    expect_highlight(f.page(), 1, 9, 11);
    EXPECT_EQ(f.console.bells(), 0u);
}

TEST(CodeView, LongestLinesFillTheirRowExactly) {
    Fixture f;
    load_program(f.d, std::string(138, 'x') + "+");  // pieces of 69 and 71 with the closing blank
    f.d.code_pos = 1;
    // The closing blank is counted in the last piece: 69 letters, the + in column 70 and the blank
    // in column 71.
    f.d.refresh();
    EXPECT_EQ(f.d.cur_line, 1);
    EXPECT_EQ(f.d.cur_col, 70);
    EXPECT_EQ(row_text(f.page(), 1), std::string(69, 'x') + std::string(11, ' '));
    EXPECT_EQ(row_text(f.page(), 2), std::string(69, 'x') + "+ " + std::string(9, ' '));
    expect_highlight(f.page(), 2, 70, 71);
    EXPECT_EQ(f.page().at(3, 1).ch, ' ');
}

// Row 24 as drawn, columns 2 to 80.
std::string bar(const Fixture& f) { return row_text(f.page(), 24, 2, 80); }

// Each cell value has three columns, padded with blanks on the right, so a value of three digits
// touches the next label, as in r1:200r2:0. The MP field has five: a two-character name, two
// blanks and the letter 'a' + mp up to 16, such as f for 5, and from 17 on the plain number.
TEST(StatusBar, WorkedExamples) {
    Fixture f;
    load_program(f.d, "+");
    f.d.refresh();
    EXPECT_EQ(bar(f), "─[   ]─[g: 0  ip:0  t0:0  t1:0  t2:0  r1:0  r2:0  r3:0  r4:0  im:0  MP:g_  a]──");
    for (int c = 2; c <= 80; ++c) {
        EXPECT_EQ(f.page().at(24, c).fg, 8) << c;
        EXPECT_EQ(f.page().at(24, c).bg, 3) << c;
    }
    EXPECT_EQ(row_text(f.page(), 25),
              " Esc=Exit  F2=Reset  F3=Memory  F4=Output  F5=Step  Alt-F5=Loop pass  Sh-F5=Run ");
    // Both colours are compared as one number, 14 * 8 + 3 = 115.
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(f.page().at(25, c).fg * 8 + f.page().at(25, c).bg, 14 * 8 + 3);
    EXPECT_EQ(f.page().row, 1);
    EXPECT_EQ(f.page().col, 1);
    EXPECT_EQ(f.console.fg(), 7);
    EXPECT_EQ(f.console.bg(), 0);

    f.d.status_text = "end";
    f.d.memory[0] = 72;
    f.d.memory[1] = 1;
    f.d.memory[5] = 200;
    f.d.memory[9] = 17;
    f.d.mp = 5;
    f.d.draw_status_bar();
    EXPECT_EQ(bar(f), "─[end]─[g: 72 ip:1  t0:0  t1:0  t2:0  r1:200r2:0  r3:0  r4:0  im:17 MP:r1  f]──");
    for (int c = 4; c <= 6; ++c) {
        EXPECT_EQ(f.page().at(24, c).fg, 15);
        EXPECT_EQ(f.page().at(24, c).bg, 4);
        EXPECT_TRUE(f.page().at(24, c).blink);
    }

    f.d.status_text = "err";
    // 255 and 29999 are the widest values, filling their three and five columns with no blank
    // left.
    for (int i = 0; i <= 9; ++i) f.d.memory[i] = 255;
    f.d.mp = 29999;
    f.d.draw_status_bar();
    EXPECT_EQ(bar(f), "─[err]─[g: 255ip:255t0:255t1:255t2:255r1:255r2:255r3:255r4:255im:255MP:29999]──");

    // Values that shrink leave nothing behind.
    f.d.status_text.clear();
    for (int i = 0; i <= 9; ++i) f.d.memory[i] = 0;
    f.d.mp = 16;
    f.d.draw_status_bar();
    EXPECT_EQ(bar(f), "─[   ]─[g: 0  ip:0  t0:0  t1:0  t2:0  r1:0  r2:0  r3:0  r4:0  im:0  MP:_a  q]──");
    EXPECT_EQ(f.page().at(24, 4).bg, 3) << "empty status blanks are not red";
    f.d.mp = 17;
    f.d.draw_status_bar();
    EXPECT_EQ(row_text(f.page(), 24, 70, 80), "MP:17   ]──");
}

// The bar starts in column 2. Column 1 of row 24 is given a letter and a background of its own
// first, so that a redraw reaching it would show in either.
TEST(StatusBar, NeverWritesTheInputEchoCell) {
    Fixture f;
    load_program(f.d, "+");
    f.console.locate(24, 1);
    f.console.set_color(7, 5);
    f.console.write_text("K");
    f.console.set_color(7, 0);
    f.d.refresh();
    EXPECT_EQ(f.page().at(24, 1).ch, 'K');
    EXPECT_EQ(f.page().at(24, 1).bg, 5);
}

// The memory view's dump, entered from the debugger page.
struct MemoryFixture : Fixture {
    // The script is a member of the derived fixture, so the console it attaches to is already
    // built and outlives it.
    testing::ScriptedBackend script{console};
};

// A row holds the address in columns 1 to 5, the hex bytes from column 7 at three columns each,
// and the glyphs from column 56. Cell 0 is thus marked in columns 7 to 9 and in 56. Row 24 starts
// at 23 * 16 = 368.
TEST(MemoryView, HiExample) {
    MemoryFixture f;
    const std::uint8_t hi[] = {72, 105, 33, 10, 126};
    for (int i = 0; i < 5; ++i) f.d.memory[16 + i] = hi[i];
    f.d.mp = 0;
    // The checks run in a script step while memory_view is open. This flag makes the test fail if
    // that step is never reached.
    bool checked = false;
    f.script.then([&] {
        const Page& p = f.console.page(memory_page);
        EXPECT_EQ(f.console.visible_page(), memory_page);
        EXPECT_EQ(row_text(p, 1, 1, 71),
                  "0    │00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 │................");
        EXPECT_EQ(row_text(p, 2, 1, 71),
                  "16   │48 69 21 0A 7E 00 00 00 00 00 00 00 00 00 00 00 │Hi!.~...........");
        EXPECT_EQ(row_text(p, 3, 1, 71),
                  "32   │00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 │................");
        EXPECT_EQ(row_text(p, 24, 1, 5), "368  ");
        for (int c = 1; c <= 80; ++c) {
            bool marked = (c >= 7 && c <= 9) || c == 56;
            EXPECT_EQ(p.at(1, c).bg, marked ? 1 : 0) << c;
            EXPECT_EQ(p.at(2, c).bg, 0) << c;
        }
        EXPECT_EQ(row_text(p, 25), " F3=Code" + std::string(72, ' '));
        EXPECT_EQ(p.at(25, 1).fg, 14);
        EXPECT_EQ(p.at(25, 80).bg, 3);
        EXPECT_EQ(p.row, 1);
        EXPECT_EQ(p.col, 1);
        checked = true;
    });
    f.script.key(testing::esc);
    f.d.memory_view();
    EXPECT_TRUE(checked);
    EXPECT_EQ(f.console.active_page(), debugger_page);
    EXPECT_EQ(f.console.visible_page(), debugger_page);
}

// The row of mp starts at 29984 and is placed on row 12, so the view starts at 29984 - 11 * 16 =
// 29808. Memory ends with that row, and the rows below keep their bars but have no address or
// bytes. Byte 15 of a row is in columns 52 to 54 and 71.
TEST(MemoryView, TopOfMemory) {
    MemoryFixture f;
    f.d.mp = 29999;
    f.d.memory[29999] = 200;
    f.script.then([&] {
        const Page& p = f.console.page(memory_page);
        EXPECT_EQ(f.d.mem_top, 29808);
        EXPECT_EQ(row_text(p, 12, 1, 71),
                  "29984│00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C8 │...............╚");
        for (int c = 52; c <= 54; ++c) EXPECT_EQ(p.at(12, c).bg, 1);
        EXPECT_EQ(p.at(12, 71).bg, 1);
        EXPECT_EQ(p.at(12, 51).bg, 0);
        for (int r = 13; r <= 24; ++r)
            EXPECT_EQ(row_text(p, r, 1, 80), "     │" + std::string(48, ' ') + "│" + std::string(25, ' '));
    });
    f.script.key(testing::f3);
    f.d.memory_view();
    EXPECT_TRUE(f.script.finished());
}

// The view opens at mp / 16 * 16 - 176, but not below 0; 1000 gives 992 - 176 = 816. A page is 24
// * 16 = 384 cells. PgDn stops at 29616, where row 24 shows the last memory row, and even goes
// back there from 29808. Down may go two rows further, to 29648.
TEST(MemoryView, ScrollingKeys) {
    struct Case {
        const char* name;
        int mp;
        std::vector<std::string> keys;
        int mem_top;
    };
    using namespace testing;
    const Case cases[] = {
        {"mp 175 shows from 0", 175, {}, 0},
        {"mp 176 is the first cell of row 12", 176, {}, 0},
        {"mp 192 shows from 16", 192, {}, 16},
        {"Up at 0 does nothing", 0, {up}, 0},
        {"Up moves a row", 192, {up}, 0},
        {"PgUp below 384 goes to 0", 192, {pgup}, 0},
        {"PgUp at 0 stays", 0, {pgup}, 0},
        {"PgUp moves a page", 1000, {pgup}, 1000 / 16 * 16 - 176 - 384},
        {"Down moves a row", 0, {down}, 16},
        {"Down from 29632 goes to 29648", 29999, {pgdn, down, down}, 29648},
        {"Down at 29648 does nothing", 29999, {pgdn, down, down, down}, 29648},
        {"PgDn at 29232 goes to 29616", 29232 + 176, {pgdn}, 29616},
        {"PgDn at 29248 sets 29616", 29248 + 176, {pgdn}, 29616},
        {"PgDn at 29808 sets 29616", 29999, {pgdn}, 29616},
        {"PgDn at 29616 stays", 29999, {pgdn, pgdn}, 29616},
        {"letters, Alt and Ctrl keys are ignored", 192, {"q", extended(16), "\x11", extended(59)}, 16},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryFixture f;
        f.d.mp = tc.mp;
        for (const auto& k : tc.keys) f.script.key(k);
        // No view starts at -1, so a script step that never ran fails the comparison.
        int seen = -1;
        // mem_top is read before Esc is taken, while the view is still open.
        f.script.then([&] { seen = f.d.mem_top; });
        f.script.key(esc);
        f.d.memory_view();
        EXPECT_EQ(seen, tc.mem_top);
        const std::string first = std::to_string(tc.mem_top);
        EXPECT_EQ(row_text(f.console.page(memory_page), 1, 1, static_cast<int>(first.size())), first);
    }
}

TEST(MemoryView, HighValuesAsGlyphsAndLeavingKeepsTheDebuggerPage) {
    MemoryFixture f;
    load_program(f.d, "+");
    f.d.refresh();
    // A copy and not a reference, since page() gives the live page and the comparison after
    // leaving needs the earlier state.
    const Page before = f.page();
    f.d.memory[1] = 179;
    f.d.memory[2] = 127;
    f.d.memory[3] = 31;
    f.d.memory[4] = 32;
    f.script.then([&] {
        EXPECT_EQ(row_text(f.console.page(memory_page), 1, 56, 61), ".│⌂. .") << "32 is a blank, 31 and 0 dots";
    });
    f.script.key(testing::esc);
    f.d.memory_view();
    EXPECT_TRUE(f.page().cells == before.cells);
    EXPECT_EQ(f.page().row, before.row);
    EXPECT_EQ(f.page().col, before.col);
}

}  // namespace
}  // namespace queltrix
