// The debugger end to end through the console model: scripted keys from the first screen on,
// with the pages, colours and machine state checked between them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_backend.h"

namespace queltrix {
namespace {

using namespace testing;

// One debugger on a model console, fed by a script. Tests first queue keys and checks on script,
// then call run(); the checks are carried out in queue order between the keys, so they see the
// state at that moment and not at the end.
struct Session {
    // Declared first because the debugger and the script are both constructed from it, and members
    // are initialised in declaration order.
    Console console;
    Debugger d{console};
    ScriptedBackend script{console};

    // The banner takes row 1 and the empty line row 2, so the first program output lands on row 3
    // of the output page. The row numbers in the tests below depend on these two lines.
    explicit Session(std::string_view program) {
        // As start-up leaves it: the banner on page 0.
        console.select_pages(output_page);
        console.write_line("VARNO Debugger, version 0.21.");
        console.write_line("");
        load_program(d, program);
    }
    // Returns a reference to the live page, which changes with later keys. A test that compares
    // against an earlier state must copy the Page.
    const Page& page(int n = debugger_page) const { return console.page(n); }
    // Starts at column 2 because column 1 of row 24 is the echo cell for step-mode input and is
    // checked on its own.
    std::string bar() const { return row_text(page(), 24, 2, 80); }
    // The three cells between the first brackets of the bar: blank in the normal state, otherwise
    // "inp", "end", "err" or "brk".
    std::string status() const { return row_text(page(), 24, 4, 6); }
    void run() { d.start_debugger(); }
};

TEST(KeyLoop, FirstScreen) {
    Session s("comment +++ more");
    s.script.then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        // Positions count from 1: seven letters and a blank come before the first +, which gives
        // 9.
        EXPECT_EQ(s.d.code_pos, 9);
        // The program has 16 characters; column 17 is the closing blank that follows the text.
        EXPECT_EQ(row_text(s.page(), 1, 1, 17), "comment +++ more ");
        EXPECT_EQ(s.page().at(1, 9).bg, 4);
        EXPECT_EQ(s.page().at(1, 8).bg, 1);
        EXPECT_EQ(s.bar(), "─[   ]─[g: 0  ip:0  t0:0  t1:0  t2:0  r1:0  r2:0  r3:0  r4:0  im:0  MP:g_  a]──");
        EXPECT_EQ(s.page().at(24, 1).ch, ' ');
        EXPECT_EQ(s.page().at(24, 1).bg, 5);
        EXPECT_TRUE(s.console.cursor_visible());
        EXPECT_EQ(s.page().row, 1);
        EXPECT_EQ(s.page().col, 1);
        for (int r = 2; r <= 23; ++r) EXPECT_EQ(row_text(s.page(), r), std::string(80, ' '));
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, FirstScreenWithoutCommandsMarksTheClosingBlank) {
    // The text holds no command character, so the search for the first one runs through all 16
    // characters and stops on the closing blank at 17.
    Session s("no commands here");
    s.script.then([&] {
        EXPECT_EQ(s.d.code_pos, 17);
        EXPECT_EQ(s.page().at(1, 17).bg, 4);
    });
    s.run();
}

TEST(KeyLoop, EveryExitKeyShowsTheOutputPage) {
    for (const std::string& key : {esc, std::string("\x11"), std::string("\x18"), extended(45), extended(16)}) {
        SCOPED_TRACE(static_cast<int>(key.back()));
        // A fresh session for each key, since an exit key ends the debugger for good.
        Session s("+.");
        s.script.key(f5).key(key);
        s.run();
        EXPECT_TRUE(s.d.exiting);
        EXPECT_EQ(s.console.visible_page(), output_page);
        EXPECT_EQ(s.console.active_page(), output_page);
        EXPECT_EQ(row_text(s.page(output_page), 1, 1, 29), "VARNO Debugger, version 0.21.");
    }
}

TEST(KeyLoop, KeysOutsideTheTableChangeNothing) {
    Session s("+>+");
    Page before;
    // The copy is taken inside the script because the debugger page is only drawn once run() has
    // started.
    s.script.then([&] { before = s.page(); });
    // Ctrl-C is among the ignored keys here: it interrupts a run, but does nothing while the
    // debugger waits for a command.
    for (const std::string& key : {std::string("\r"), std::string("a"), extended(59), pgup, pgdn, std::string("\x03")})
        s.script.key(key);
    s.script.then([&] {
        EXPECT_TRUE(s.page().cells == before.cells);
        EXPECT_EQ(s.page().row, before.row);
        EXPECT_EQ(s.d.code_pos, 1);
    });
    s.run();
}

TEST(KeyLoop, StepsThroughALoop) {
    // cell 0 := 2, then a loop that moves it to cell 1.
    Session s("++[->+<]@");
    // Queues one F5 and the check that follows it; nothing is executed yet. The four numbers are
    // captured by value because the script calls the lambda after expect has returned, when its
    // parameters no longer exist.
    auto expect = [&](int code_pos, int c0, int c1, int mp) {
        s.script.key(f5).then([&, code_pos, c0, c1, mp] {
            EXPECT_EQ(s.d.code_pos, code_pos);
            EXPECT_EQ(s.d.memory[0], c0);
            EXPECT_EQ(s.d.memory[1], c1);
            EXPECT_EQ(s.d.mp, mp);
            EXPECT_EQ(s.page().at(1, code_pos).bg, 4) << "the next command is highlighted";
        });
    };
    expect(2, 1, 0, 0);
    expect(3, 2, 0, 0);
    expect(4, 2, 0, 0);  // [ enters
    expect(5, 1, 0, 0);
    expect(6, 1, 0, 1);
    expect(7, 1, 1, 1);
    expect(8, 1, 1, 0);
    expect(3, 1, 1, 0);  // ] jumps back to its [
    // These four steps carry out [ - > + of the second pass and stop on the < at 7, so the next
    // expect carries out < and arrives at 8.
    for (int i = 0; i < 4; ++i) s.script.key(f5);
    expect(8, 0, 2, 0);  // ] again
    expect(3, 0, 2, 0);
    expect(9, 0, 2, 0);  // [ on zero: past the ], on the @
    s.script.key(f5).then([&] {
        EXPECT_EQ(s.status(), "end");
        EXPECT_EQ(s.d.code_pos, 9);
        // The bar shows memory by name: g is cell 0 and ip is cell 1, which holds the 2 that the
        // loop moved there.
        EXPECT_EQ(row_text(s.page(), 24, 10, 20), "g: 0  ip:2 ");
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, UpThreeTimesThenStepRecentres) {
    std::string program;
    // One command per line, so each step moves the current line down by exactly one.
    for (int i = 0; i < 40; ++i) program += "+\n";
    Session s(program);
    s.d.code_pos = 1;
    s.script.key(down).key(down);  // the loop starts on line 0; move down twice
    for (int i = 0; i < 3; ++i) s.script.key(up);
    s.script.then([&] { EXPECT_EQ(s.d.view_line, 0); })
        .key(up)
        .then([&] { EXPECT_EQ(s.d.view_line, 0) << "Up on line 0 does nothing"; });
    for (int i = 0; i < 20; ++i) s.script.key(f5);
    for (int i = 0; i < 3; ++i) s.script.key(up);
    s.script.then([&] {
        EXPECT_EQ(s.d.view_line, 17);
        EXPECT_EQ(s.d.cur_line, 20);
    });
    s.script.key(f5).then([&] {
        EXPECT_EQ(s.d.cur_line, 21);
        EXPECT_EQ(s.d.view_line, 21);
        // Program text fills rows 1 to 23, so 12 is the middle row. A step gives up the scrolled
        // view and centres the new current line again.
        EXPECT_EQ(s.d.cur_row, 12);
        EXPECT_EQ(s.page().row, 12);
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, DownStopsAtTheLastLine) {
    Session s("+\n+\n+");
    // One key more than needed to pass the end: three lines are numbered 0 to 2, so the view goes
    // 1, 2 and then stays.
    for (int i = 0; i < 4; ++i) s.script.key(down);
    s.script.then([&] {
        EXPECT_EQ(s.d.view_line, 2);
        EXPECT_EQ(s.page().row, 3) << "the cursor marks view_line";
        // Scrolling moves the cursor but not the current command, which is still on row 1.
        EXPECT_EQ(s.d.cur_row, 1);
    });
    s.run();
}

TEST(KeyLoop, RunToTheEndWithItsPrompt) {
    // The loop adds 8 to cell 1 eight times, giving 64; the two + after it make 65 and 66, printed
    // as A and B.
    Session s("++++++++[>++++++++<-]>+.+.@");
    // This check runs while the prompt is still waiting, because the key that ends it is queued
    // only afterwards.
    s.script.key(shift_f5).then([&] {
        EXPECT_EQ(s.console.visible_page(), output_page);
        EXPECT_EQ(row_text(s.page(output_page), 3, 1, 2), "AB");
        EXPECT_EQ(row_text(s.page(output_page), 4, 1, 28), "Press any key to continue...");
    });
    s.script.key(esc).then([&] {  // Esc only ends the prompt
        EXPECT_FALSE(s.d.exiting);
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_EQ(s.status(), "end");
        EXPECT_EQ(s.page().at(24, 4).blink, true);
        EXPECT_EQ(s.d.code_pos, 27);
        EXPECT_EQ(row_text(s.page(), 24, 70, 78), "MP:ip  b]");
    });
    // Shift-F5 on the @: it stops at once, and the prompt comes again.
    s.script.key(shift_f5).key("x").then([&] {
        EXPECT_EQ(s.status(), "end");
        // The prompt starts on a new line. The first one is on row 4, the cursor then moves to row
        // 5, and the second run, which prints nothing, puts its prompt on row 6.
        EXPECT_EQ(row_text(s.page(output_page), 6, 1, 28), "Press any key to continue...");
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, RunIntoAPointerWrap) {
    Session s("+<+");
    s.script.key(shift_f5).key(" ").then([&] {
        EXPECT_EQ(s.status(), "err");
        // The < has been carried out when the run stops: mp has wrapped from 0 to the last cell
        // and code_pos is already on the + after it. That cell has no name, so the bar shows its
        // number.
        EXPECT_EQ(s.d.mp, 29999);
        EXPECT_EQ(s.d.code_pos, 3);
        EXPECT_EQ(row_text(s.page(), 24, 70, 78), "MP:29999]");
    });
    s.run();
}

TEST(KeyLoop, RunWithoutAnAtEndsWithErrOnTheClosingBlank) {
    Session s("+.");
    s.script.key(shift_f5).key(" ").then([&] {
        EXPECT_EQ(s.status(), "err");
        EXPECT_EQ(s.d.code_pos, 3);
        EXPECT_EQ(s.page().at(1, 3).bg, 4);
    });
    s.run();
}

TEST(KeyLoop, LoopPassInsideAnOuterLoopStopsAtTheInnerLoop) {
    Session s("++[>+++[-]<-]@");
    // The four steps carry out + + [ > and leave the debugger on the first + of the loop body, at
    // 5.
    s.script.key(f5).key(f5).key(f5).key(f5);  // into the outer loop, then > +
    s.script.then([&] { EXPECT_EQ(s.d.code_pos, 5); });
    s.script.key(alt_f5).then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_EQ(s.d.code_pos, 11) << "just past the inner loop";
        EXPECT_EQ(s.d.memory[1], 0);
        EXPECT_EQ(s.d.memory[0], 2);
        EXPECT_EQ(s.status(), "   ");
    });
    // From 11, <- takes cell 0 from 2 to 1, ] goes back to the outer [, and the inner loop is
    // entered and left once more.
    s.script.key(alt_f5).then([&] {
        EXPECT_EQ(s.d.code_pos, 11) << "the second pass leaves the inner loop again";
        EXPECT_EQ(s.d.memory[0], 1);
    });
    // Now <- brings cell 0 to 0, so the outer loop is left before the inner one is reached again.
    s.script.key(alt_f5).then([&] {
        EXPECT_EQ(s.d.code_pos, 14) << "the outer loop left: on the @";
        EXPECT_EQ(s.d.memory[0], 0);
        EXPECT_EQ(s.status(), "   ");
    });
    s.script.key(alt_f5).then([&] { EXPECT_EQ(s.status(), "end"); });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, LoopPassWithoutALoopRunsToTheAtWithoutAPrompt) {
    Session s("+.+.@");
    s.script.key(alt_f5).then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_EQ(s.status(), "end");
        // The program prints the codes 1 and 2, which the console shows as these two faces.
        EXPECT_EQ(row_text(s.page(output_page), 3, 1, 3), "\u263a\u263b ");
        // Row 4 is where the prompt of a full run would stand.
        EXPECT_EQ(row_text(s.page(output_page), 4), std::string(80, ' '));
    });
    s.run();
}

TEST(KeyLoop, ResetAfterEnd) {
    Session s("comment\n+>++.@");
    // The run leaves cell 0 at 1, cell 1 at 2 and mp at 1, so the checks after F2 would notice a
    // reset that left them alone.
    s.script.key(shift_f5).key(" ").key(f2).then([&] {
        // ASSERT leaves the lambda at the first wrong cell instead of reporting each one; the
        // script itself goes on.
        for (int i = 0; i < memory_size; ++i) ASSERT_EQ(s.d.memory[i], 0);
        EXPECT_EQ(s.d.mp, 0);
        EXPECT_EQ(s.d.code_pos, 9);
        EXPECT_EQ(s.status(), "   ");
        EXPECT_EQ(s.page().at(2, 1).bg, 4);
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_EQ(row_text(s.page(output_page), 3, 1, 1), "\u263b") << "the output stays";
    });
    s.run();
}

TEST(KeyLoop, OutputPageAndMemoryViewReturnWithoutRedraw) {
    Session s("+++>+.");
    Page before;
    // The page is copied with its cursor position, so the checks below cover both after each
    // return.
    s.script.key(f5).key(f5).then([&] { before = s.page(); });
    s.script.key(f4).then([&] {
        EXPECT_EQ(s.console.visible_page(), output_page);
        EXPECT_EQ(s.console.active_page(), output_page);
    });
    s.script.key(esc).then([&] {
        EXPECT_FALSE(s.d.exiting) << "Esc only brings the debugger page back";
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_TRUE(s.page().cells == before.cells);
        EXPECT_EQ(s.page().row, before.row);
        EXPECT_EQ(s.page().col, before.col);
    });
    s.script.key(f3).then([&] {
        EXPECT_EQ(s.console.visible_page(), memory_page);
        // Cells are shown as two hexadecimal digits; the two steps have brought cell 0 to 2.
        EXPECT_EQ(row_text(s.page(memory_page), 1, 1, 12), "0    │02 00 ");
    });
    s.script.key(f3).then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        EXPECT_TRUE(s.page().cells == before.cells);
        EXPECT_EQ(s.page().row, before.row);
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, StepModeInputShowsItsMarkerAndEcho) {
    Session s(",>,>,>,");
    // The step is still in progress here: the , has put up its marker and waits for the key queued
    // next.
    s.script.key(f5).then([&] {
        EXPECT_EQ(s.status(), "inp");
        for (int c = 4; c <= 6; ++c) {
            EXPECT_EQ(s.page().at(24, c).fg, 15);
            EXPECT_EQ(s.page().at(24, c).bg, 4);
            EXPECT_TRUE(s.page().at(24, c).blink);
        }
        EXPECT_EQ(s.page().row, 24);
        EXPECT_EQ(s.page().col, 1) << "the cursor waits on the echo cell";
    });
    s.script.key("K").then([&] {
        EXPECT_EQ(s.d.memory[0], 'K');
        EXPECT_EQ(s.page().at(24, 1).ch, 'K');
        EXPECT_EQ(s.page().at(24, 1).fg, 7);
        EXPECT_EQ(s.page().at(24, 1).bg, 5);
        EXPECT_EQ(s.status(), "   ");
        EXPECT_EQ(s.d.code_pos, 2);
    });
    // The first F5 carries out the >, the second the , which takes the key after it. The same
    // pattern repeats below.
    s.script.key(f5).key(f5).key(extended(59)).then([&] {  // F1: an extended key stores 0
        EXPECT_EQ(s.d.memory[1], 0);
        EXPECT_EQ(s.page().at(24, 1).ch, 'K') << "nothing is echoed";
    });
    s.script.key(f5).key(f5).key("\x1b").then([&] {  // Esc is input here, not an exit
        EXPECT_FALSE(s.d.exiting);
        EXPECT_EQ(s.d.memory[2], 27);
        // Code 27 is below 32, so it is stored without an echo and the earlier K stays.
        EXPECT_EQ(s.page().at(24, 1).ch, 'K');
    });
    s.script.key(f5).key(f5).key(" ").then([&] {  // a blank is echoed like any character from 32 on
        EXPECT_EQ(s.d.memory[3], 32);
        EXPECT_EQ(s.page().at(24, 1).ch, ' ');
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, RunModeInputIsSilent) {
    Session s(",.,.@");
    // Esc is the second input byte, not a command: it is stored as 27 and printed as the left
    // arrow.
    s.script.key(shift_f5).key("h").key(esc).then([&] {
        EXPECT_EQ(row_text(s.page(output_page), 3, 1, 3), "h\u2190 ");
    });
    s.script.key(" ").then([&] {
        EXPECT_EQ(s.d.memory[0], 27);
        EXPECT_EQ(s.page().at(24, 1).ch, ' ') << "no echo in run mode";
        EXPECT_EQ(s.status(), "end");
    });
    s.run();
    EXPECT_TRUE(s.script.finished());
}

TEST(KeyLoop, StepOnDotShowsTheDebuggerPageAgain) {
    Session s(std::string(65, '+') + ".");
    // 65 steps bring the cell to the code of A; the 66th carries out the dot.
    for (int i = 0; i < 66; ++i) s.script.key(f5);
    s.script.then([&] {
        EXPECT_EQ(s.console.visible_page(), debugger_page);
        // The dot writes to the output page, so the active page has to be switched back too, or
        // later drawing would go there.
        EXPECT_EQ(s.console.active_page(), debugger_page);
        EXPECT_EQ(s.page(output_page).at(3, 1).ch, 'A');
    });
    s.run();
}

TEST(KeyLoop, InterruptedRunShowsBrkOnTheNextCommand) {
    Session s("+[]");
    // Ctrl-C typed right after Shift-F5, while the run carries out its endless loop.
    s.script.then([&] {
        // Both keys are pushed in one go so that Ctrl-C is already waiting when the run starts;
        // this loop never asks for a key.
        s.console.push_key(shift_f5);
        s.console.push_key("\x03");
    });
    s.script.key(" ").then([&] {
        EXPECT_EQ(s.status(), "brk");
        // The break can be noticed before either bracket, so both positions are right.
        EXPECT_TRUE(s.d.code_pos == 2 || s.d.code_pos == 3);
        EXPECT_EQ(s.page().at(1, s.d.code_pos).bg, 4);
    });
    s.run();
}

// A Run that waits at , for keys: the keys typed are its input until Ctrl-C, which stops it
// there ("brk", the , highlighted, its cell as the last key left it); Esc then ends the
// debugger. In a step, Ctrl-C at , is the key 3.
TEST(KeyLoop, CtrlCStopsARunWaitingForAKeyButIsTheKey3InAStep) {
    // Whatever key is read, [-]+ sets the cell back to 1, so the outer ] keeps returning to the ,
    // and the run can only end by Ctrl-C.
    Session s("+[,[-]+]@");
    s.script.key(shift_f5).key("a").key("b").key("\x03").then([&] {
        // Nothing was printed, yet the prompt still begins on a new line: row 3 stays empty and it
        // stands on row 4.
        EXPECT_EQ(row_text(s.page(output_page), 4, 1, 28), "Press any key to continue...");
    });
    s.script.key(" ").then([&] {
        EXPECT_EQ(s.status(), "brk");
        EXPECT_EQ(s.d.code_pos, 3);
        EXPECT_EQ(s.page().at(1, 3).bg, 4);
        EXPECT_EQ(s.d.memory[0], 1) << "the [-] after b, then +";
    });
    s.script.key(f5).key("\x03").then([&] {
        EXPECT_EQ(s.d.memory[0], 3);
        EXPECT_EQ(s.status(), "   ");
        EXPECT_EQ(s.d.code_pos, 4);
    });
    s.script.key(esc);
    s.run();
    EXPECT_TRUE(s.d.exiting);
    EXPECT_TRUE(s.script.finished());
}

// The bytes of a row of the output page from its first column up to the first blank.
std::string output_text(const Session& s, int row) {
    std::string out;
    for (int col = 1; col <= screen_cols && s.page(output_page).at(row, col).ch != ' '; ++col)
        out += static_cast<char>(s.page(output_page).at(row, col).ch);
    return out;
}

// Keys that come in one burst, as a paste or a busy machine delivers them, while a Run or Loop
// pass reads keys. The keys before a Ctrl-C are the program's input, in order; the run stops at
// the Ctrl-C ("brk") when it comes to it, and what the program has not read of the keys before
// it never reaches the Run's prompt or the key loop (a Ctrl-Q among them is input, not an exit).
// The keys after the Ctrl-C end the prompt and go to the key loop.
TEST(KeyLoop, KeysBeforeACtrlCGoToTheProgramAndTheKeysAfterItToThePromptAndTheKeyLoop) {
    const std::string ctrl_c = "\x03";
    enum class Then { prompt_waits, debugger_page_waits, output_page_waits };
    struct Row {
        const char* program;
        std::vector<std::string> typed;  // one at a time, before the burst
        std::vector<std::string> burst;
        std::string want_read;  // the program's output: the keys it read
        const char* want_status;
        Then then;  // once the burst is taken
    };
    const Row rows[] = {
        {"+[,.]@", {shift_f5}, {"x", "y", ctrl_q, ctrl_c}, "xy\x11", "brk", Then::prompt_waits},
        {"+[,.[-]+]@", {}, {shift_f5, "a", "b", "c", "d", ctrl_c}, "abcd", "brk", Then::prompt_waits},
        {"+[,.]@", {}, {shift_f5, "a", ctrl_c, "b", f4}, "a", "brk", Then::output_page_waits},
        {"+[]@", {}, {shift_f5, "a", ctrl_q, ctrl_c, "c"}, "", "brk", Then::debugger_page_waits},
        {",.+[]@", {}, {shift_f5, "a", ctrl_q, ctrl_c, "c"}, "a", "brk", Then::debugger_page_waits},
        {",.@", {}, {shift_f5, "a", ctrl_q, ctrl_c, "c"}, "a", "end", Then::debugger_page_waits},
        {"+[,.]@", {}, {alt_f5, "a", "b", ctrl_c}, "ab", "brk", Then::debugger_page_waits},
        {"+[,.]@", {}, {alt_f5, "a", ctrl_c, f4}, "a", "brk", Then::output_page_waits},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.program) + ", a burst of " + std::to_string(r.burst.size()) +
                     " keys after " + std::to_string(r.typed.size()));
        Session s(r.program);
        for (const std::string& key : r.typed) s.script.key(key);
        s.script.burst(r.burst).then([&] {
            EXPECT_FALSE(s.d.exiting);
            EXPECT_EQ(s.d.status_text, r.want_status);
            EXPECT_EQ(output_text(s, 3), r.want_read);
            const bool prompt = r.then == Then::prompt_waits;
            EXPECT_EQ(s.console.visible_page(), r.then == Then::debugger_page_waits ? debugger_page : output_page);
            EXPECT_EQ(s.status(), prompt ? "   " : r.want_status) << "the debugger page drawn again";
            if (prompt) {
                EXPECT_EQ(row_text(s.page(output_page), 4, 1, 28), "Press any key to continue...");
            }
        });
        if (r.then != Then::debugger_page_waits) s.script.key(" ");
        s.script.then([&] {
            EXPECT_EQ(s.console.visible_page(), debugger_page);
            EXPECT_EQ(s.status(), r.want_status);
        });
        s.script.key(esc);
        s.run();
        EXPECT_TRUE(s.d.exiting);
        EXPECT_TRUE(s.script.finished());
    }
}

// A step on a , with a Ctrl-C typed ahead in one burst with the F5 reads the key 3.
TEST(KeyLoop, CtrlCTypedWithTheF5OfAStepIsItsKey3) {
    Session s(",@");
    s.script.burst({f5, "\x03"}).then([&] {
        EXPECT_EQ(s.d.memory[0], 3);
        EXPECT_EQ(s.status(), "   ");
        EXPECT_EQ(s.d.code_pos, 2);
    });
    s.script.key(esc);
    s.run();
    EXPECT_TRUE(s.d.exiting);
}

}  // namespace
}  // namespace queltrix
