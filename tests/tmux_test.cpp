// queltrix in a real terminal: each test starts the program in a detached, private tmux
// server of 80 x 25, types keys, and reads the screen and the pane's state back. Every wait
// polls for what it waits for, with a generous deadline for busy machines.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_processes.h"

namespace queltrix {
namespace {

using namespace std::chrono_literals;

struct Output {
    int status = -1;
    std::string text;
};

// Runs a program (no shell) and collects its standard output.
Output run(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Output result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string shell_quote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A private tmux server running queltrix on a small program file in a directory of its own.
class TmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_processes::watch();
        ASSERT_EQ(run({"tmux", "-V"}).status, 0) << "tmux is not installed";
        new_server();
        m_dir = std::filesystem::temp_directory_path() / m_socket;
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "hello.bf") << "++++++++[>++++++++<-]>+.@\n";
    }

    void TearDown() override {
        if (m_socket.empty()) return;
        tmux({"kill-server"});
        test_processes::expect_all_ended();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Leaves the current server (if any) and names a new one: a server that is shutting down
    // may still hold its socket for a moment.
    void new_server() {
        if (!m_socket.empty()) tmux({"kill-server"});
        static int counter = 0;
        m_socket = "queltrix-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    Output tmux(std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "-u", "TMUX", "tmux", "-L", m_socket, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // A session of 80 x 25 in the test's directory, running the shell command.
    bool new_session(const std::string& command) {
        return tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "25", "-c", m_dir.string(), command}).status == 0;
    }

    // Starts queltrix from a shell that notes the terminal's modes before and after it and
    // then its exit status, and waits until queltrix has taken the screen over. The program
    // may carry redirections; feed, a command whose output is piped into queltrix.
    void start(const std::string& program = "hello.bf", const std::string& feed = "") {
        const std::string command = "stty -g > modes.before; " + (feed.empty() ? "" : feed + " | ") +
                                    shell_quote(QUELTRIX_BINARY) + " " + program +
                                    "; s=$?; stty -g > modes.after; echo \"[status $s]\"; exec sleep 600";
        ASSERT_TRUE(new_session(command));
        ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; }))
            << "the alternate screen was never entered; screen:\n"
            << screen();
    }

    // The queltrix process: the one of that name among the pane's shell's descendants (a
    // feeding command and a shell of the test's own may stand beside or between them).
    pid_t queltrix_pid() {
        std::vector<std::string> tree = {state("#{pane_pid}")};
        for (std::size_t i = 0; i < tree.size(); ++i) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
                std::istringstream fields(line.substr(line.rfind(')') + 2));
                std::string state_letter, parent;
                fields >> state_letter >> parent;
                if (parent != tree[i]) continue;
                const std::string pid = entry.path().filename().string();
                if (line.find("(queltrix)") != std::string::npos) return std::stoi(pid);
                tree.push_back(pid);
            }
        }
        return 0;
    }

    // A signal is delivered once the process has none of it pending any more.
    static bool delivered(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
                line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos)
                return false;
        }
        return true;
    }

    std::string state(const std::string& format) {
        std::string text = tmux({"display", "-p", "-t", "t", format}).text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).text; }
    std::string screen_with_colours() { return tmux({"capture-pane", "-p", "-e", "-t", "t"}).text; }
    void send(const std::string& key) { ASSERT_EQ(tmux({"send-keys", "-t", "t", key}).status, 0); }
    // Keys in one send-keys: the pane gets their bytes in one write, as from a paste or a busy
    // machine, and the program reads them together.
    void send_burst(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        ASSERT_EQ(tmux(args).status, 0);
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // After queltrix has ended: its status, the terminal's modes as before, the main screen
    // and the cursor visible.
    void expect_ended(const std::string& status) {
        const std::string marker = "[status " + status + "]";
        ASSERT_TRUE(wait_until([&] { return screen().find("[status ") != std::string::npos; }))
            << "queltrix did not end; screen:\n" << screen();
        EXPECT_NE(screen().find(marker), std::string::npos) << screen();
        EXPECT_EQ(state("#{alternate_on} #{cursor_flag}"), "0 1");
        EXPECT_EQ(read_file(m_dir / "modes.after"), read_file(m_dir / "modes.before")) << "terminal modes";
    }

    // As expect_ended, and page 0's text above the shell's next line.
    void expect_terminal_given_back(const std::string& status, const std::string& file = "HELLO.BF") {
        expect_ended(status);
        if (HasFatalFailure()) return;
        const std::string marker = "[status " + status + "]";
        const std::string text = screen();
        const auto banner = text.find("VARNO Debugger, version 0.21.");
        const auto input_file = text.find("Input file: " + file);
        EXPECT_NE(banner, std::string::npos) << text;
        EXPECT_NE(input_file, std::string::npos) << text;
        EXPECT_LT(banner, input_file);
        EXPECT_LT(input_file, text.find(marker));
    }

    // The screen as cells, read back from the capture's stream of text and colour changes.
    struct Cell {
        std::string glyph;
        int fg = 7, bg = 0;
        bool blink = false;
    };
    std::vector<std::vector<Cell>> cells() {
        std::vector<std::vector<Cell>> rows(1);
        const std::string text = screen_with_colours();
        Cell pen;
        // The terminal's colour order back to the PC's; the mapping is its own inverse.
        static constexpr int pc_order[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        for (std::size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\n') {
                rows.emplace_back();
                ++i;
            } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
                std::size_t end = text.find('m', i);
                std::istringstream params(text.substr(i + 2, end - i - 2));
                for (std::string p; std::getline(params, p, ';');) {
                    int n = p.empty() ? 0 : std::stoi(p);
                    if (n == 0) pen = Cell{};
                    if (n == 5) pen.blink = true;
                    if (n == 25) pen.blink = false;
                    if (n >= 30 && n <= 37) pen.fg = pc_order[n - 30];
                    if (n >= 90 && n <= 97) pen.fg = 8 + pc_order[n - 90];
                    if (n >= 40 && n <= 47) pen.bg = pc_order[n - 40];
                    if (n == 39) pen.fg = 7;
                    if (n == 49) pen.bg = 0;
                }
                i = end + 1;
            } else {
                std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                Cell cell = pen;
                cell.glyph = text.substr(i, len);
                rows.back().push_back(cell);
                i += len;
            }
        }
        return rows;
    }
    // Columns first to last (1-based) of a row (1-based) as text; the capture drops trailing
    // blanks, so missing cells read as blanks.
    static std::string row_text(const std::vector<std::vector<Cell>>& screen, int row, int first, int last) {
        std::string out;
        for (int c = first; c <= last; ++c) {
            const auto& r = screen[row - 1];
            out += c <= static_cast<int>(r.size()) ? r[c - 1].glyph : " ";
        }
        return out;
    }
    // Waits until the screen shows the text at the row, and returns the screen.
    std::vector<std::vector<Cell>> wait_for_row(int row, int first, const std::string& text) {
        std::vector<std::vector<Cell>> now;
        const int last = first - 1 + static_cast<int>(utf8_length(text));
        bool seen = wait_until([&] {
            now = cells();
            return static_cast<int>(now.size()) >= row && row_text(now, row, first, last) == text;
        });
        EXPECT_TRUE(seen) << "waited for row " << row << " to show \"" << text << "\"; screen:\n" << screen();
        return now;
    }
    static std::size_t utf8_length(const std::string& s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }

    std::string m_socket;
    std::filesystem::path m_dir;
};

TEST_F(TmuxTest, DebuggerScreensCellForCellInARealTerminal) {
    std::ofstream(m_dir / "demo.bf") << "demo\n++++++++[>++++++++<-]>+.,.@\n";
    start("demo.bf");
    if (HasFatalFailure()) return;
    auto s = wait_for_row(24, 2, "─[   ]─[g: 0  ip:0  t0:0  t1:0  t2:0  r1:0  r2:0  r3:0  r4:0  im:0  MP:g_  a]──");
    ASSERT_GE(s.size(), 25u);
    EXPECT_EQ(row_text(s, 1, 1, 4), "demo");
    EXPECT_EQ(s[0][0].bg, 0);
    // The line of the next command on blue, the command white on red.
    EXPECT_EQ(row_text(s, 2, 1, 26), "++++++++[>++++++++<-]>+.,.");
    EXPECT_EQ(s[1][0].fg, 15);
    EXPECT_EQ(s[1][0].bg, 4);
    for (int c = 2; c <= 26; ++c) {
        EXPECT_EQ(s[1][c - 1].fg, 7) << c;
        EXPECT_EQ(s[1][c - 1].bg, 1) << c;
    }
    EXPECT_EQ(s[23][0].bg, 5) << "the input echo cell";
    for (int c = 2; c <= 80; ++c) {
        EXPECT_EQ(s[23][c - 1].fg, 8) << c;
        EXPECT_EQ(s[23][c - 1].bg, 3) << c;
    }
    EXPECT_EQ(row_text(s, 25, 1, 80),
              " Esc=Exit  F2=Reset  F3=Memory  F4=Output  F5=Step  Alt-F5=Loop pass  Sh-F5=Run ");
    EXPECT_EQ(s[24][5].fg, 14);
    EXPECT_EQ(s[24][5].bg, 3);
    EXPECT_EQ(state("#{cursor_x},#{cursor_y} #{cursor_flag}"), "0,1 1");

    send("F5");
    s = wait_for_row(24, 9, "[g: 1 ");
    EXPECT_EQ(s[1][1].bg, 4) << "the highlight moved to the second +";

    // Run: the output page with the program's output, then its prompt; the , takes a key.
    send("S-F5");
    send("z");
    s = wait_for_row(5, 1, "Press any key to continue...");
    EXPECT_EQ(row_text(s, 4, 1, 2), "Az");
    send("Escape");
    s = wait_for_row(24, 2, "─[end]─[g: 0  ip:122t0:0  t1:0  t2:0  r1:0  r2:0  r3:0  r4:0  im:0  MP:ip  b]──");
    for (int c = 4; c <= 6; ++c) {
        EXPECT_EQ(s[23][c - 1].fg, 15);
        EXPECT_EQ(s[23][c - 1].bg, 4);
        EXPECT_TRUE(s[23][c - 1].blink);
    }
    EXPECT_EQ(s[1][26].bg, 4) << "the @ is the next command";

    send("F3");
    s = wait_for_row(1, 1, "0    │00 7A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 │.z..............");
    EXPECT_EQ(s[0][9].bg, 1) << "the cell under the pointer is marked";
    EXPECT_EQ(s[0][56].bg, 1);
    EXPECT_EQ(row_text(s, 25, 1, 8), " F3=Code");
    send("Escape");
    wait_for_row(24, 2, "─[end]─");

    send("F4");
    wait_for_row(4, 1, "Az");
    send("F5");  // any key only ends the output page
    wait_for_row(24, 2, "─[end]─");

    send("F2");
    s = wait_for_row(24, 2, "─[   ]─[g: 0  ip:0 ");
    EXPECT_EQ(s[1][0].bg, 4) << "Reset puts the highlight back on the first command";

    send("Escape");
    expect_terminal_given_back("0", "DEMO.BF");
    EXPECT_NE(screen().find("Az\nPress any key to continue..."), std::string::npos) << screen();
}

// Standard input and output redirected: the screen and the keys are the terminal's, , reads
// the file's bytes before it waits for a key, Reset replays them, and the file that standard
// output goes to gets the bytes the program wrote and nothing of the debugger's.
TEST_F(TmuxTest, InputFromAFileOutputToAFile) {
    std::ofstream(m_dir / "prog.bf") << ",.,.,.@\n";
    std::ofstream(m_dir / "input") << "ab";
    start("prog.bf < input > out.txt");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─[g: 0 ");
    // The size is the terminal's, not standard output's.
    ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "70", "-y", "20"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return screen().find("this one is 70 x 20") != std::string::npos; })) << screen();
    ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "80", "-y", "25"}).status, 0);
    wait_for_row(24, 2, "─[   ]─[g: 0 ");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "Sh-F5" : "F2, Sh-F5");
        if (run == 1) send("F2");
        send("S-F5");
        // Both bytes of the file are used, then the third , waits for a key.
        auto s = wait_for_row(4 + 2 * run, 1, "ab ");
        EXPECT_EQ(row_text(s, 5 + 2 * run, 1, 5), "     ") << "no prompt: the run waits";
        send("z");
        wait_for_row(5 + 2 * run, 1, "Press any key to continue...");
        send("x");
        wait_for_row(24, 2, "─[end]─");
    }
    send("Escape");
    expect_ended("0");
    EXPECT_EQ(read_file(m_dir / "out.txt"), "abzabz");
    EXPECT_EQ(screen().find("VARNO"), std::string::npos) << "the page is left neither in the file nor below the prompt";
}

TEST_F(TmuxTest, APipedByteIsEchoedByAStep) {
    std::ofstream(m_dir / "prog.bf") << ",.@\n";
    start("prog.bf", "printf Z");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("F5");
    auto s = wait_for_row(24, 1, "Z─[   ]─[g: 90 ");
    EXPECT_EQ(s[23][0].bg, 5) << "the input echo cell";
    send("Escape");
    expect_terminal_given_back("0", "PROG.BF");
}

// Enter at `,` is 13, as the terminal sends it: the debugger's raw mode turns no CR into a
// line feed. 13 and the 52 "+" after it make "A", where a line feed would make ">".
TEST_F(TmuxTest, EnterAtInputIsThirteen) {
    std::ofstream(m_dir / "enter.bf") << "," + std::string(52, '+') + ".@\n";
    start("enter.bf");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    send("Enter");
    auto s = wait_for_row(5, 1, "Press any key to continue...");
    EXPECT_EQ(row_text(s, 4, 1, 2), "A ") << screen();
    send("x");
    wait_for_row(24, 2, "─[end]─[g: 65 ");
    send("Escape");
    expect_terminal_given_back("0", "ENTER.BF");
    EXPECT_NE(screen().find("Input file: ENTER.BF\nA\nPress any key to continue..."), std::string::npos) << screen();
}

// An endless input (yes) is read only as far as the program takes it.
TEST_F(TmuxTest, AnEndlessPipeFeedsAnEndlessRun) {
    std::ofstream(m_dir / "prog.bf") << "+[,.]\n";
    start("prog.bf", "yes");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    wait_for_row(10, 1, "y");
    send("C-c");
    // The output has scrolled: the prompt's line break leaves it on row 23.
    wait_for_row(23, 1, "Press any key to continue...");
    send("x");
    wait_for_row(24, 2, "─[brk]─");
    send("Escape");
    expect_ended("0");
}

// A pipe that gives nothing yet: the run waits for it, Ctrl-C stops it on the , (no key is
// input while the pipe is open, and a key typed meanwhile is dropped), and a later run takes
// the byte once it has come.
TEST_F(TmuxTest, CtrlCStopsARunThatWaitsForASlowPipe) {
    std::ofstream(m_dir / "prog.bf") << ",.@\n";
    const auto fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // open, nothing written
    ASSERT_GE(writer, 0);
    start("prog.bf < fifo");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    // Not input, as the , waits for the pipe: the key is dropped, and the prompt waits.
    send("a");
    send("C-c");
    wait_for_row(5, 1, "Press any key to continue...");
    send("x");
    auto s = wait_for_row(24, 2, "─[brk]─[g: 0 ");
    EXPECT_EQ(s[0][0].bg, 4) << "the highlight on the ,";
    ASSERT_EQ(::write(writer, "Q", 1), 1);
    send("S-F5");
    s = wait_for_row(6, 1, "Q");
    EXPECT_EQ(row_text(s, 5, 1, 28), "Press any key to continue...");
    send("x");
    wait_for_row(24, 2, "─[end]─");
    ::close(writer);
    send("Escape");
    expect_terminal_given_back("0", "PROG.BF");
}

// Piped input that cannot be kept for F2 (its temporary file cannot be made) is cut short:
// the output page and standard error say so, and the debugger ends with status 1.
TEST_F(TmuxTest, PipedInputThatCannotBeKeptEndsWithStatus1) {
    std::ofstream(m_dir / "prog.bf") << "+[,]@\n";
    start("prog.bf 2> errors", "export TMPDIR=missing-dir; yes");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    // The input ends after the bytes held in memory; the , then waits for a key.
    EXPECT_TRUE(wait_until([&] { return screen().find("Error: cannot keep the input") != std::string::npos; }))
        << screen();
    send("C-c");
    wait_until([&] { return screen().find("Press any key to continue...") != std::string::npos; });
    send("x");
    wait_for_row(24, 2, "─[brk]─");
    send("Escape");
    expect_terminal_given_back("1", "PROG.BF");
    std::ifstream errors(m_dir / "errors");
    const std::string text((std::istreambuf_iterator<char>(errors)), {});
    EXPECT_NE(text.find("missing-dir"), std::string::npos) << text;
}

// A Run that waits at , for keys takes the keys typed as input until Ctrl-C, which stops it
// on the , ("brk"); in a step, Ctrl-C at the , is the key 3. The keys before the Ctrl-C come in
// one burst, which the program reads in order, the exit keys among them. The time from the burst
// to the prompt is written to the log (the capture's polling bounds it from above).
TEST_F(TmuxTest, CtrlCStopsARunWaitingForKeysAndIsTheKey3InAStep) {
    std::ofstream(m_dir / "prog.bf") << "+[,[-]+]@\n";
    start("prog.bf");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    const auto sent = std::chrono::steady_clock::now();
    send_burst({"a", "Escape", "C-q", "b", "C-c"});
    wait_for_row(5, 1, "Press any key to continue...");
    std::cout << "Keys and Ctrl-C to prompt: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
              << " ms\n";
    send("x");
    auto s = wait_for_row(24, 2, "─[brk]─[g: 1 ");
    EXPECT_EQ(s[0][2].bg, 4) << "the highlight on the ,";
    send("F5");
    wait_for_row(24, 2, "─[inp]─");
    send("C-c");
    s = wait_for_row(24, 2, "─[   ]─[g: 3 ");
    EXPECT_EQ(s[0][3].bg, 4) << "the step went on past the ,";
    send("Escape");
    expect_terminal_given_back("0", "PROG.BF");
}

// Keys sent in one burst to a Run, a Loop pass or a step: the program reads the keys before
// the Ctrl-C in order, and what it has not read of them when the Ctrl-C stops it is dropped; the
// keys after the Ctrl-C go to the prompt and the key loop. An exit key read as input, or dropped,
// leaves the debugger running. The output page shows afterwards (F4) what the program read.
TEST_F(TmuxTest, KeysSentInOneBurstReachTheProgramInOrderBeforeCtrlC) {
    struct Row {
        const char* program;
        std::vector<std::string> first;  // sent before the burst, which waits for them to be taken
        std::vector<std::string> burst;
        std::string want_read;  // the program's output, as the output page's row shows it
        bool prompt_waits;      // else the debugger page shows want_bar after the burst
        std::string want_bar;
        std::vector<std::string> then;  // keys sent one at a time, until the bar shows want_end
        std::string want_end;
    };
    const Row rows[] = {
        {"+[,.]@", {"S-F5"}, {"x", "y", "C-q", "C-c"}, "xy◄  ", true, "", {"z"}, "─[brk]─"},
        {"+[,.[-]+]@", {}, {"S-F5", "a", "b", "c", "d", "C-c"}, "abcd ", true, "", {"z"}, "─[brk]─"},
        {"+[]@", {}, {"S-F5", "a", "C-q", "C-c", "z"}, "     ", false, "─[brk]─", {}, "─[brk]─"},
        {"+[,.]@", {}, {"S-F5", "a", "C-c", "b", "F5"}, "a    ", false, "─[inp]─", {"q"}, "─[   ]─[g: 113"},
        {"+[,.]@", {}, {"M-F5", "a", "C-q", "C-c", "F5"}, "a◄   ", false, "─[inp]─", {"q"}, "─[   ]─[g: 113"},
        {",@", {}, {"F5", "C-c"}, "     ", false, "─[   ]─[g: 3 ", {}, "─[   ]─[g: 3 "},
    };
    for (const Row& r : rows) {
        std::string what = r.program;
        for (const std::string& key : r.burst) what += " " + key;
        SCOPED_TRACE(what);
        new_server();
        std::ofstream(m_dir / "prog.bf") << r.program << "\n";
        start("prog.bf");
        if (HasFatalFailure()) return;
        wait_for_row(24, 2, "─[   ]─");
        for (const std::string& key : r.first) send(key);
        if (!r.first.empty()) wait_for_row(3, 1, "Input file: PROG.BF");
        send_burst(r.burst);
        if (r.prompt_waits) {
            auto s = wait_for_row(5, 1, "Press any key to continue...");
            EXPECT_EQ(row_text(s, 4, 1, 5), r.want_read);
        } else {
            wait_for_row(24, 2, r.want_bar);
        }
        for (const std::string& key : r.then) send(key);
        wait_for_row(24, 2, r.want_end);
        send("F4");
        auto s = wait_for_row(3, 1, "Input file: PROG.BF");
        EXPECT_EQ(row_text(s, 4, 1, 5), r.want_read);
        send("x");
        wait_for_row(24, 2, r.want_end);
        send("Escape");
        expect_terminal_given_back("0", "PROG.BF");
        if (HasFatalFailure()) return;
    }
}

TEST_F(TmuxTest, EndlessRunShowsItsOutputLiveAndStopsAtCtrlC) {
    // Writes A, then loops for ever.
    std::ofstream(m_dir / "endless.bf") << "++++++++[>++++++++<-]>+.[>+<]\n";
    start("endless.bf");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");
    // The output reaches the screen while the run goes on, long before it ends.
    auto s = wait_for_row(4, 1, "A");
    EXPECT_EQ(row_text(s, 5, 1, 5), "     ") << "no prompt yet: the run is still going";
    send("C-c");
    wait_for_row(5, 1, "Press any key to continue...");
    send("x");
    s = wait_for_row(24, 2, "─[brk]─");
    EXPECT_EQ(s[23][3].bg, 4);
    // The highlight is on the next command not yet carried out, somewhere in the loop.
    int marked = 0;
    for (int c = 25; c <= 29; ++c) marked += s[0][c - 1].bg == 4;
    EXPECT_EQ(marked, 1) << screen();
    send("Escape");
    expect_terminal_given_back("0", "ENDLESS.BF");
}

TEST_F(TmuxTest, EachExitKeyGivesTheTerminalBack) {
    for (const std::string key : {"Escape", "C-q", "C-x", "M-x", "M-q"}) {
        SCOPED_TRACE(key);
        start();
        if (HasFatalFailure()) return;
        send(key);
        expect_terminal_given_back("0");
        new_server();
    }
}

TEST_F(TmuxTest, InterruptKeysAreOnlyKeys) {
    start();
    if (HasFatalFailure()) return;
    // With the terminal's signal keys left on, these would interrupt, stop or quit it.
    for (const std::string key : {"C-c", "C-z", "C-\\", "C-s"}) send(key);
    send("C-q");
    expect_terminal_given_back("0");
}

TEST_F(TmuxTest, SigtermGivesTheTerminalBack) {
    start();
    if (HasFatalFailure()) return;
    const pid_t pid = queltrix_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expect_terminal_given_back("143");
}

// A pane's command has no shell that could continue it, so the system discards a stop: the
// debugger goes on, and must have the terminal again (raw, on its own screen) at once.
TEST_F(TmuxTest, AStopThatTheSystemDiscardsLeavesTheDebuggerItsTerminal) {
    start();
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─[g: 0 ");
    const pid_t pid = queltrix_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    ASSERT_TRUE(wait_until([&] { return delivered(pid); }));
    EXPECT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; })) << screen();
    // A key that the terminal would hold back (and echo) in cooked mode.
    send("F5");
    wait_for_row(24, 2, "─[   ]─[g: 1 ");
    send("Escape");
    expect_terminal_given_back("0");
}

// With job control the stop is real: the shell gets the terminal as it was while the debugger
// is stopped, and fg gives the debugger its screen and its keys again.
TEST_F(TmuxTest, AStopGivesTheTerminalBackAndFgTakesItAgain) {
    const std::string command = "bash -c 'set -m; stty -g > modes.before; " + shell_quote(QUELTRIX_BINARY) +
                                " hello.bf; s=$?; stty -g > modes.stopped; echo \"[stopped $s]\"; read line; fg; s=$?; "
                                "stty -g > modes.after; echo \"[status $s]\"; exec sleep 600'";
    ASSERT_TRUE(new_session(command));
    ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; })) << screen();
    send("F5");
    wait_for_row(24, 2, "─[   ]─[g: 1 ");
    const pid_t pid = queltrix_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    ASSERT_TRUE(wait_until([&] { return screen().find("[stopped 148]") != std::string::npos; })) << screen();
    EXPECT_EQ(state("#{alternate_on} #{cursor_flag}"), "0 1");
    EXPECT_EQ(read_file(m_dir / "modes.stopped"), read_file(m_dir / "modes.before")) << "terminal modes";
    send("Enter");  // the shell's read, then fg
    ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; })) << screen();
    // Redrawn whole, and the keys are the debugger's again.
    wait_for_row(25, 1, " Esc=Exit  F2=Reset");
    send("F5");
    wait_for_row(24, 2, "─[   ]─[g: 2 ");
    send("Escape");
    expect_terminal_given_back("0");
}

// scripts/run FILE, started elsewhere, debugs the FILE of where it was started (and creates
// nothing in the source tree); its standard output is the debugged program's alone. It builds into a
// directory of its own beside the programs under test, which holds no tests to disturb.
TEST_F(TmuxTest, ScriptsRunDebugsTheFileOfWhereItIsStarted) {
    const std::filesystem::path source = QUELTRIX_SOURCE_DIR;
    const auto build = std::filesystem::path(QUELTRIX_BINARY).parent_path() / "scripts-run-build";
    const std::string name = "run-from-here.bf";
    // What the old script made of it, in the source tree: the typed name, created empty.
    ASSERT_FALSE(std::filesystem::exists(source / name)) << "a file of the test's in the source tree";
    std::filesystem::create_directories(m_dir / "work");
    std::ofstream(m_dir / "work" / name) << "mine: +++.@\n";
    const std::string command = "cd work && BUILD_DIR=" + shell_quote(build.string()) + " " +
                                shell_quote((source / "scripts" / "run").string()) + " " + name +
                                " > out.txt; echo \"[status $?]\"; exec sleep 600";
    ASSERT_TRUE(new_session(command));
    // The build comes first.
    ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; }, 600s)) << screen();
    wait_for_row(1, 1, "mine: +++.@");
    send("S-F5");
    ASSERT_TRUE(wait_until([&] { return screen().find("Press any key") != std::string::npos; })) << screen();
    send("x");
    wait_for_row(24, 2, "─[end]─");
    send("Escape");
    ASSERT_TRUE(wait_until([&] { return screen().find("[status 0]") != std::string::npos; })) << screen();
    EXPECT_EQ(read_file(m_dir / "work" / "out.txt"), "\x03");
    EXPECT_EQ(read_file(m_dir / "work" / name), "mine: +++.@\n");
    EXPECT_FALSE(std::filesystem::exists(source / name));
    std::error_code ignored;
    std::filesystem::remove(source / name, ignored);
}

TEST_F(TmuxTest, SmallTerminalShowsTheMessageThenThePageAgain) {
    start();
    if (HasFatalFailure()) return;
    // Let the first screen settle: two captures in a row the same.
    std::string page;
    ASSERT_TRUE(wait_until([&] {
        std::string now = screen_with_colours();
        std::this_thread::sleep_for(100ms);
        page = screen_with_colours();
        return now == page;
    }));
    ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "70", "-y", "20"}).status, 0);
    const std::string message = "QUELTRIX needs a terminal of at least 80 x 25; this one is 70 x 20";
    EXPECT_TRUE(wait_until([&] { return screen().find(message) != std::string::npos; })) << screen();
    ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "80", "-y", "25"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return screen_with_colours() == page; }))
        << "before:\n" << page << "after:\n" << screen_with_colours();
}

TEST_F(TmuxTest, KeysTypedWhileTooSmallAreHandled) {
    start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "60", "-y", "10"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return screen().find("QUELTRIX needs a terminal of at least 80 x 25") != std::string::npos; })) << screen();
    send("C-x");
    expect_terminal_given_back("0");
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold blanks; count fields after its ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

TEST_F(TmuxTest, IdleUsesNoMeasurableCpu) {
    start();
    if (HasFatalFailure()) return;
    const pid_t pid = queltrix_pid();
    ASSERT_GT(pid, 0);
    const long before = cpu_ticks(pid);
    const auto start_time = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the measuring window, not a wait for something
    const long used = cpu_ticks(pid) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    const double percent = 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    std::cout << "idle queltrix: " << used << " clock ticks in " << seconds << " s = " << percent << "% of a core\n";
    EXPECT_LT(percent, 1.0);
    send("Escape");
    expect_terminal_given_back("0");
}

// While the terminal is too small, every key but the exit keys is dropped: resized to fit, the
// screen is the first one still, and an exit key ends with 0; so when it starts too small.
TEST_F(TmuxTest, WhileTooSmallOnlyTheExitKeysAct) {
    const auto settled = [&] {
        std::string page;
        EXPECT_TRUE(wait_until([&] {
            std::string now = screen_with_colours();
            std::this_thread::sleep_for(100ms);
            page = screen_with_colours();
            return now == page && page.find("Esc=Exit") != std::string::npos;
        }));
        return page;
    };
    const auto resize = [&](int cols, int rows) {
        ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)}).status, 0);
    };
    const auto shows = [&](const std::string& text) {
        EXPECT_TRUE(wait_until([&] { return screen().find(text) != std::string::npos; })) << screen();
    };
    start();
    if (HasFatalFailure()) return;
    const std::string first = settled();
    send("Escape");
    expect_ended("0");
    for (const bool started_small : {false, true}) {
        for (const std::string exit_key : {"Escape", "C-q"}) {
            SCOPED_TRACE(std::string(started_small ? "started at 60 x 20, " : "resized to 60 x 20, ") + exit_key);
            new_server();
            if (started_small) {
                ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "60", "-y", "20", "-c", m_dir.string(),
                                "stty -g > modes.before; " + shell_quote(QUELTRIX_BINARY) +
                                    " hello.bf; s=$?; stty -g > modes.after; echo \"[status $s]\"; exec sleep 600"})
                              .status,
                          0);
                ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; })) << screen();
            } else {
                start();
                if (HasFatalFailure()) return;
                settled();
                resize(60, 20);
            }
            shows("60 x 20");
            for (const std::string key : {"F5", "F5", "S-F5", "M-F5", "F2", "F3", "F4", "Down", "Enter", "a", "C-c"})
                send(key);
            // A resize that is still too small: once its message shows, the keys typed before it
            // have been read.
            resize(60, 19);
            shows("60 x 19");
            resize(80, 25);
            EXPECT_TRUE(wait_until([&] { return screen_with_colours() == first; }))
                << "first:\n" << first << "now:\n" << screen_with_colours();
            send(exit_key);
            expect_terminal_given_back("0");
            EXPECT_EQ(screen().find("Press any key"), std::string::npos) << "no run: " << screen();
        }
    }
}

// Standard output to a file: exactly the bytes the program wrote, over two runs with a Reset
// between them; every byte value (the control codes, 0 and those beyond ASCII among them),
// tabs, trailing blanks, CR and LF, and lines longer than a row as they were written, however
// the page showed them. The run prompts and the start-up lines stay on the screen.
TEST_F(TmuxTest, ARedirectedStdoutGetsTheProgramsBytes) {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    bytes += "a   \n\tb\n\xe9\x82\x1b[1mX trailing   \r\n\r";
    for (int i = 1; i <= 40; ++i) bytes += "line " + std::to_string(i) + (i % 5 ? "" : " " + std::string(120, '*')) + "\n";
    // Each byte from the one before it, by + or -, then written.
    std::string program;
    int cell = 0;
    for (char c : bytes) {
        const int b = static_cast<unsigned char>(c);
        program += std::string(static_cast<std::size_t>(std::abs(b - cell)), b > cell ? '+' : '-') + ".";
        cell = b;
    }
    std::ofstream(m_dir / "bytes.bf", std::ios::binary) << program << "@\n";
    start("bytes.bf > out");
    if (HasFatalFailure()) return;
    wait_for_row(24, 2, "─[   ]─");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "Sh-F5" : "F2, Sh-F5");
        if (run == 1) {
            send("F2");
            wait_for_row(24, 2, "─[   ]─");
        }
        send("S-F5");
        ASSERT_TRUE(wait_until([&] { return screen().find("Press any key to continue...") != std::string::npos; }))
            << screen();
        send("x");
        wait_for_row(24, 2, "─[end]─");
    }
    send("Escape");
    expect_ended("0");
    std::ifstream in(m_dir / "out", std::ios::binary);
    const std::string out(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(out.size(), 2 * bytes.size());
    EXPECT_TRUE(out == bytes + bytes) << "the file differs from the bytes written, first at byte "
                                      << std::mismatch(out.begin(), out.end(), (bytes + bytes).begin()).first - out.begin();
    EXPECT_EQ(screen().find("VARNO"), std::string::npos) << screen();
}

// A pipe whose reader has gone: the status and the message of any standard output that cannot
// take the output page, not death by SIGPIPE.
TEST_F(TmuxTest, AClosedPipeIsAWriteErrorNotASignal) {
    ASSERT_TRUE(new_session("stty -g > modes.before; { " + shell_quote(QUELTRIX_BINARY) +
                            " hello.bf 2> err; echo $? > status; } | true; stty -g > modes.after; "
                            "echo \"[status $(cat status)]\"; exec sleep 600"));
    ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; })) << screen();
    wait_for_row(24, 2, "─[   ]─");
    send("S-F5");  // the A it writes is what standard output cannot take
    wait_for_row(5, 1, "Press any key to continue...");
    send("x");
    wait_for_row(24, 2, "─[end]─");
    send("Escape");
    expect_ended("1");
    EXPECT_EQ(read_file(m_dir / "err"), "Error: cannot write standard output: Broken pipe\n");
}

}  // namespace
}  // namespace queltrix
