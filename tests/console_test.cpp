// The console's write rules, checked on the page model: deferred wrap, fit check, scrolling,
// row 25, control codes, per-page cursors, cursor_row and omitted arguments.
#include "screen/console.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/cp437.h"
#include "screen/page_text.h"

namespace queltrix {
namespace {

// Columns are 1-based, and the blanks at the end are trimmed, so a row never written and a row of
// written blanks both give the empty text. A cell holding code 0 is kept here, whereas page_text
// shows it as a blank and trims it at a row's end.
std::string row_text(const Page& p, int row) {
    std::string s;
    for (int c = 1; c <= screen_cols; ++c) s += static_cast<char>(p.at(row, c).ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A column runs from 1 to 81. Column 81 is the row-full state: the last cell is filled and the
// wrap waits for the next text, so the row itself has not moved yet.
struct CursorCase {
    const char* name;
    std::function<void(Console&)> act;
    int row, col;   // the active page's cursor afterwards
    int cursor_row; // what cursor_row() reports
};

// The cases pin both coordinates because a wrap made too early or made twice shows up in the
// cursor before it shows in the cells. Cases that do not call locate start from the home position
// of a new console, row 1, column 1.
TEST(Console, CursorAfterWrites) {
    // Exactly one row's width, so from column 1 it leaves the cursor at 81 without a line break.
    const std::string eighty(80, 'x');
    // The fit check compares the text's length with the room left in the row. From column 70, 11
    // characters end at 81 and stay, while 20 would end at 90, so they start on the next row and
    // end in column 21. From column 1 there is no break first: 100 characters put 80 on row 1 and
    // 20 on row 2. Control codes count too: "ab" and two bells from column 78 are four bytes for
    // three cells, so the text moves to row 4 and ends in column 3.
    const CursorCase cases[] = {
        {"80 characters from column 1: row-full on the same row",
         [&](Console& c) { c.write_text(eighty); }, 1, 81, 2},
        {"then write_line of the empty text: one row down, not two",
         [&](Console& c) { c.write_text(eighty); c.write_line(""); }, 2, 1, 2},
        {"80 characters then the byte 10: fit check and code 10 both break",
         [&](Console& c) { c.write_text(eighty); c.write_text("\n"); }, 3, 1, 3},
        {"20 characters from column 70 start on the next row",
         [&](Console& c) { c.locate(5, 70); c.write_text(std::string(20, 'y')); }, 6, 21, 6},
        {"11 characters from column 70 still fit",
         [&](Console& c) { c.locate(5, 70); c.write_text(std::string(11, 'y')); }, 5, 81, 6},
        {"100 characters from column 1 fill the row and wrap",
         [&](Console& c) { c.write_text(std::string(100, 'y')); }, 2, 21, 2},
        {"row-full: any text that is not empty starts on the next row",
         [&](Console& c) { c.write_text(eighty); c.write_text("z"); }, 2, 2, 2},
        {"row-full: the empty text does nothing",
         [&](Console& c) { c.write_text(eighty); c.write_text(""); }, 1, 81, 2},
        {"row-full on row 12: cursor_row is 13",
         [&](Console& c) { c.locate(12, 1); c.write_text(eighty); }, 12, 81, 13},
        {"row-full on row 24: cursor_row is 24",
         [&](Console& c) { c.locate(24, 1); c.write_text(eighty); }, 24, 81, 24},
        {"row-full on row 25: cursor_row is 24",
         [&](Console& c) { c.locate(25, 1); c.write_text(eighty); }, 25, 81, 24},
        {"tab from column 1 ends in column 9",
         [&](Console& c) { c.write_text("\t"); }, 1, 9, 1},
        {"tab from column 73 ends row-full",
         [&](Console& c) { c.locate(1, 73); c.write_text("\t"); }, 1, 81, 2},
        {"tab from column 80 writes one blank",
         [&](Console& c) { c.locate(1, 80); c.write_text("\t"); }, 1, 81, 2},
        {"tab in the row-full state wraps first",
         [&](Console& c) { c.write_text(eighty); c.write_text("\t"); }, 2, 9, 2},
        {"tab from column 9 goes to 17", [&](Console& c) { c.locate(1, 9); c.write_text("\t"); },
         1, 17, 1},
        {"code 11 homes the cursor", [&](Console& c) { c.locate(7, 7); c.write_text("\x0b"); }, 1,
         1, 1},
        {"code 12 clears and homes the cursor", [&](Console& c) { c.locate(7, 7); c.write_text("ab\x0c"); }, 1,
         1, 1},
        {"code 13 is a line break", [&](Console& c) { c.locate(3, 5); c.write_text("\r"); }, 4, 1,
         4},
        {"13 then 10 give two line breaks",
         [&](Console& c) { c.locate(3, 5); c.write_text("\r\n"); }, 5, 1, 5},
        {"code 28 moves right", [&](Console& c) { c.locate(3, 5); c.write_text("\x1c"); }, 3, 6, 3},
        {"code 28 from column 80 goes to the next row",
         [&](Console& c) { c.locate(3, 80); c.write_text("\x1c"); }, 4, 1, 4},
        {"code 28 on row 24 column 80 stays",
         [&](Console& c) { c.locate(24, 80); c.write_text("\x1c"); }, 24, 80, 24},
        {"code 28 on row 25 column 80 stays",
         [&](Console& c) { c.locate(25, 80); c.write_text("\x1c"); }, 25, 80, 25},
        {"code 29 moves left", [&](Console& c) { c.locate(3, 5); c.write_text("\x1d"); }, 3, 4, 3},
        {"code 29 from column 1 goes to column 80 above",
         [&](Console& c) { c.locate(3, 1); c.write_text("\x1d"); }, 2, 80, 2},
        {"code 29 on row 24 column 1 goes up",
         [&](Console& c) { c.locate(24, 1); c.write_text("\x1d"); }, 23, 80, 23},
        {"code 29 on row 1 column 1 stays",
         [&](Console& c) { c.locate(1, 1); c.write_text("\x1d"); }, 1, 1, 1},
        {"code 29 on row 25 column 1 stays",
         [&](Console& c) { c.locate(25, 1); c.write_text("\x1d"); }, 25, 1, 25},
        {"code 30 moves up", [&](Console& c) { c.locate(3, 5); c.write_text("\x1e"); }, 2, 5, 2},
        {"code 30 on row 1 stays", [&](Console& c) { c.locate(1, 5); c.write_text("\x1e"); }, 1, 5,
         1},
        {"code 30 on row 25 stays", [&](Console& c) { c.locate(25, 5); c.write_text("\x1e"); }, 25,
         5, 25},
        {"code 31 moves down", [&](Console& c) { c.locate(3, 5); c.write_text("\x1f"); }, 4, 5, 4},
        {"code 31 on row 24 stays", [&](Console& c) { c.locate(24, 5); c.write_text("\x1f"); }, 24,
         5, 24},
        {"code 31 on row 25 stays", [&](Console& c) { c.locate(25, 5); c.write_text("\x1f"); }, 25,
         5, 25},
        {"code 7 rings and does not move", [&](Console& c) { c.locate(3, 5); c.write_text("\a"); },
         3, 5, 3},
        {"code 0 takes a cell", [&](Console& c) { c.write_text(std::string(1, '\0')); }, 1, 2, 1},
        {"code 8 takes a cell", [&](Console& c) { c.locate(3, 5); c.write_text("\b"); }, 3, 6, 3},
        {"the fit check counts control codes",
         [&](Console& c) { c.locate(3, 78); c.write_text("ab\a\a"); }, 4, 3, 4},
        {"locate with the row alone keeps the column",
         [&](Console& c) { c.locate(3, 5); c.locate(9); }, 9, 5, 9},
        {"locate with the column alone keeps the row",
         [&](Console& c) { c.locate(3, 5); c.locate(std::nullopt, 40); }, 3, 40, 3},
        {"locate ends the row-full state",
         [&](Console& c) { c.write_text(eighty); c.locate(6); }, 6, 80, 6},
    };
    // A new console for each case keeps a row-full state or a moved cursor from leaking into the
    // next one, and the trace names the case that fails.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Console c;
        tc.act(c);
        EXPECT_EQ(c.page(0).row, tc.row);
        EXPECT_EQ(c.page(0).col, tc.col);
        // In the row-full state this is the row where the next text will land: 1 gives 2 and 12
        // gives 13. Row 24 gives 24, since the region scrolls, and row 25 also gives 24, since
        // text going on from there lands on row 24.
        EXPECT_EQ(c.cursor_row(), tc.cursor_row);
    }
}

// Codes 7 and 28 act without filling a cell, while 0, 8, 14 and 27 are stored as glyphs. The cells
// therefore show which bytes were consumed as commands.
TEST(Console, ControlCodesTakeNoCellAndOthersDo) {
    Console c;
    // "B" is a literal of its own because it is a hex digit and would otherwise be read as part of
    // the escape before it. The 0 is appended as a counted string, since a plain literal would end
    // there.
    c.write_text(std::string("A\a\x1c" "B") + std::string(1, '\0') + "\b\x0e\x1b");
    const Page& p = c.page(0);
    EXPECT_EQ(p.at(1, 1).ch, 'A');
    EXPECT_EQ(p.at(1, 2).ch, 32);  // skipped by code 28, never written
    EXPECT_EQ(p.at(1, 3).ch, 'B');
    EXPECT_EQ(p.at(1, 4).ch, 0);
    EXPECT_EQ(p.at(1, 5).ch, 8);
    EXPECT_EQ(p.at(1, 6).ch, 14);
    EXPECT_EQ(p.at(1, 7).ch, 27);
    EXPECT_EQ(c.bells(), 1u);
}

// The same codes that ring, tab, clear or move in write_text must each fill one cell here. Six
// bytes therefore leave the cursor in column 7 with no bell rung.
TEST(Console, WriteGlyphsPutsControlBytesAsCells) {
    Console c;
    c.write_glyphs("\t\a\x0b\x0c\x1c\x1f");
    for (int col = 1; col <= 6; ++col) EXPECT_EQ(c.page(0).at(1, col).ch, "\t\a\x0b\x0c\x1c\x1f"[col - 1]);
    EXPECT_EQ(c.page(0).col, 7);
    EXPECT_EQ(c.bells(), 0u);
}

// Every row gets its own text, so a row that moved wrongly, or failed to move, can be told by its
// number.
TEST(Console, LineBreakOnRow24ScrollsRowsOneTo24Only) {
    Console c;
    for (int r = 1; r <= 25; ++r) {
        c.locate(r, 1);
        c.write_text("row" + std::to_string(r));
    }
    // Set after the rows are filled, so background 5 on row 24 can come only from the scroll that
    // blanks the new row.
    c.set_color(7, 5);
    // A column other than 1 makes the final column check meaningful: the line break has to bring
    // the cursor back to the left edge.
    c.locate(24, 10);
    c.write_line("");
    const Page& p = c.page(0);
    EXPECT_EQ(row_text(p, 1), "row2");
    EXPECT_EQ(row_text(p, 23), "row24");
    EXPECT_EQ(row_text(p, 24), "");
    EXPECT_EQ(p.at(24, 1).bg, 5) << "the new row is blanked in the current colours";
    EXPECT_EQ(row_text(p, 25), "row25");
    EXPECT_EQ(p.row, 24);
    EXPECT_EQ(p.col, 1);
}

TEST(Console, Row25NeverScrollsUntilTextPassesColumn80) {
    Console c;
    c.locate(1, 1);
    c.write_text("top");
    c.locate(25, 1);
    // Filling row 25 to its last cell must not scroll anything yet, which the unmoved "top" on row
    // 1 proves. The wrap is deferred here as on the other rows.
    c.write_text(std::string(80, 'x'));
    EXPECT_EQ(row_text(c.page(0), 1), "top");
    EXPECT_EQ(c.page(0).col, 81);
    c.write_text("y");  // one more character: the scroll region scrolls and it lands on row 24
    const Page& p = c.page(0);
    EXPECT_EQ(row_text(p, 1), "");
    EXPECT_EQ(row_text(p, 24), "y");
    // Row 25 lies outside the scroll region, so its 80 characters stay although the text that
    // followed them went to row 24.
    EXPECT_EQ(row_text(p, 25), std::string(80, 'x'));
    EXPECT_EQ(p.row, 24);
    EXPECT_EQ(p.col, 2);
}

// An omitted argument keeps the colour set before. After 14 on 3, giving the background alone
// leaves 14 on 1, and giving the foreground alone then leaves 12 on 1.
TEST(Console, ColoursAndOmittedArguments) {
    Console c;
    c.set_color(14, 3);
    c.set_color(std::nullopt, 1);
    EXPECT_EQ(c.fg(), 14);
    EXPECT_EQ(c.bg(), 1);
    c.set_color(12);
    EXPECT_EQ(c.fg(), 12);
    EXPECT_EQ(c.bg(), 1);
    // Foregrounds from 16 up mean blinking: 31 is 16 + 15, so the cell stores colour 15 with blink
    // set.
    c.set_color(31, 4);
    c.write_text("B");
    const Cell& cell = c.page(0).at(1, 1);
    EXPECT_EQ(cell.fg, 15);
    EXPECT_EQ(cell.bg, 4);
    EXPECT_TRUE(cell.blink);
    // A foreground below 16 ends the blinking for text written from now on.
    c.set_color(7, 0);
    c.write_text("n");
    EXPECT_FALSE(c.page(0).at(1, 2).blink);
}

TEST(Console, PagesKeepTheirOwnCursorAndContents) {
    Console c;
    c.select_pages(0);
    EXPECT_EQ(c.active_page(), 0);
    EXPECT_EQ(c.visible_page(), 0);
    c.write_text(std::string(80, 'a'));  // page 0 row-full on row 1
    c.select_pages(1, 1);
    c.write_text("debugger");
    // The active page, which receives text, and the visible page are chosen separately, so a
    // program can write to page 2 while page 0 is shown.
    c.select_pages(2, 0);
    EXPECT_EQ(c.active_page(), 2);
    EXPECT_EQ(c.visible_page(), 0);
    c.select_pages(0, 0);
    c.write_text("b");
    EXPECT_EQ(c.page(0).at(2, 1).ch, 'b') << "page 0 resumes in its row-full state";
    EXPECT_EQ(c.page(1).at(1, 1).ch, 'd');
    EXPECT_EQ(c.page(1).col, 9);
    // The wrap pending on page 0 must not carry over to page 1, whose second row is still blank.
    EXPECT_EQ(c.page(1).at(2, 1).ch, 32);
}

TEST(Console, ClearScreenBlanksOnlyTheActivePage) {
    Console c;
    for (int n = 0; n < 3; ++n) {
        c.select_pages(n);
        c.write_text("page");
    }
    c.select_pages(2);
    // Far from home, so the checks on row and column below fail if clearing leaves the cursor
    // where it was.
    c.locate(25, 70);
    c.set_color(7, 3);
    c.clear_screen();
    const Page& p2 = c.page(2);
    // Clearing covers row 25 as well, unlike scrolling, which stops at row 24. The asserts inside
    // end the test at the first wrong cell instead of reporting up to 2000 of them.
    for (int r = 1; r <= 25; ++r)
        for (int col = 1; col <= 80; ++col) {
            ASSERT_EQ(p2.at(r, col).ch, 32);
            ASSERT_EQ(p2.at(r, col).bg, 3);
        }
    EXPECT_EQ(p2.row, 1);
    EXPECT_EQ(p2.col, 1);
    EXPECT_EQ(row_text(c.page(0), 1), "page");
    EXPECT_EQ(row_text(c.page(1), 1), "page");
    c.write_text("\f");  // code 12 does the same
    EXPECT_EQ(c.page(2).at(1, 1).ch, 32);
}

TEST(Console, CursorAppearance) {
    Console c;
    EXPECT_FALSE(c.cursor_visible());
    // The arguments are the visibility and the first and last line of the cursor's shape. The two
    // lines are reported back as given, here 0 and 31.
    c.set_cursor(1, 0, 31);
    EXPECT_TRUE(c.cursor_visible());
    EXPECT_EQ(c.cursor_first_line(), 0);
    EXPECT_EQ(c.cursor_last_line(), 31);
}

// The empty text is the answer for no key waiting, so a queued key has to hold at least one byte.
TEST(Console, PollKeyReturnsQueuedKeysOnceInOrder) {
    Console c;
    EXPECT_EQ(c.poll_key(), "");
    // This key is two bytes beginning with 0. The length is passed because a string built from the
    // literal alone would stop at the 0 and be empty, which means no key.
    c.push_key(std::string("\0\x3f", 2));
    c.push_key("\x1b");
    EXPECT_EQ(c.poll_key(), std::string("\0\x3f", 2));
    EXPECT_EQ(c.poll_key(), "\x1b");
    EXPECT_EQ(c.poll_key(), "");
}

// A backend that brings in nothing and keeps a time of its own, which a test moves on.
class ClockBackend : public ConsoleBackend {
public:
    // Registering itself makes this object's now() the time the console measures pauses by.
    explicit ClockBackend(Console& console) { console.set_backend(this); }
    void sync(Console&, int) override {}
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    // Time moves only through this call, so a test can stand one millisecond short of the pause
    // and then exactly on it without sleeping.
    void pass(std::chrono::milliseconds time) { m_now += time; }

private:
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
};

// A running program's looks for Ctrl-C. The keys before it are the program's input: while the
// program reads keys the Ctrl-C waits for them; once it has stopped (no key read since the last
// look, and none in this run or none for read_pause), a look stops it and drops the keys up to
// and including the Ctrl-C. Keys after it stay queued in order.
TEST(Console, CheckBreakWaitsForTheKeysTypedBeforeTheCtrlC) {
    // The last two are looks with the answer they must give: look_stops expects check_break to
    // report a break, look_goes_on expects it not to.
    enum class Act { read, pass_pause, pass_less, pass_1ms, look_stops, look_goes_on };
    struct Row {
        const char* what;
        std::vector<std::string> queued;
        // This many keys are polled before start_looks, and such reads must not make the program
        // count as reading.
        int read_before_the_run;
        std::vector<Act> acts;
        std::vector<std::string> left;
    };
    using enum Act;
    // In the case "a key read lately", the read takes "x" and the first look goes on because of
    // it. At read_pause less 1 ms the next look still goes on, and 1 ms later the pause is reached
    // exactly and the look stops, dropping "a" and the Ctrl-C and leaving "b". The case "however
    // long ago" shows that a read since the last look wins over elapsed time for one look.
    const Row rows[] = {
        {"no key read in the run", {"a", "\x03", "b"}, 0, {look_stops}, {"b"}},
        {"a Ctrl-C alone", {"\x03"}, 0, {look_stops}, {}},
        {"no Ctrl-C", {"a", "b"}, 0, {look_goes_on}, {"a", "b"}},
        {"keys read before the run count for nothing", {"k", "a", "\x03", "b"}, 1, {look_stops}, {"b"}},
        {"a key read since the last look", {"x", "a", "\x03", "b"}, 0, {read, look_goes_on},
         {"a", "\x03", "b"}},
        {"a key read since the last look, however long ago", {"x", "a", "\x03"}, 0,
         {read, pass_pause, look_goes_on, look_stops}, {}},
        {"a key read lately", {"x", "a", "\x03", "b"}, 0,
         {read, look_goes_on, pass_less, look_goes_on, pass_1ms, look_stops}, {"b"}},
        {"the Ctrl-C next, the program still reading", {"x", "\x03"}, 0,
         {read, look_goes_on, look_goes_on, pass_pause, look_stops}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Console c;
        ClockBackend clock(c);
        for (const std::string& key : r.queued) c.push_key(key);
        for (int i = 0; i < r.read_before_the_run; ++i) c.poll_key();
        // Has to come after the early polls: it marks where the run begins, and a read made after
        // it would hold the Ctrl-C back.
        c.start_looks();
        int n = 0;
        for (Act act : r.acts) {
            // The same act can occur several times in a case, so the step number tells which look
            // failed.
            SCOPED_TRACE("step " + std::to_string(++n));
            switch (act) {
            // An empty answer would mean the case queued too few keys and the program did not read
            // at all, so the case ends here.
            case read: ASSERT_NE(c.poll_key(), ""); break;
            case pass_pause: clock.pass(Console::read_pause); break;
            case pass_less: clock.pass(Console::read_pause - std::chrono::milliseconds(1)); break;
            case pass_1ms: clock.pass(std::chrono::milliseconds(1)); break;
            case look_stops: EXPECT_TRUE(c.check_break()); break;
            case look_goes_on: EXPECT_FALSE(c.check_break()); break;
            }
        }
        // What remains is compared in order, which shows both that the keys up to the Ctrl-C are
        // gone and that later ones were not touched.
        std::vector<std::string> left;
        while (c.queued_keys() > 0) left.push_back(c.poll_key());
        EXPECT_EQ(left, r.left);
    }
}

// With an ordinary key queued and no Ctrl-C, a look goes on until the console hangs up and stops
// from then on. The key stays in the queue, because this stop drops nothing.
TEST(Console, CheckBreakStopsOnceTheConsoleHasHungUp) {
    Console c;
    c.push_key("a");
    EXPECT_FALSE(c.check_break());
    c.hang_up();
    EXPECT_TRUE(c.check_break());
    EXPECT_EQ(c.queued_keys(), 1u);
}

TEST(PageText, RowsUpToTheCursorWithGlyphsAsUtf8) {
    Console c;
    c.write_line("VARNO");
    c.write_line("");
    // Code 1 and the codes above 126 come out as their pictures in UTF-8, the 0 comes out as a
    // blank, and the three blanks after the "x" are trimmed.
    c.write_text(std::string("\x01\xb3\xc4 \x7f") + std::string(1, '\0') + "x   ");
    EXPECT_EQ(page_text(c.page(0)), "VARNO\n\n\u263a\u2502\u2500 \u2302 x\n");
    c.write_line("");
    EXPECT_EQ(page_text(c.page(0)), "VARNO\n\n\u263a\u2502\u2500 \u2302 x\n")
        << "a cursor in column 1 ends the text at the row above it";
    // With nothing written and the cursor at home there is no row to save, so the text is empty
    // and not a lone line break.
    Console empty;
    EXPECT_EQ(page_text(empty.page(0)), "");
}

// A program may move the cursor above its last text before it ends: every row that holds text
// is kept, and blank rows the cursor went past still count.
TEST(PageText, KeepsEveryRowWithTextWhateverTheCursorRow) {
    // Two rules decide the last row saved: the lowest row with text and the cursor's row. "a",
    // "b", "c" and two moves up leave the cursor on row 1, yet three rows are saved. "a", three
    // line breaks and a blank put the cursor on row 4, so three empty lines follow the "a".
    const struct {
        const char* name;
        std::string written;
        std::string text;
    } cases[] = {
        {"cursor sent home by code 11", "VARNO\nInput file: A.BF\nhi\x0b", "VARNO\nInput file: A.BF\nhi\n"},
        {"cursor moved up by code 30", "a\nb\nc\x1e\x1e", "a\nb\nc\n"},
        {"cursor moved left onto the row above by code 29", "a\n\x1d", "a\n"},
        {"blank rows down to the cursor", "a\n\n\n ", "a\n\n\n\n"},
        {"code 12 leaves nothing", "abc\x0c", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        console.write_text(c.written);
        EXPECT_EQ(page_text(console.page(0)), c.text);
    }
    Console bottom;
    bottom.locate(25, 1);
    bottom.write_text("x\x0b");
    // The 24 blank rows above row 25 are kept as empty lines, so the "x" stays on its own row in
    // the saved text.
    EXPECT_EQ(page_text(bottom.page(0)), std::string(24, '\n') + "x\n") << "text on row 25, cursor home";
}

// Code 0 shows as a blank, and the saved text has no trailing blanks: a 0 at a row's end is
// trimmed like a blank, and a row of 0s is an empty line.
TEST(PageText, ZeroBytesAtARowsEndAreBlanks) {
    using namespace std::string_literals;
    // The s suffix keeps the length of each literal. Without it the strings would end at their
    // first 0 and the cases would test nothing but "A" or the empty text.
    const struct {
        const char* name;
        std::string written;
        std::string text;
    } cases[] = {
        {"A then a 0", "A\0"s, "A\n"},
        {"A then 0, blank, 0", "A\0 \0"s, "A\n"},
        {"a row of 0s, then text below", "\0\0\0\nB"s, "\nB\n"},
        {"a 0 inside the text stays a blank", "A\0B\0"s, "A B\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        console.write_text(c.written);
        EXPECT_EQ(page_text(console.page(0)), c.text);
    }
}

// A text of the system (a file's name) as the screen shows it, in UTF-8 and in Latin-1.
TEST(PcText, CharactersTheSetHasBecomeTheirCodesTheRestStays) {
    // A character is replaced only where the set has a code that the console would show as a
    // picture; everything else, malformed UTF-8 included, passes through byte for byte. The two
    // bytes c3 a9 become the single byte 82, while the bytes of a note that would turn into 13
    // remain as they are.
    const struct {
        const char* name;
        std::string text;
        // Chooses how the bytes are read. As Latin-1 the single byte e9 is the accented letter and
        // becomes 82; as UTF-8 the same letter takes two bytes.
        bool latin1;
        std::string shown;
    } cases[] = {
        {"ASCII stays, control bytes included", "hello.bf\t-?\x1b", false, "hello.bf\t-?\x1b"},
        {"é is 130 as a typed one is", "caf\xc3\xa9", false, "caf\x82"},
        {"ñ, ü, the no-break blank, a box line, ⌂", "\xc3\xb1\xc3\xbc\xc2\xa0\xe2\x94\x80\xe2\x8c\x82",
         false, "\xa4\x81\xff\xc4\x7f"},
        {"☺ is 1, which the console shows as its picture", "\xe2\x98\xba", false, "\x01"},
        {"♪ would be 13, a line break: it stays", "a\xe2\x99\xaa" "b", false, "a\xe2\x99\xaa" "b"},
        {"• would be 7, the bell: it stays", "\xe2\x80\xa2", false, "\xe2\x80\xa2"},
        {"€ and ł are not in the set", "\xe2\x82\xac\xc5\x82", false, "\xe2\x82\xac\xc5\x82"},
        {"a stray continuation byte, a cut character, an overlong /",
         "\x80x\xc3" "y\xc0\xaf", false, "\x80x\xc3" "y\xc0\xaf"},
        {"a surrogate's bytes", "\xed\xa0\x80", false, "\xed\xa0\x80"},
        {"Latin-1: é is one byte", "caf\xe9", true, "caf\x82"},
        {"Latin-1: the C1 controls stay", "\x85\x9f\xa0", true, "\x85\x9f\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pc_text(c.text, c.latin1), c.shown);
    }
}

}  // namespace
}  // namespace queltrix
