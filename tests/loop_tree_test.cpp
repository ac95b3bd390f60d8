// The loop tree of a text and its printer, and the forms that the passes over it find: closed,
// conditional, closed after the first pass, or plain where they cannot prove anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "core/debugger.h"
#include "run/run.h"
#include "run/loop_passes.h"
#include "run/loop_tree.h"
#include "room_made_ready.h"

namespace queltrix {
namespace {

std::string tree_of(const std::string& text) {
    return print_loop_tree(build_loop_tree(text), text);
}
std::string forms_of(const std::string& text) {
    return print_loop_forms(build_loop_tree(text), text);
}

TEST(LoopTree, EachLoopHoldsItsBodyWithItsPositions) {
    EXPECT_EQ(tree_of("+[->a[-]<]."),
              "block 1 +\n"
              "loop 2-10\n"
              "  block 3-4 ->\n"
              "  loop 6-8\n"
              "    block 7 -\n"
              "  block 9 <\n"
              "output_block 11 .\n");
    // Commentary within a block is part of it; , and @ end one.
    EXPECT_EQ(tree_of("+ x -,>@<"),
              "block 1-5 +-\n"
              "input 6\n"
              "block 7 >\n"
              "end 8\n"
              "block 9 <\n");
    // Outputs are part of a block too, which is then an output block.
    EXPECT_EQ(tree_of("+.>x..<,-[.]"),
              "output_block 1-7 +.>..<\n"
              "input 8\n"
              "block 9 -\n"
              "loop 10-12 impure\n"
              "  output_block 11 .\n");
}

// The tree is read 64 bytes at a time: blocks and commentary across those bounds, and commands
// right at them, make the same nodes as anywhere else.
TEST(LoopTree, BlocksAndCommandsAcrossTheBoundsOfItsReadingAreWhole) {
    const std::string c(63, 'a');  // commentary up to byte 63
    struct Case {
        std::string text;
        std::string tree;
    };
    const Case cases[] = {
        {std::string(60, 'a') + "+aaaa-,", "block 61-66 +-\ninput 67\n"},
        {c + "[]", "loop 64-65\n"},
        {c + ">" + std::string(66, 'a') + ",", "block 64 >\ninput 131\n"},
        {c + "." + std::string(64, 'b') + "+.", "output_block 64-130 .+.\n"},
        {std::string(60, 'a') + "+aaa.", "output_block 61-65 +.\n"},
        {c + "a" + std::string(64, 'b') + "-<", "block 129-130 -<\n"},
        {std::string(128, '+') + "]", "block 1-128 " + std::string(128, '+') + "\nclose_unmatched 129\n"},
        {c + "+[" + std::string(62, 'a') + ">]", "block 64 +\nloop 65-129\n  block 128 >\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(tree_of(k.text), k.tree);
    }
}

// The bits by which the tree reads the text, 16 bytes compared at once where the machine can,
// are those of each byte on its own: every byte value, at every place, up to the text's end.
TEST(LoopTree, TheBitsOfAChunkAreThoseOfItsBytes) {
#if defined(__x86_64__)
    EXPECT_TRUE(chunk_bits_compare_bytes());
#endif
    std::string text;
    std::uint32_t seed = 7;
    for (int i = 0; i < 600; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t r = seed >> 16;
        text += r % 3 == 0 ? static_cast<char>(r >> 2) : "+-<>.,[]@ a"[(r >> 2) % 11];
    }
    for (int c = 0; c < 256; ++c) text += static_cast<char>(c);
    for (std::size_t from = 0; from < text.size(); ++from) {
        ChunkBits expect;
        for (std::size_t i = 0; i < 64 && from + i < text.size(); ++i) {
            const char c = text[from + i];
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (std::string_view(",@[]").find(c) != std::string_view::npos) expect.commands |= bit;
            if (c == '.') expect.outputs |= bit;
            if (std::string_view("+-<>").find(c) != std::string_view::npos) expect.changes |= bit;
            if (c == '+' || c == '-') expect.plus_minus |= bit;
        }
        SCOPED_TRACE(from);
        EXPECT_EQ(chunk_bits(text, from), expect);
        EXPECT_EQ(chunk_bits_plain(text, from), expect);
    }
}

// The tree counts the commands by which the translation reserves its room.
TEST(LoopTree, TheTreeCountsTheCommandsOfUnitsAndOfChanges) {
    std::string text = "+[->x+<]-.,@][<<>>";
    for (int i = 0; i < 5; ++i) text += text;
    const LoopTree tree = build_loop_tree(text);
    EXPECT_EQ(tree.unit_commands, 7U * 32);
    EXPECT_EQ(tree.change_commands, 6U * 32);
}

#if defined(MADV_POPULATE_WRITE)
// Whether the page after the one where `end` lies is in memory: made ready, as nothing wrote it.
bool page_after_is_ready(const void* end) {
    const long page = sysconf(_SC_PAGESIZE);
    const auto start = reinterpret_cast<std::uintptr_t>(end) & ~static_cast<std::uintptr_t>(page - 1);
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(start + static_cast<std::uintptr_t>(page)),
                static_cast<std::size_t>(page), &resident) != 0)
        return false;
    return (resident & 1) != 0;
}

// The room for a large text's nodes is made ready ahead of them, a megabyte at a time, not a
// fault per page as they fill it: the page right after the last node is in memory already.
TEST(LoopTree, TheRoomAheadOfALargeTextsNodesIsMadeReady) {
    if (!room_can_be_made_ready()) GTEST_SKIP() << "this kernel cannot make room ready ahead";
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "+[>]";
    const LoopTree tree = build_loop_tree(text);
    ASSERT_EQ(tree.nodes.size(), 150000u);
    EXPECT_TRUE(page_after_is_ready(tree.nodes.data() + tree.nodes.size()));
}

// The same for the operations and the terms that the translation makes.
TEST(LoopTree, TheRoomAheadOfALargeTextsOperationsAndTermsIsMadeReady) {
    if (!room_can_be_made_ready()) GTEST_SKIP() << "this kernel cannot make room ready ahead";
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "+[>]";
    const CompiledProgram p = compile_program(text);
    ASSERT_EQ(p.ops.size(), 100001u);
    ASSERT_EQ(p.terms.size(), 50000u);
    EXPECT_TRUE(page_after_is_ready(p.ops.data() + p.ops.size()));
    EXPECT_TRUE(page_after_is_ready(p.terms.data() + p.terms.size()));
}
#endif

// The commands of the one block of a text: "m" and its move, "c" and its change, "@" and where
// each stands.
std::string commands_of(const std::string& text) {
    const LoopTree tree = build_loop_tree(text);
    std::string out;
    for_each_command(text, tree.nodes.at(0), [&out](const BlockCommand& c) {
        out += c.move != 0 ? 'm' : 'c';
        out += std::to_string(c.move != 0 ? c.move : c.change);
        out += '@';
        out += std::to_string(c.pos);
        out += ' ';
    });
    return out;
}

TEST(LoopTree, ABlockIsReadAsItsChangesAndMovesInTextOrder) {
    struct Case {
        std::string text;
        std::string commands;
    };
    const Case cases[] = {
        {"+", "c1@1 "},
        {"-", "c255@1 "},
        {"><", "m1@1 m-1@2 "},
        {"+x-\r\n<", "c1@1 c255@3 m-1@6 "},  // commentary within the block is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(commands_of(c.text), c.commands);
    }
}

// The runs of one kind of a text's first block: "c2@1" two in all at 1, "m-1[-1,2]@5" a move of
// -1 in all at 5, reaching from -1 to 2, "o3@7" three outputs at 7.
std::string runs_of(const std::string& text) {
    const LoopTree tree = build_loop_tree(text);
    std::string out;
    for_each_run(text, tree.nodes.at(0), [&out](const BlockRun& r) {
        if (r.moves)
            out += 'm' + std::to_string(r.move) + '[' + std::to_string(r.lo) + ',' +
                   std::to_string(r.hi) + ']';
        else if (r.outputs != 0)
            out += 'o' + std::to_string(r.outputs);
        else
            out += 'c' + std::to_string(r.change);
        out += '@' + std::to_string(r.pos) + ' ';
    });
    return out;
}

TEST(LoopTree, ABlockIsReadAsItsRunsOfChangesMovesAndOutputs) {
    struct Case {
        std::string text;
        std::string runs;
    };
    const Case cases[] = {
        {"+", "c1@1 "},
        {"--", "c254@1 "},
        {"+-", "c0@1 "},  // a change of 0 names its cell all the same
        {"><", "m0[0,1]@1 "},
        {"++-x>><<<+", "c1@1 m-1[-1,2]@5 c1@10 "},
        {"<\r\n<+>", "m-2[-2,0]@1 c1@5 m1[0,1]@6 "},
        {".", "o1@1 "},
        {"+..>x.-", "c1@1 o2@2 m1[0,1]@4 o1@6 c255@7 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(runs_of(c.text), c.runs);
    }
}

TEST(LoopTree, UnmatchedBracketsStandAmongTheirNeighbours) {
    // A [ never closed leaves what follows it to the loops around it; a ] without a partner is
    // a node of its own.
    EXPECT_EQ(tree_of("]+[-[+]"),
              "close_unmatched 1\n"
              "block 2 +\n"
              "open_unmatched 3\n"
              "block 4 -\n"
              "loop 5-7\n"
              "  block 6 +\n");
    const LoopTree tree = build_loop_tree("[[.]]");
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.nodes[0].size, 3);
    EXPECT_TRUE(tree.nodes[0].has_loops);
    // Output in an inner loop makes every loop around it impure.
    EXPECT_FALSE(tree.nodes[0].pure);
    EXPECT_FALSE(tree.nodes[1].pure);
    EXPECT_EQ(tree_of("[[.]]"), "loop 1-5 impure\n  loop 2-4 impure\n    output_block 3 .\n");
}

TEST(LoopTree, EmptyTextHasNoNodes) {
    EXPECT_TRUE(build_loop_tree("").nodes.empty());
    EXPECT_TRUE(build_loop_tree("no commands").nodes.empty());
}

TEST(LoopPasses, FormsOfLoops) {
    struct Row {
        const char* program;
        const char* forms;
    };
    const Row rows[] = {
        // Idioms: a clear, a copy that counts down by 3 (mult is minus its inverse).
        {"[-]", "loop 1-3 closed reach 0..0 mult 1\n"},
        {"[--->++<]", "loop 1-9 closed reach 0..1 mult 171 adds 1:2\n"},
        // Inner copy and clear loops: a pass sets two cells whatever they held.
        {"[<+++>->>>>>+++[->+++++<]>[-]<<<<<<]",
         "loop 1-36 closed reach -1..6 mult 1 adds -1:3 sets 5:0 6:0\n"
         "loop 16-25 closed reach 0..1 mult 1 adds 1:5\n"
         "loop 27-29 closed reach 0..0 mult 1\n"},
        // The inner loop's count is known only once the first pass has left its cell 0.
        {"[>++++++++++[>++++++++++[-]<-]<-]",
         "loop 1-33 closed after first reach 0..2 mult 1 sets 2:0 facts 1:0\n"
         "loop 13-30 closed reach 0..1 mult 1 sets 1:0\n"
         "loop 25-27 closed reach 0..0 mult 1\n"},
        // A count set by the first pass, whose passes add a constant.
        {"[>++[>+<-]<-]",
         "loop 1-13 closed after first reach 0..2 mult 1 adds 2:2 facts 1:0\n"
         "loop 5-10 closed reach 0..1 mult 1 adds 1:1\n"},
        // A pass always leaves the cell 0: a conditional.
        {"[>+<[-]]", "loop 1-8 conditional reach 0..1\nloop 5-7 closed reach 0..0 mult 1\n"},
        // Don't know: output, a scan, an even step, a count that the first pass does not fix.
        {"[-.]", "loop 1-4 impure plain\n"},
        {"[->[>]<]", "loop 1-8 plain\nloop 4-6 plain\n"},
        {"[-->+<]", "loop 1-7 plain\n"},
        // The first pass adds the cell to its right to the count; after it, that cell is 0 and
        // the inner loop is passed over.
        {"[>[<+>-]<-]",
         "loop 1-11 closed after first reach 0..1 mult 1 facts 1:0\n"
         "loop 3-8 closed reach -1..0 mult 1 adds -1:1\n"},
        // Where a pass may leave the inner count other than 0, plain.
        {"[>[<+>-]+<-]", "loop 1-12 plain\nloop 3-8 closed reach -1..0 mult 1 adds -1:1\n"},
        // A count copied out and back: after a pass the cell at 1 holds the count less one,
        // which the last pass, from a count of 1, leaves 0; the cell at 2 must be 0 for that.
        {"[->[-]<[->+>+<<]>>[-<<+>>]<<]",
         "loop 1-29 closed after first reach 0..2 mult 1 sets 1:0 facts 2:0\n"
         "loop 4-6 closed reach 0..0 mult 1\n"
         "loop 8-16 closed reach 0..2 mult 1 adds 1:1 2:1\n"
         "loop 19-26 closed reach -2..0 mult 1 adds -2:1\n"},
        // With both cells cleared first, from any entry: the last pass of step 3 begins at 3
        // and leaves 3 at 1.
        {"[--->[-]>[-]<<[->+>+<<]>>[-<<+>>]<+++<]",
         "loop 1-39 closed reach 0..2 mult 171 sets 1:3 2:0\n"
         "loop 6-8 closed reach 0..0 mult 1\n"
         "loop 10-12 closed reach 0..0 mult 1\n"
         "loop 15-23 closed reach 0..2 mult 1 adds 1:1 2:1\n"
         "loop 26-33 closed reach -2..0 mult 1 adds -2:1\n"},
        // The first loop inside leaves 1 and 2 holding the count, 1 is the next loop's count:
        // entered, it leaves 2 at 0; passed over, 2 holds the count, which is then 0 too.
        {"[->[-]>[-]>[-]>[-]<<<<[->+>+>>+<<<<]>>>>[-<<<<+>>>>]<<<[->[-]<[->+>+<<]>>[-<<+>>]<<]<]",
         "loop 1-86 closed reach 0..4 mult 1 sets 1:0 2:0 3:0 4:0\n"
         "loop 4-6 closed reach 0..0 mult 1\n"
         "loop 8-10 closed reach 0..0 mult 1\n"
         "loop 12-14 closed reach 0..0 mult 1\n"
         "loop 16-18 closed reach 0..0 mult 1\n"
         "loop 23-36 closed reach 0..4 mult 1 adds 1:1 2:1 4:1\n"
         "loop 41-52 closed reach -4..0 mult 1 adds -4:1\n"
         "loop 56-84 closed after first reach 0..2 mult 1 sets 1:0 facts 2:0\n"
         "loop 59-61 closed reach 0..0 mult 1\n"
         "loop 63-71 closed reach 0..2 mult 1 adds 1:1 2:1\n"
         "loop 74-81 closed reach -2..0 mult 1 adds -2:1\n"},
        // A count copied to a cell that is not cleared adds to it: each pass a different
        // amount, so plain.
        {"[->>[-]<<[->+>+<<]>>[-<<+>>]<<]",
         "loop 1-31 plain\n"
         "loop 5-7 closed reach 0..0 mult 1\n"
         "loop 10-18 closed reach 0..2 mult 1 adds 1:1 2:1\n"
         "loop 21-28 closed reach -2..0 mult 1 adds -2:1\n"},
        // A loop that moves mp: plain, and so is every loop around it.
        {"[[-]>]", "loop 1-6 plain\nloop 2-4 closed reach 0..0 mult 1\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(forms_of(r.program), r.forms) << r.program;
}

TEST(LoopPasses, InnerLoopsKnownToBeZeroAreSkipped) {
    // After [-] the copy loop's cell is 0 at every pass, so it adds nothing to the count.
    EXPECT_EQ(forms_of("[->[-][<+>-]<]"),
              "loop 1-14 closed reach 0..1 mult 1 sets 1:0\n"
              "loop 4-6 closed reach 0..0 mult 1\n"
              "loop 7-12 closed reach -1..0 mult 1 adds -1:1\n");
    // Without the [-] it may add anything.
    EXPECT_EQ(forms_of("[->[<+>-]<]"),
              "loop 1-11 closed after first reach 0..1 mult 1 facts 1:0\n"
              "loop 4-9 closed reach -1..0 mult 1 adds -1:1\n");
    // Output in a loop that is never entered still makes the text impure: plain.
    EXPECT_EQ(forms_of("[-[-]>[-]<[.]]"),
              "loop 1-14 impure plain\n"
              "loop 3-5 closed reach 0..0 mult 1\n"
              "loop 7-9 closed reach 0..0 mult 1\n"
              "loop 11-13 impure plain\n");
}

TEST(LoopPasses, ALoopWhoseFirstInnerLoopIsPlainIsFoundPlainWithoutReadingItsBlocks) {
    // [>[-]] ends one cell over, so it is plain, and so is a loop that meets it after blocks
    // alone; the work counted is the pass's all the same: a node and its commands a block, a
    // node a loop. The blocks are read where something before the plain loop may change what
    // it meets: a loop, or more commands than there is room for cells.
    const std::string long_block = std::string(24, '>') + std::string(24, '<');
    struct Case {
        std::string text;
        std::int64_t work;
        std::size_t blocks_read;
    } cases[] = {
        {"[>>+<<-[>[-]]]", 1 + 6 + 1, 0},
        {"[>>+<<-[>[-]]+]", 1 + 6 + 1, 0},
        {"[>[-]<[>[-]]]", (1 + 1) + (1 + 1 + 1) + (1 + 1) + 1, 3},
        {"[" + long_block + "[>[-]]]", 1 + 48 + 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LoopTree tree = build_loop_tree(c.text);
        // The inner plain loop's own pass reads its block and meets [-]: 2 + 1 + 2.
        const FormsWalkCounts counts = count_forms_walk(tree, c.text);
        EXPECT_EQ(counts.work, c.work + 5);
        EXPECT_EQ(counts.blocks_read, c.blocks_read + 2);
        EXPECT_EQ(forms_of(c.text).substr(0, forms_of(c.text).find('\n')),
                  "loop 1-" + std::to_string(c.text.size()) + " plain");
    }
}

TEST(LoopPasses, AnIdiomMetAgainIsNotFoldedAgain) {
    // Closed after the first pass: two passes over the body, each of them a node and two
    // commands, the idiom's node and its fold's pass (a node and five commands), a node and two
    // commands. The idiom's block is read at its first fold alone, the work counted at both.
    const std::string once = "[>+[>++<-]<-]";
    const FormsWalkCounts counts = count_forms_walk(build_loop_tree(once), once);
    EXPECT_EQ(counts.work, 2 * (3 + 1 + 6 + 3));
    EXPECT_EQ(counts.blocks_read, 5u);
    EXPECT_EQ(forms_of(once),
              "loop 1-13 closed after first reach 0..2 mult 1 adds 2:2 facts 1:0\n"
              "loop 4-10 closed reach 0..1 mult 1 adds 1:2\n");
    // Where the work counted so far leaves no room for the idiom's, it is folded again, as
    // its fold may stop short: the second pass meets it at work 4093 of 4096.
    const std::string over = "[>+" + std::string(2038, '+') + "[>++<-]<-]";
    EXPECT_EQ(count_forms_walk(build_loop_tree(over), over).blocks_read, 5u);
    EXPECT_EQ(forms_of(over).substr(0, forms_of(over).find('\n')), "loop 1-2051 plain");
}

TEST(LoopPasses, OnlyLoopsThatHoldLoopsAreGivenToTheTranslation) {
    const std::string text = "[-][>++[>+<-]<-][>+<[-]]";
    const std::vector<LoopForm> forms = find_loop_forms(build_loop_tree(text), text);
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].kind, LoopFormKind::closed_after_first);
    EXPECT_EQ(forms[0].open, 4);
    EXPECT_EQ(forms[0].close, 16);
    EXPECT_EQ(forms[1].kind, LoopFormKind::conditional);
    EXPECT_EQ(forms[1].open, 17);
}

TEST(LoopPasses, CancelGivesNothing) {
    const std::string text = "[>++[>+<-]<-]";
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(find_loop_forms(build_loop_tree(text), text, &cancel).empty());
}

// Each ladder as "open-close rungs N inner I reach lo..hi".
std::string ladder_text(const Ladder& l) {
    return std::to_string(l.open) + '-' + std::to_string(l.close) + " rungs " +
           std::to_string(l.rungs) + " inner " + std::to_string(l.inner) + " reach " +
           std::to_string(l.lo) + ".." + std::to_string(l.hi) + '\n';
}

std::string ladders_of(const std::string& text) {
    std::string out;
    for (const Ladder& l : find_ladders(build_loop_tree(text), text)) out += ladder_text(l);
    return out;
}

std::string nest(const std::string& rung, int depth, const std::string& inner) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += '[' + rung;
    return out + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(LoopPasses, LaddersAreNestsOfOneRung) {
    struct Row {
        std::string program;
        const char* ladders;
    };
    const Row rows[] = {
        {"[->+<[->+<[->+<[-]]]]", "1-21 rungs 3 inner 16 reach 0..1\n"},
        // Commentary, another order of the same changes, a step up and one of three.
        {"[- x >+<[>+<-[-]]]", "1-18 rungs 2 inner 14 reach 0..1\n"},
        {"[+<<->>[+<<->>[.]]]", "1-19 rungs 2 inner 15 reach -2..0\n"},
        {"[--->+<[--->+<[>]]]", "1-19 rungs 2 inner 15 reach 0..1\n"},
        // The widest reach of the rungs, when they go different ways to the same changes.
        {"[>+<-[<>>+<-[-]]]", "1-17 rungs 2 inner 13 reach -1..1\n"},
        // One rung is not a ladder; the first rung of another kind starts the next one.
        {"[->+<[-]]", ""},
        {"[-[->+<[->+<[-]]]]", "3-17 rungs 2 inner 13 reach 0..1\n"},
        // Rungs that differ, an even step, a rung that moves mp, bodies of more than a rung
        // and a loop.
        {"[->+<[->>+<<[-]]]", ""},
        {"[-->+<[-->+<[-]]]", ""},
        {"[->[->[-]]]", ""},
        {"[->+<[->+<[-]]>]", ""},
        {"[->+<[->+<[-]]-]", ""},
        {"[->+<[->+<[-][-]]]", ""},
        // A deeper nest is ladders one inside the other; the innermost loop may be one too.
        {nest("-", 70, "[-]"), "1-213 rungs 64 inner 129 reach 0..0\n"
                               "129-149 rungs 6 inner 141 reach 0..0\n"},
        {nest("->+<", 2, nest("-", 2, "[-]")),
         "1-21 rungs 2 inner 11 reach 0..1\n11-19 rungs 2 inner 15 reach 0..0\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(ladders_of(r.program), r.ladders) << r.program;
}

// The ladders that the walk for the forms finds on its way, as the translation takes them: the
// same as a walk of their own finds, rungs of a ladder never the start of another.
TEST(LoopPasses, TheFormsWalkFindsTheLadders) {
    struct Row {
        std::string program;
        const char* ladders;
    };
    const Row rows[] = {
        {"[->+<[->+<[->+<[-]]]]", "1-21 rungs 3 inner 16 reach 0..1\n"},
        {"[-[->+<[->+<[-]]]]", "3-17 rungs 2 inner 13 reach 0..1\n"},
        {"[->+<[->>+<<[-]]]", ""},
        {nest("-", 70, "[-]"), "1-213 rungs 64 inner 129 reach 0..0\n"
                               "129-149 rungs 6 inner 141 reach 0..0\n"},
        {nest("->+<", 2, nest("-", 2, "[-]")),
         "1-21 rungs 2 inner 11 reach 0..1\n11-19 rungs 2 inner 15 reach 0..0\n"},
        // Side by side, one within a plain loop, and among loops that the passes fold.
        {"[->+<[->+<[-]]]>[->+<[->+<[.]]]", "1-15 rungs 2 inner 11 reach 0..1\n"
                                             "17-31 rungs 2 inner 27 reach 0..1\n"},
        {"[>[->+<[->+<[-]]]<.]", "3-17 rungs 2 inner 13 reach 0..1\n"},
        {"[>++[>+<-]<-][--[->+<[->+<[-]]]]", "17-31 rungs 2 inner 27 reach 0..1\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.program);
        LoopTree tree = build_loop_tree(r.program);
        mark_forms_and_ladders(tree, r.program, nullptr, {});
        std::string found;
        for (const auto& [node, ladder] : tree.ladders.at) {
            EXPECT_EQ(tree.nodes[node].pos, ladder.open);
            found += ladder_text(ladder);
        }
        EXPECT_EQ(found, r.ladders);
        EXPECT_EQ(found, ladders_of(r.program));
        // The forms are those of the walk for the forms alone.
        LoopTree alone = build_loop_tree(r.program);
        mark_loop_forms(alone, r.program, nullptr, {});
        mark_ladders(alone, r.program);
        EXPECT_EQ(print_loop_tree(tree, r.program), print_loop_tree(alone, r.program));
        // Without the ladders' pass, none.
        LoopTree without = build_loop_tree(r.program);
        mark_forms_and_ladders(without, r.program, nullptr,
                               CompileOptions{}.switch_off(Pass::ladders));
        EXPECT_TRUE(without.ladders.at.empty());
    }
}

std::vector<OpKind> kinds_of(const CompiledProgram& p) {
    std::vector<OpKind> kinds;
    for (const Op& op : p.ops) kinds.push_back(op.kind);
    return kinds;
}

TEST(LoopPasses, TheTranslationCarriesOutTheForms) {
    using enum OpKind;
    // A loop closed after its first pass: its operations, then the rest at its ].
    CompiledProgram p = compile_program("[>++[>+<-]<-]");
    EXPECT_EQ(kinds_of(p), (std::vector{loop_open, copy_block, closed_close, end_text}));
    const Op& close = p.ops[2];
    EXPECT_EQ(close.pos, 13);
    ASSERT_EQ(close.checks(), 1);  // one check: the cell to the right is 0
    EXPECT_EQ(p.terms[static_cast<std::size_t>(close.first_term())].offset, 1);
    EXPECT_EQ(p.terms[static_cast<std::size_t>(close.first_term())].value, 0);
    EXPECT_EQ(p.ops[0].partner(), 2);
    // A closed loop with inner copy and clear loops is a copy term of its block, whose factor
    // terms add to one cell and set two.
    p = compile_program("[<+++>->>>>>+++[->+++++<]>[-]<<<<<<]");
    ASSERT_EQ(kinds_of(p), (std::vector{copy_block, end_text}));
    ASSERT_EQ(p.ops[0].term_count, 4);
    EXPECT_EQ(p.terms[0].factor, 3);
    EXPECT_EQ(p.terms[1].keep, 255);
    EXPECT_EQ(p.terms[2].keep, 0);
    EXPECT_EQ(p.ops[0].offset, -1);  // its reach
    // A loop on a cell that a block or a loop before it left 0 is passed over as a whole.
    EXPECT_EQ(kinds_of(compile_program("[-][.>]")),
              (std::vector{block, skipped_loop, end_text}));
    p = compile_program("[,][>]");
    EXPECT_EQ(kinds_of(p), (std::vector{loop_open, input, loop_close, skipped_loop, end_text}));
    EXPECT_EQ(p.ops[3].pos, 4);
    EXPECT_EQ(p.ops[3].close_pos(), 6);
    // Not where mp moved in between, nor where the block changed the cell after its clear.
    EXPECT_EQ(kinds_of(compile_program("[,]>[,]"))[3], loop_open);
    EXPECT_EQ(kinds_of(compile_program("[-]+[,]"))[1], loop_open);
    // A conditional of more than one block keeps its ] as a conditional.
    EXPECT_EQ(kinds_of(compile_program("[[>++[>+<-]<-][-]]")),
              (std::vector{loop_open, loop_open, copy_block, closed_close, block, if_close,
                           end_text}));
}

TEST(LoopPasses, ALadderIsOneOperationInFrontOfItsLoopsAsTheyStand) {
    using enum OpKind;
    // The moves in front go with the ladder's [; the rungs and loops keep their operations,
    // for starts within them and for Loop pass; the innermost loop starts a unit of its own.
    CompiledProgram p = compile_program(">>[->+<[->+<[-]]]");
    ASSERT_EQ(kinds_of(p), (std::vector{ladder, block, loop_open, block, block, if_close,
                                        if_close, end_text}));
    const Op& l = p.ops[0];
    EXPECT_EQ(l.pos, 3);
    EXPECT_EQ(l.entry, 1);
    EXPECT_EQ(l.rungs(), 2);
    EXPECT_EQ(l.partner(), 6);      // its ]
    EXPECT_EQ(l.inner_ahead(), 4);  // the innermost loop, a clear
    EXPECT_EQ(p.ops[4].pos, 13);
    EXPECT_EQ(l.close_pos(), 17);
    EXPECT_EQ(l.offset, 0);
    EXPECT_EQ(l.limit, memory_size - 2);
    // A plain innermost loop, and one whose loops are a ladder of their own.
    EXPECT_EQ(kinds_of(compile_program("[->+<[->+<[>]]]")),
              (std::vector{ladder, block, loop_open, block, scan, loop_close, loop_close,
                           end_text}));
    p = compile_program("[->+<[->+<[-[-[-]]]]]");
    EXPECT_EQ(kinds_of(p), (std::vector{ladder, block, loop_open, block, ladder, block,
                                        loop_open, block, block, if_close, if_close, if_close,
                                        if_close, end_text}));
    EXPECT_EQ(p.ops[0].inner_ahead(), 4);
    EXPECT_EQ(p.ops[4].inner_ahead(), 4);
    // A ladder on a cell known to be 0 is passed over as any loop.
    EXPECT_EQ(kinds_of(compile_program("[-][->+<[->+<[-]]]")),
              (std::vector{block, skipped_loop, end_text}));
}

// Loops side by side on one cell after a loop's end are never entered: one skipped_loop passes
// over up to 32 of them, its close_pos() the first one's ], where Loop pass stops.
TEST(LoopPasses, LoopsSideBySideOnAZeroShareOneOperation) {
    using enum OpKind;
    CompiledProgram p = compile_program("[,][>] [<]\n[>.]");
    ASSERT_EQ(kinds_of(p), (std::vector{loop_open, input, loop_close, skipped_loop, end_text}));
    EXPECT_EQ(p.ops[3].pos, 4);
    EXPECT_EQ(p.ops[3].close_pos(), 6);
    std::string text = "[,]";
    for (int i = 0; i < 100; ++i) text += "[>]";
    const auto kinds = kinds_of(compile_program(text));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), skipped_loop), 4);  // 32 + 32 + 32 + 4
    // Not where anything stands between them.
    EXPECT_EQ(kinds_of(compile_program("[,][>]>[<]")),
              (std::vector{loop_open, input, loop_close, skipped_loop, scan, end_text}));
}

// The [ of a plain loop right inside the [ of another, with nothing between, is entered
// whenever that one is: the two share its loop_open, which the inner loop's ] goes back past.
// A ] of such an inner loop right after a loop's end passes, and makes no operation.
TEST(LoopPasses, BracketsNestedSideBySideShareOneOperation) {
    using enum OpKind;
    CompiledProgram p = compile_program("[[[,]]]");
    ASSERT_EQ(kinds_of(p), (std::vector{loop_open, input, loop_close, loop_close, end_text}));
    EXPECT_EQ(p.ops[0].partner(), 3);
    EXPECT_EQ(p.ops[2].partner(), 0);  // back past the run: the cell is not 0 there
    EXPECT_EQ(p.ops[2].pos, 5);
    EXPECT_EQ(p.ops[3].pos, 7);
    EXPECT_EQ(p.ops[3].partner(), 0);
    // The inner ] where the cell may not be 0 is a loop_close of its own.
    p = compile_program("[[,]-]");
    ASSERT_EQ(kinds_of(p), (std::vector{loop_open, input, loop_close, block, loop_close,
                                        end_text}));
    EXPECT_EQ(p.ops[2].partner(), 0);
    EXPECT_EQ(p.ops[0].partner(), 4);
    // Moves between the brackets, or a loop with a form, keep their [.
    EXPECT_EQ(kinds_of(compile_program("[>[,]]"))[1], loop_open);
    // A hundred loops nested: a loop_open and a ] per 32 of them, and the innermost ].
    p = compile_program(std::string(100, '[') + std::string(100, ']'));
    EXPECT_EQ(p.ops.size(), 4U + 4U + 1U + 1U);
}

// The tree with what the passes wrote on its loops, for failure messages and the printer's test.
std::string marked_tree_of(const std::string& text) {
    LoopTree tree = build_loop_tree(text);
    mark_loop_forms(tree, text, nullptr, {});
    mark_ladders(tree, text);
    return print_loop_tree(tree, text);
}

TEST(LoopTree, ThePrinterShowsWhatThePassesWroteOnTheLoops) {
    EXPECT_EQ(marked_tree_of("[->+<[->+<[-]]][>++[>+<-]<-]"),
              "loop 1-15 conditional ladder 2 rungs inner 11\n"
              "  block 2-5 ->+<\n"
              "  loop 6-14 conditional\n"
              "    block 7-10 ->+<\n"
              "    loop 11-13\n"
              "      block 12 -\n"
              "loop 16-28 closed after first\n"
              "  block 17-19 >++\n"
              "  loop 20-25\n"
              "    block 21-24 >+<-\n"
              "  block 26-27 <-\n");
}

// A block of more members than an operation holds ends there, and the rest is a block of its
// own, which moves mp on from where the first left it, checks its own reach and looks at the
// keyboard before it.
TEST(LoopPasses, ABlockLongerThanAnOperationHoldsIsBlocksOfTheirOwn) {
    using enum OpKind;
    // Each time round: a change of each of 32 cells, and one cell farther on; no two changes
    // of a cell close enough to fold into one term.
    std::string round;
    for (int i = 0; i < 32; ++i) round += "+>";
    round += std::string(31, '<');
    std::string text;
    for (int i = 0; i < 3000; ++i) text += round;
    const CompiledProgram p = compile_program(text);
    ASSERT_EQ(kinds_of(p), (std::vector{block, block, end_text}));
    constexpr std::int32_t most = 65280;  // the terms an operation holds, less a copy loop's
    constexpr std::int32_t rounds = most / 32;
    EXPECT_EQ(p.ops[0].term_count, most);
    EXPECT_EQ(p.ops[1].term_count, 3000 * 32 - most);
    // The first ends at its last change, before the move after it, which begins the second.
    EXPECT_EQ(p.ops[0].mp_move(), rounds - 1 + 31);
    EXPECT_EQ(p.ops[1].pos, static_cast<std::int32_t>((rounds - 1) * round.size() + 64));
    // The second looks at the keyboard first, as a loop's ] would.
    EXPECT_FALSE(p.ops[0].looks_first());
    EXPECT_TRUE(p.ops[1].looks_first());
}

// A loop whose body is one block is that block repeated, one operation from its [ to its ],
// with the moves in front of its [; a body of more than one operation keeps its [ and ].
TEST(LoopPasses, ALoopOfOneBlockIsThatBlockRepeated) {
    using enum OpKind;
    struct Row {
        const char* program;
        std::vector<OpKind> kinds;
        std::int32_t entry;  // of the loop's first operation
    };
    const Row rows[] = {
        {">>[->>+<]", {block_loop, end_text}, 1},
        {">>[->>[-]+<]", {block_loop, end_text}, 1},
        {">>[->>+<.]", {loop_open, block, output_terms, loop_close, end_text}, 1},
        {">>[->>+<[-],]", {loop_open, block, input, loop_close, end_text}, 1},
        {"[>>[->>+<]<]", {loop_open, block_loop, loop_close, end_text}, 1},
        // A conditional of one block is the block loop as well.
        {"+[[-]>[-]<]", {block, block_loop, end_text}, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.program) + "\n" + marked_tree_of(r.program));
        const CompiledProgram p = compile_program(r.program);
        ASSERT_EQ(kinds_of(p), r.kinds);
        const Op& first = p.ops[r.kinds[0] == block ? 1 : 0];
        EXPECT_EQ(first.entry, r.entry);
        EXPECT_EQ(first.pos, r.program[0] == '>' ? 3 : r.kinds[0] == block ? 2 : 1);
    }
    // The block loop keeps the moves in front of its [ and reaches to its ]; within a loop whose
    // [ is made, the moves before it are its own.
    CompiledProgram p = compile_program(">>[->>+<]");
    EXPECT_TRUE(p.ops[0].has_moves_in_front());
    EXPECT_EQ(p.ops[0].pre_shift, 2);
    EXPECT_EQ(p.ops[0].close_pos(), 9);
    p = compile_program("[>>[->>+<]<]");
    EXPECT_FALSE(p.ops[0].has_moves_in_front());
    EXPECT_EQ(p.ops[1].pos, 4);
    EXPECT_EQ(p.ops[1].entry, 2);
    EXPECT_EQ(p.ops[1].pre_shift, 2);
}

// Each term as "offset:keep:value:factor:mult".
std::vector<std::string> terms_of(const CompiledProgram& p) {
    std::vector<std::string> out;
    for (const Term& t : p.terms)
        out.push_back(std::to_string(t.offset) + ':' + std::to_string(t.keep) + ':' +
                      std::to_string(t.value) + ':' + std::to_string(t.factor) + ':' +
                      std::to_string(t.mult));
    return out;
}

TEST(LoopPasses, ABlockThatSetsACountComputesTheLoop) {
    using Terms = std::vector<std::string>;
    // [-]+++ leaves 3: the copy loop is three passes, plain terms; a loop on a 0 is nothing.
    CompiledProgram p = compile_program("[-]+++[->++<][->+<]");
    EXPECT_EQ(kinds_of(p), (std::vector{OpKind::block, OpKind::end_text}));
    EXPECT_EQ(terms_of(p), (Terms{"0:0:0:0:0", "1:255:6:0:0"}));
    // A copy loop's addition that a clear overwrites is dropped: the cell stays a term of the
    // copy loop that adds nothing, a cell it moves over.
    p = compile_program("+++[->+++<]>[-]<");
    EXPECT_EQ(kinds_of(p), (std::vector{OpKind::copy_block, OpKind::end_text}));
    EXPECT_EQ(terms_of(p), (Terms{"0:255:3:0:0", "0:0:0:1:1", "1:255:0:0:0", "1:0:0:0:0"}));
}

// The fields whose meaning depends on the kind are read through names that check the kind: a
// ladder's rungs, a scan's step or a partner asked of a block is a fault where assertions are
// on (the Debug and sanitizer builds), and each kind's own reads work.
TEST(Operations, EachKindsFieldsAreReadOfThatKindAlone) {
    const CompiledProgram p = compile_program("+[->+<]>[>]++[->+<[->+<[>+<]]]@");
    const Op* block = nullptr;
    const Op* scan = nullptr;
    const Op* ladder = nullptr;
    for (const Op& op : p.ops) {
        if (op.kind == OpKind::copy_block && !block) block = &op;
        if (op.kind == OpKind::scan) scan = &op;
        if (op.kind == OpKind::ladder) ladder = &op;
    }
    ASSERT_TRUE(block && scan && ladder);
    EXPECT_EQ(scan->scan_step(), 1);
    EXPECT_EQ(ladder->rungs(), 2);
    EXPECT_GT(ladder->inner_ahead(), 0);
    EXPECT_EQ(block->mp_move(), 1);
    EXPECT_DEBUG_DEATH((void)block->rungs(), "kind == OpKind::ladder");
    EXPECT_DEBUG_DEATH((void)block->scan_step(), "kind == OpKind::scan");
    EXPECT_DEBUG_DEATH((void)scan->partner(), "has_partner");
    EXPECT_DEBUG_DEATH((void)scan->first_term(), "holds_terms");
    EXPECT_DEBUG_DEATH((void)ladder->mp_move(), "starts_block");
}

}  // namespace
}  // namespace queltrix
