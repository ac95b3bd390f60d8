// Run and Loop pass that begin before the translation is made: the plain engine carries out the
// text until the translation counts as made, and the operations or the machine code go on from
// that very state. Random programs are handed over after every count of commands and must end
// as the plain engine alone ends them; a hand-over that does not happen shows in the commands
// the plain engine counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "run/code_in_the_making.h"
#include "core/debugger.h"
#include "run/native_code.h"
#include "engine_compare.h"
#include "machine_code_check.h"
#include "screen/console.h"

namespace queltrix {
namespace {

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

struct Start {
    std::string program;
    std::vector<std::string> keys;
    std::int32_t mp = 0;
    std::vector<std::pair<int, std::uint8_t>> cells;
    bool loop_pass = false;
};

// Programs of every command, loop idioms, nested loops, commentary and unmatched brackets,
// from a random mp (near the ends of memory at times) and random cells.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}

    Start start(bool loop_pass) {
        Start s;
        s.program = body(0) + "@";
        s.loop_pass = loop_pass;
        for (int i = pick(0, 3); i > 0; --i) s.keys.push_back(std::string(1, char(pick(4, 250))));
        const int where = pick(0, 9);
        s.mp = where == 0 ? pick(0, 4) : where == 1 ? memory_last - pick(0, 4) : pick(20, 200);
        for (int off = -8; off <= 8; ++off) {
            const int cell = s.mp + off;
            if (cell >= 0 && cell < memory_size && pick(0, 1) == 0)
                s.cells.emplace_back(cell, static_cast<std::uint8_t>(pick(0, 255)));
        }
        return s;
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

private:
    std::string body(int depth) {
        static const char* const idioms[] = {
            "[-]", "[->+<]", "[->>+<<]", "[>]", "[<<]", "[->+>+<<]", "[-<+>]", "[>+<-]",
            "+++", "---", ">>>>", "<<<<", "[>.<-]", "[,]", "[>>>>]", "[-]+", "++[>+++<-]>",
            // Outputs among a block's changes, which its operations carry out in order.
            "+.>-.<.", ".+.", ">.<.", "+.+.+.+.", ".[->+<].",
        };
        static const char singles[] = "+-<>.,+-<>ab\n";
        std::string out;
        for (int i = pick(1, depth == 0 ? 12 : 5); i > 0; --i) {
            const int what = pick(0, 99);
            if (what < 45)
                out += singles[pick(0, static_cast<int>(sizeof singles) - 2)];
            else if (what < 70)
                out += idioms[pick(0, static_cast<int>(std::size(idioms)) - 1)];
            else if (what < 95 && depth < 3)
                out += '[' + body(depth + 1) + (pick(0, 1) ? "-]" : "]");
            else
                out += what < 97 ? '[' : ']';
        }
        return out;
    }

    std::mt19937 m_rng;
};

struct Machine {
    Console console;
    KeyFeeder feeder;
    Debugger d{console};

    explicit Machine(const Start& s) : feeder(s.keys) {
        console.set_backend(&feeder);
        console.select_pages(output_page);
        d.load_text(s.program);
        d.build_line_index();
        for (auto [cell, value] : s.cells) d.memory[cell] = value;
        d.mp = s.mp;
        d.loop_pass_mode = s.loop_pass;
    }
};

// Where the run goes on: the operations while the machine code is still made (the code never
// counts as made), or the machine code once everything is made.
enum class Into { operations, machine_code };

// One call that began before the translation and counts it made after `after` commands.
void hand_over_after(const Start& s, const Machine& plain, std::uint64_t after, Into into) {
    Machine fast(s);
    fast.d.start_translation();
    fast.d.run_state.native = into == Into::machine_code;
    fast.d.run_state.hand_over_at =
        RunState::HandOver{after, into == Into::machine_code ? 0 : never};
    fast.d.run_state.meter.limit = std::uint64_t{1} << 24;
    fast.d.execute();
    expect_same(plain, fast);
    // The plain engine stops where the translation counts as made, and never takes it back.
    EXPECT_EQ(fast.d.run_state.meter.commands, std::min(after, plain.d.run_state.meter.commands));
    if (after >= plain.d.run_state.meter.commands || into == Into::operations) return;
    // A start outside the text ends the call before any engine begins.
    EXPECT_FALSE(fast.d.compiled.ops.empty()) << "the translation was not taken";
    EXPECT_TRUE(machine_code_made(fast.d));
}

// The counts of commands after which the translation counts as made: every one up to 40, then
// spread over the rest of the run, and its last command.
std::vector<std::uint64_t> hand_over_points(std::uint64_t commands, Generator& gen) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 0; n <= std::min<std::uint64_t>(commands, 40); ++n) points.push_back(n);
    for (int i = 0; i < 6 && commands > 40; ++i)
        points.push_back(static_cast<std::uint64_t>(gen.pick(41, static_cast<int>(commands))));
    if (commands > 0) points.push_back(commands - 1);
    return points;
}

void compare_hand_overs(bool loop_pass, Into into, std::uint32_t seed) {
    Generator gen(seed);
    int compared = 0, handed_over = 0;
    while (compared < 400 && !::testing::Test::HasFailure()) {
        const Start s = gen.start(loop_pass);
        Machine plain(s);
        plain.d.run_state.meter.limit = 3000;
        plain.d.execute();
        if (plain.d.status_text == "lim") continue;  // maybe endless
        SCOPED_TRACE("program \"" + s.program + "\", mp " + std::to_string(s.mp));
        for (std::uint64_t after : hand_over_points(plain.d.run_state.meter.commands, gen)) {
            SCOPED_TRACE("handed over after " + std::to_string(after) + " commands");
            hand_over_after(s, plain, after, into);
            handed_over += after < plain.d.run_state.meter.commands;
            if (::testing::Test::HasFailure()) return;
        }
        ++compared;
    }
    EXPECT_GT(handed_over, 6000);
}

TEST(HandOver, RunIntoMachineCodeAfterAnyCommandEndsAsThePlainEngine) {
    compare_hand_overs(false, Into::machine_code, 20261224u);
}

TEST(HandOver, RunIntoTheOperationsAfterAnyCommandEndsAsThePlainEngine) {
    compare_hand_overs(false, Into::operations, 20261225u);
}

TEST(HandOver, LoopPassIntoMachineCodeAfterAnyCommandStopsAsThePlainEngine) {
    compare_hand_overs(true, Into::machine_code, 20261226u);
}

TEST(HandOver, LoopPassIntoTheOperationsAfterAnyCommandStopsAsThePlainEngine) {
    compare_hand_overs(true, Into::operations, 20261227u);
}

// Programs that run long enough for the operations to look at the keyboard many times (a scan
// that never moves keeps the nest from being computed in closed form; outputs keep it from
// being folded): from the plain engine into the operations after 100 commands, then into the
// machine code at one of those looks; and the call ends as the plain engine ends it.
TEST(HandOver, FromTheOperationsIntoMachineCodeAtALook) {
    for (const char* program : {"-[>-[>++[>+<-]>>[>]<<<-]<-]>>.[-]<+[->+<]>.@",
                                "-[>-[>+.>.<-.+<-]<-]>>.[-]<+[->+<]>.@"}) {
        SCOPED_TRACE(program);
        Start s;
        s.program = program;
        for (bool loop_pass : {false, true}) {
            s.loop_pass = loop_pass;
            Machine plain(s);
            plain.d.execute();
            ASSERT_EQ(plain.d.status_text, loop_pass ? "" : "end");
            for (std::uint64_t look = 1; look <= 3; ++look) {
                SCOPED_TRACE(std::string(loop_pass ? "loop pass" : "run") + ", at look " +
                             std::to_string(look));
                Machine fast(s);
                fast.d.start_translation();
                fast.d.run_state.native_counts_looks = true;
                fast.d.run_state.hand_over_at = RunState::HandOver{100, look * break_interval};
                fast.d.execute();
                expect_same(plain, fast);
                EXPECT_EQ(fast.d.run_state.meter.commands,
                          std::min<std::uint64_t>(100, plain.d.run_state.meter.commands));
                // Loop pass stops after its first loop, long before the operations look.
                if (loop_pass) continue;
                EXPECT_GT(fast.d.run_state.meter.looks, look);
                EXPECT_FALSE(fast.d.compiled.ops.empty()) << "the machine code was not taken";
                EXPECT_TRUE(machine_code_made(fast.d));
            }
        }
    }
}

// Loop pass makes its machine code the first time it needs it, which may take seconds: one that
// began before the translation stays in the operations to its end, however many of their looks
// find the machine code made, and the next one takes it. The loop here never ends, and no
// loop is left in it: the meter's limit ends the call.
TEST(HandOver, LoopPassStaysInTheOperationsToItsEnd) {
    Start s;
    s.program = "+[>+<]@";
    s.loop_pass = true;
    Machine fast(s);
    fast.d.start_translation();
    fast.d.run_state.native_counts_looks = true;
    fast.d.run_state.hand_over_at = RunState::HandOver{10, break_interval};
    fast.d.run_state.meter.limit = 4 * break_interval;
    fast.d.execute();
    EXPECT_EQ(fast.d.status_text, "lim");
    EXPECT_EQ(fast.d.run_state.meter.commands, 10u);
    EXPECT_EQ(fast.d.run_state.meter.looks, 4u);
    EXPECT_TRUE(fast.d.compiled.ops.empty()) << "Loop pass went on in machine code";
    fast.d.run_state.meter.limit = 8 * break_interval;
    fast.d.execute();
    EXPECT_EQ(fast.d.status_text, "lim");
    EXPECT_FALSE(fast.d.compiled.ops.empty()) << "the next Loop pass did not take it";
    EXPECT_TRUE(machine_code_made(fast.d));
}

// Ctrl-C typed before a Run that begins before the translation: at the plain engine's first look
// at the keyboard it stops the Run where the plain engine alone stops; where the translation
// counts as made before that look, the hand-over looks first, and the Run stops there, on the
// command after the count, and goes on to the plain engine's end when run again.
TEST(HandOver, CtrlCInThePlainPartAndAtTheHandOver) {
    // The plain engine first looks at its fifth ], once 4 * 20003 characters have been passed
    // back over.
    const std::string wide = "++++++[" + std::string(20000, 'x') + "-]";
    const std::string program = wide + "++++++[>++++<-]>.[-]<+[>+<-]>.@";
    Start s;
    s.program = program;
    Machine plain(s);
    plain.console.push_key("\3");
    plain.d.execute();
    ASSERT_EQ(plain.d.status_text, "brk");
    const std::uint64_t plain_look = plain.d.run_state.meter.commands;
    Machine plain_to_end(s);
    plain_to_end.d.execute();
    ASSERT_EQ(plain_to_end.d.status_text, "end");
    for (Into into : {Into::operations, Into::machine_code}) {
        for (std::uint64_t after : {std::uint64_t{1}, std::uint64_t{3}, plain_look - 1,
                                    plain_look, plain_look + 1, plain_look + 30}) {
            SCOPED_TRACE(std::string(into == Into::machine_code ? "machine code" : "operations") +
                         ", made after " + std::to_string(after) + " commands");
            Machine fast(s);
            fast.d.start_translation();
            fast.d.run_state.native = into == Into::machine_code;
            fast.d.run_state.hand_over_at =
                RunState::HandOver{after, into == Into::machine_code ? 0 : never};
            fast.console.push_key("\3");
            fast.d.execute();
            EXPECT_EQ(fast.d.status_text, "brk");
            if (after > plain_look) {
                expect_same(plain, fast);
                EXPECT_EQ(fast.d.run_state.meter.commands, plain_look);
                continue;
            }
            EXPECT_EQ(fast.d.run_state.meter.commands, after);
            EXPECT_TRUE(fast.d.compiled.ops.empty()) << "the hand-over came before Ctrl-C";
            fast.d.execute();
            expect_same(plain_to_end, fast);
            EXPECT_EQ(fast.d.run_state.meter.commands, after);
        }
    }
}

// Types Ctrl-C once the plain engine has carried out `commands` commands.
class CtrlCAfter : public ConsoleBackend {
public:
    CtrlCAfter(const Debugger& d, std::uint64_t commands) : m_d(d), m_commands(commands) {}
    void sync(Console& console, int) override {
        if (m_typed || m_d.run_state.meter.commands < m_commands) return;
        m_typed = true;
        console.push_key("\3");
    }

private:
    const Debugger& m_d;
    std::uint64_t m_commands;
    bool m_typed = false;
};

// Without a test's setting, the translation's thread says when it is made: a Run of a long
// program begun at once goes on in the machine code as soon as a look at the keyboard finds it
// made, well before the plain engine could have carried out more than a small part of it
// (tens of billions of commands alone). Two megabytes of loops passed over after it, and a
// megabyte of loops of their own each after the @, keep the translation at work for a while
// after the Run has begun.
TEST(HandOver, ARunThatOutlastsTheTranslationEndsInIt) {
    Start s;
    s.program = "-[>-[>-[>-[>+>+<<-]>[<+>-]<<-]<-]<-]>>>>.";
    for (int i = 0; i < 1'000'000; ++i) s.program += "[]";
    s.program += "@";
    for (int i = 0; i < 200'000; ++i) s.program += "[-.]>";
    Machine fast(s);
    fast.d.start_translation();
    constexpr std::uint64_t give_up = 1'000'000'000;
    CtrlCAfter ctrl_c(fast.d, give_up);
    fast.console.set_backend(&ctrl_c);
    fast.d.execute();
    EXPECT_GT(fast.d.run_state.meter.commands, 0u) << "the Run waited for the translation";
    EXPECT_LT(fast.d.run_state.meter.commands, give_up) << "the Run did not hand over";
    Machine translated(s);
    translated.d.compiled = compile_program(translated.d.source_text);
    translated.d.execute();
    ASSERT_EQ(translated.d.status_text, "end");
    expect_same(translated, fast);
}

// Loop pass on a long program does not wait for its machine code: the calls carry out the
// operations while the code is made on a thread of its own, and the first call that finds it
// made takes it. Every call stops where the plain engine's stops.
TEST(HandOver, LoopPassOnALongProgramGoesOnWhileItsCodeIsMade) {
    if (!has_code_generator) GTEST_SKIP() << "no code generator on this machine";
    Start s;
    for (int i = 0; i < 40'000; ++i) s.program += "++[-.]>";
    s.program += "@";
    s.loop_pass = true;
    Machine plain(s);
    Machine fast(s);
    fast.d.compiled = compile_program(fast.d.source_text);
    ASSERT_GE(fast.d.compiled.ops.size(), ops_made_apart);
    auto both_stop = [&] {
        plain.d.execute();  // no translation: the plain engine
        fast.d.execute();
        expect_same(plain, fast);
    };
    both_stop();
    EXPECT_EQ(fast.d.run_state.native_loop_pass_code, nullptr) << "the call waited for the code";
    ASSERT_NE(fast.d.run_state.loop_pass_code_making, nullptr) << "no code in the making";
    both_stop();
    fast.d.run_state.loop_pass_code_making->wait();
    both_stop();
    EXPECT_NE(fast.d.run_state.native_loop_pass_code, nullptr) << "the code made was not taken";
    EXPECT_EQ(fast.d.run_state.loop_pass_code_making, nullptr);
    EXPECT_TRUE(machine_code_made(fast.d));
    for (int i = 0; i < 20; ++i) both_stop();
}

}  // namespace
}  // namespace queltrix
