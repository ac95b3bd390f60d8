// The renderer's output fed into libvterm, a real terminal emulator: the emulator's cells
// (glyph, indexed colours, blink), cursor position, visibility and shape must be the page's;
// later frames must write only what changed.
#include "screen/renderer.h"

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "screen/cp437.h"

namespace queltrix {
namespace {

// Owns the VTerm, while the screen and state obtained from it belong to it and go with vterm_free.
// libvterm keeps the address of m_callbacks and of this object, so an Emulator must stay where it
// was built, and a copy would free the same terminal twice.
class Emulator {
public:
    Emulator(int rows, int cols) : m_vt(vterm_new(rows, cols)) {
        // The glyphs arrive as UTF-8, and without this the bytes of a line-drawing character would
        // be taken one by one.
        vterm_set_utf8(m_vt, 1);
        m_screen = vterm_obtain_screen(m_vt);
        // Set before the reset below, because the reset itself reports the cursor properties
        // through this callback.
        m_callbacks.settermprop = &Emulator::on_termprop;
        vterm_screen_set_callbacks(m_screen, &m_callbacks, this);
        vterm_screen_reset(m_screen, 1);
    }
    ~Emulator() { vterm_free(m_vt); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(m_vt, bytes.data(), bytes.size()); }
    void resize(int rows, int cols) { vterm_set_size(m_vt, rows, cols); }

    // 1-based, as the console counts.
    VTermScreenCell cell(int row, int col) const {
        // libvterm counts from 0, so the page's row 1, column 1 is its position 0, 0.
        VTermScreenCell c{};
        vterm_screen_get_cell(m_screen, VTermPos{row - 1, col - 1}, &c);
        return c;
    }
    std::string text(int row, int from, int count) const {
        std::string s;
        for (int col = from; col < from + count; ++col) {
            const uint32_t ch = cell(row, col).chars[0];
            // A cell that nothing was written to has 0 as its first character; it reads as a
            // blank, so that expected strings can be spelt with spaces.
            append_utf8(s, ch == 0 ? U' ' : static_cast<char32_t>(ch));
        }
        return s;
    }
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
        return pos;
    }

    // These start as a terminal does after a reset, with the cursor visible and blinking. A test
    // that expects a steady or a hidden cursor therefore passes only if the renderer sent the
    // sequence for it.
    bool cursor_visible = true;
    bool cursor_blink = true;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;

private:
    // libvterm takes a plain C function, so this is static and finds its object through the user
    // pointer handed over in the constructor. Returning 1 tells the library that the property was
    // handled.
    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<Emulator*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean;
        if (prop == VTERM_PROP_CURSORBLINK) self->cursor_blink = value->boolean;
        if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape = value->number;
        return 1;
    }

    VTerm* m_vt;
    VTermScreen* m_screen;
    VTermScreenCallbacks m_callbacks{};
};

// The terminal colour index that a PC colour number must show as.
int ansi_index(int pc_colour) {
    // PC numbers have blue in bit 0 and red in bit 2, terminal indexes the other way round; green
    // is bit 1 in both. Blue 1 becomes 4, and yellow 14 becomes order[6] + 8 = 11.
    constexpr int order[] = {0, 4, 2, 6, 1, 5, 3, 7};
    return order[pc_colour & 7] + (pc_colour >= 8 ? 8 : 0);
}

// Gives -1 for a colour that is not an index. No result of ansi_index equals that, so such a cell
// counts as a difference even if it would look right.
int indexed(const VTermColor& colour) { return VTERM_COLOR_IS_INDEXED(&colour) ? colour.indexed.idx : -1; }

// Every cell of the page against the emulator; reports the first difference.
void expect_shows(const Emulator& emulator, const Page& page) {
    // Differences are counted and only the first is described, so a shifted page gives one
    // readable failure instead of up to 2000.
    int differences = 0;
    std::string first;
    for (int row = 1; row <= screen_rows; ++row) {
        for (int col = 1; col <= screen_cols; ++col) {
            const Cell& want = page.at(row, col);
            const VTermScreenCell got = emulator.cell(row, col);
            const char32_t glyph = cp437_to_unicode(want.ch);
            // A blank may show as a written space or as a cell never written, whose character is
            // 0. The colours and the blink of such a cell must still match.
            const bool same_glyph = got.chars[0] == glyph || (glyph == U' ' && got.chars[0] == 0);
            const bool same = same_glyph && indexed(got.fg) == ansi_index(want.fg) &&
                              indexed(got.bg) == ansi_index(want.bg) && (got.attrs.blink != 0) == want.blink;
            if (same) continue;
            if (differences++ == 0) {
                first = "row " + std::to_string(row) + " col " + std::to_string(col) + ": code " +
                        std::to_string(want.ch) + " fg index " + std::to_string(ansi_index(want.fg)) +
                        " bg index " + std::to_string(ansi_index(want.bg)) + " blink " +
                        std::to_string(want.blink) + "; shown U+" +
                        std::to_string(got.chars[0]) + " fg " + std::to_string(indexed(got.fg)) + " bg " +
                        std::to_string(indexed(got.bg)) + " blink " + std::to_string(got.attrs.blink);
            }
        }
    }
    EXPECT_EQ(differences, 0) << "first: " << first;
}

// Takes the page's 1-based position and compares it with libvterm's 0-based one, after checking
// that the cursor is a visible, steady block.
void expect_cursor_at(const Emulator& emulator, int row, int col) {
    EXPECT_TRUE(emulator.cursor_visible);
    EXPECT_EQ(emulator.cursor_shape, VTERM_PROP_CURSORSHAPE_BLOCK);
    EXPECT_FALSE(emulator.cursor_blink) << "a steady block";
    EXPECT_EQ(emulator.cursor().row, row - 1);
    EXPECT_EQ(emulator.cursor().col, col - 1);
}

// Every code, every foreground on every background, blink here and there.
Page patterned_page() {
    Page page;
    for (int row = 1; row <= screen_rows; ++row) {
        for (int col = 1; col <= screen_cols; ++col) {
            // The cell's number from 0, row after row. The foreground changes each 3 cells, the
            // background each 48, once the 16 foregrounds have gone by, and one run of five cells
            // in seven blinks. Row 2, column 1 has n = 80: code 80, foreground 26 % 16 = 10,
            // background 1, no blink.
            const int n = (row - 1) * screen_cols + (col - 1);
            page.at(row, col) = Cell{static_cast<std::uint8_t>(n % 256), static_cast<std::uint8_t>((n / 3) % 16),
                                     static_cast<std::uint8_t>((n / 48) % 8), (n / 5) % 7 == 0};
        }
    }
    page.row = 12;
    page.col = 34;
    return page;
}

// Counts the colour and attribute sequences in a frame. From each escape and bracket it looks for
// the first final letter, passing over digits and semicolons, and counts those ending in m; a jump
// such as 3;7H ends in H and is left out.
int count_sgr(const std::string& bytes) {
    int count = 0;
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 2)) {
        const std::size_t end = bytes.find_first_of("ABCDGHJKhlmq", at + 2);
        if (end != std::string::npos && bytes[end] == 'm') ++count;
    }
    return count;
}

// The renderer writes differences from what it last sent, so it and the emulator must see the same
// frames. draw() keeps them in step by feeding each frame it takes; a test that calls frame()
// directly has to feed the bytes itself unless they are empty.
struct RendererTest : ::testing::Test {
    Emulator emulator{screen_rows, screen_cols};
    Renderer renderer;
    Page page = patterned_page();

    std::string draw(bool cursor_visible = true) {
        std::string bytes = renderer.frame(page, cursor_visible);
        emulator.feed(bytes);
        return bytes;
    }
};

TEST_F(RendererTest, FirstFrameShowsEveryCellAndTheCursor) {
    const std::string bytes = draw();
    expect_shows(emulator, page);
    expect_cursor_at(emulator, 12, 34);
    std::cout << "full frame of the patterned page: " << bytes.size() << " bytes\n";
}

TEST_F(RendererTest, OneChangedCellWritesOnlyThatCell) {
    draw();
    page.at(10, 40) = Cell{'#', 14, 1, true};
    const std::string bytes = draw();
    // A jump to 10;40 and one back to 12;34 take 8 bytes each, which leaves 14 for the colours,
    // the blink and the glyph.
    EXPECT_LE(bytes.size(), 30u) << "wrote " << bytes.size() << " bytes";
    EXPECT_NE(bytes.find('#'), std::string::npos);
    expect_shows(emulator, page);
    expect_cursor_at(emulator, 12, 34);
    std::cout << "frame with one changed cell: " << bytes.size() << " bytes\n";
}

TEST_F(RendererTest, UnchangedPageWritesNothing) {
    draw();
    EXPECT_EQ(renderer.frame(page, true), "");
    // Hiding the cursor is itself a change and is written once; the next frame with it still
    // hidden must be empty again.
    draw(false);
    EXPECT_EQ(renderer.frame(page, false), "");
}

TEST_F(RendererTest, CursorMoveAloneIsOneJump) {
    draw();
    page.row = 3;
    page.col = 7;
    // The exact bytes matter here: no colour is set again and the cursor, already visible, is not
    // shown again.
    EXPECT_EQ(draw(), "\x1b[3;7H");
    expect_cursor_at(emulator, 3, 7);
}

TEST_F(RendererTest, RowFullCursorShowsInColumnEighty) {
    page.row = 25;
    // Column 81 is where the page's cursor stands after a full row; the terminal has no such
    // column, so it is shown in the last one.
    page.col = 81;
    draw();
    expect_cursor_at(emulator, 25, 80);
}

TEST_F(RendererTest, HiddenCursorIsHiddenAndComesBackAsABlock) {
    draw(false);
    EXPECT_FALSE(emulator.cursor_visible);
    expect_shows(emulator, page);
    // The cursor moves while hidden, so the frame that shows it again must also place it.
    page.row = 5;
    page.col = 9;
    draw(true);
    expect_cursor_at(emulator, 5, 9);
}

TEST_F(RendererTest, ColoursAreSetOnlyWhereTheyChange) {
    Page uniform;  // grey on black everywhere
    for (int col = 1; col <= screen_cols; ++col) uniform.at(7, col) = Cell{'x', 15, 1, false};
    const std::string bytes = renderer.frame(uniform, false);
    emulator.feed(bytes);
    expect_shows(emulator, uniform);
    // Rows 1-6 in grey on black, row 7 in white on blue, rows 8-25 in grey on black again.
    EXPECT_EQ(count_sgr(bytes), 4) << "the reset of a full redraw and three colour changes";
}

TEST_F(RendererTest, LastCellIsWrittenWithoutScrolling) {
    draw();
    // After a glyph in the bottom right corner a terminal may be about to wrap, and anything
    // printed next would scroll the screen up. The edit at row 1 in the same frame makes a lost
    // top row visible.
    page.at(25, 80) = Cell{'Z', 12, 2, false};
    page.at(1, 1) = Cell{'A', 10, 0, false};
    draw();
    expect_shows(emulator, page);  // row 1 still on row 1
    expect_cursor_at(emulator, 12, 34);
}

TEST_F(RendererTest, RandomEditsKeepTheEmulatorInStep) {
    // The fixed seed repeats the same edits in each run of a build, so the frame number in the
    // trace is enough to find a failure again.
    std::mt19937 rng(7);
    draw();
    for (int frame = 0; frame < 300; ++frame) {
        SCOPED_TRACE(frame);
        // From 0 to 39 edits; a frame with none may still move, hide or show the cursor.
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
            Cell& cell = page.at(1 + static_cast<int>(rng() % 25), 1 + static_cast<int>(rng() % 80));
            cell = Cell{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() % 16),
                        static_cast<std::uint8_t>(rng() % 8), rng() % 4 == 0};
        }
        page.row = 1 + static_cast<int>(rng() % 25);
        // Goes up to 81, the row-full column, which the check below expects in column 80.
        page.col = 1 + static_cast<int>(rng() % 81);
        const bool visible = rng() % 3 != 0;
        draw(visible);
        expect_shows(emulator, page);
        if (visible) {
            expect_cursor_at(emulator, page.row, std::min(page.col, 80));
        } else {
            EXPECT_FALSE(emulator.cursor_visible);
        }
        // Later frames build on this one, so a single divergence would be reported again and
        // again.
        if (HasFailure()) return;
    }
}

TEST_F(RendererTest, InvalidateRedrawsEverything) {
    draw();
    // Written past the renderer, which still believes that the page is shown; without invalidate()
    // the unchanged page would give an empty frame.
    emulator.feed("\x1b[2J\x1b[1;1Hgarbage");  // what a terminal may show after a stop
    renderer.invalidate();
    draw();
    expect_shows(emulator, page);
    expect_cursor_at(emulator, 12, 34);
}

TEST(RendererSize, SmallTerminalShowsTheMessageCentredThenThePageAgain) {
    Emulator emulator(20, 70);
    Renderer renderer;
    Page page = patterned_page();
    emulator.feed(renderer.frame(page, true));  // first frame at 80 x 25
    // set_size takes columns first, the emulator rows first. Both must be told, the renderer
    // before its next frame.
    renderer.set_size(70, 20);
    emulator.resize(20, 70);
    emulator.feed(renderer.frame(page, true));
    const std::string message = "QUELTRIX needs a terminal of at least 80 x 25; this one is 70 x 20";
    // The message has 66 characters, so it starts in column (70 - 66) / 2 + 1 = 3, and as a single
    // line among 20 it stands on row 10.
    const int left = (70 - static_cast<int>(message.size())) / 2 + 1;
    EXPECT_EQ(emulator.text(10, left, static_cast<int>(message.size())), message);
    // Row 9 and the start of row 10 held the pattern before, so blanks here show that the old page
    // was cleared away.
    EXPECT_EQ(emulator.text(9, 1, 70), std::string(70, ' '));
    EXPECT_EQ(emulator.text(10, 1, left - 1), std::string(static_cast<std::size_t>(left - 1), ' '));
    EXPECT_FALSE(emulator.cursor_visible);
    EXPECT_EQ(renderer.frame(page, true), "") << "the message is drawn once";

    renderer.set_size(80, 25);
    emulator.resize(25, 80);
    emulator.feed(renderer.frame(page, true));
    expect_shows(emulator, page);
    expect_cursor_at(emulator, 12, 34);
}

// At any width the message breaks between words only, each line centred, the block centred
// vertically; read back, its lines are the message again.
TEST(RendererSize, NarrowTerminalBreaksTheMessageBetweenWords) {
    const struct {
        int cols, rows;
        std::vector<std::string> lines;
    } cases[] = {
        {79, 24, {"QUELTRIX needs a terminal of at least 80 x 25; this one is 79 x 24"}},
        {60, 20, {"QUELTRIX needs a terminal of at least 80 x 25; this one is", "60 x 20"}},
        {40, 12, {"QUELTRIX needs a terminal of at least 80", "x 25; this one is 40 x 12"}},
        {30, 10, {"QUELTRIX needs a terminal of", "at least 80 x 25; this one is", "30 x 10"}},
        {20, 5, {"QUELTRIX needs a", "terminal of at least", "80 x 25; this one is", "20 x 5"}},
        {10, 25, {"QUELTRIX", "needs a", "terminal", "of at", "least 80 x", "25; this", "one is 10", "x 25"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        Emulator emulator(c.rows, c.cols);
        Renderer renderer;
        renderer.set_size(c.cols, c.rows);
        emulator.feed(renderer.frame(patterned_page(), false));
        const int count = static_cast<int>(c.lines.size());
        // The spare rows are halved and an odd one goes below: 4 lines on 5 rows start at row 1,
        // and 8 lines on 25 rows at row 9.
        const int top = (c.rows - count) / 2 + 1;
        for (int r = 1; r <= c.rows; ++r) {
            const int i = r - top;
            std::string expected(static_cast<std::size_t>(c.cols), ' ');
            if (i >= 0 && i < count) {
                const std::string& line = c.lines[static_cast<std::size_t>(i)];
                // An odd spare column goes to the right: the 25 characters of the second line at
                // 40 columns get 7 blanks before them and 8 after. A line as wide as the terminal,
                // as two are at 20 columns, starts at its edge.
                expected.replace(static_cast<std::size_t>(c.cols - static_cast<int>(line.size())) / 2, line.size(), line);
            }
            EXPECT_EQ(emulator.text(r, 1, c.cols), expected) << "row " << r;
        }
    }
}

TEST(RendererSize, LargerTerminalShowsThePageAtTheTopLeft) {
    Emulator emulator(30, 100);
    Renderer renderer;
    renderer.set_size(100, 30);
    Page page = patterned_page();
    emulator.feed(renderer.frame(page, true));
    expect_shows(emulator, page);
    expect_cursor_at(emulator, 12, 34);
    // Outside the page's 80 x 25 nothing may be written, neither below it nor to its right.
    EXPECT_EQ(emulator.text(26, 1, 100), std::string(100, ' '));
    EXPECT_EQ(emulator.text(1, 81, 20), std::string(20, ' '));
}

TEST(RendererBells, EachBellRungSoundsOnce) {
    Renderer renderer;
    // The argument is the running total of bells, and the answer sounds those added since the last
    // call: 2 after 0 gives two, 2 again none, 3 one.
    EXPECT_EQ(renderer.bells(0), "");
    EXPECT_EQ(renderer.bells(2), "\a\a");
    EXPECT_EQ(renderer.bells(2), "");
    EXPECT_EQ(renderer.bells(3), "\a");
}

}  // namespace
}  // namespace queltrix
