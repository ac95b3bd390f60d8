// queltrix in real terminal emulators, xterm and urxvt, each on a private virtual X server
// (Xvfb) and typed at with real key events (xdotool, through the XTEST extension), so that the
// terminal itself turns each key into the bytes the program reads. script(1) records the
// session inside the terminal; the record is replayed into libvterm to see the screen between
// keys, and it holds the output page printed at exit and the exit status.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include "screen/cp437.h"
#include "test_processes.h"

namespace queltrix {
namespace {

using namespace std::chrono_literals;

// The tools the test drives; scripts/test installs them (Debian: xvfb, xterm, rxvt-unicode,
// xdotool, x11-xkb-utils for setxkbmap and xkbcomp; script is in util-linux).
constexpr const char* tools[] = {"Xvfb", "xterm", "urxvt", "xdotool", "setxkbmap", "xkbcomp", "script", "timeout"};

// The keyboard layout of the X server: it holds every key the tests type, `ñ` among them, so
// that xdotool finds each on a key of its own. For a key that the layout lacks, xdotool
// remaps a spare keycode and restores it at once, and the terminal may look the key up after
// that and lose it.
constexpr const char* layout = "es";

// The key names (keysyms) that an xkbcomp dump of a keymap puts on keys: every name in the
// brackets of its symbols section.
std::set<std::string> keysyms_of(const std::string& keymap) {
    std::set<std::string> names;
    const auto symbols = keymap.find("xkb_symbols");
    for (auto open = keymap.find('[', symbols); symbols != std::string::npos && open != std::string::npos;
         open = keymap.find('[', open + 1)) {
        const auto close = keymap.find(']', open);
        std::string name;
        for (char c : keymap.substr(open + 1, close - open - 1) + ",") {
            if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
                if (!name.empty()) names.insert(name);
                name.clear();
            } else {
                name += c;
            }
        }
    }
    return names;
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Starts a program (no shell) in `dir` with the given variables added to the environment,
// its output and errors appended to `log`. `keep_fd` stays open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& dir, const std::filesystem::path& log, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    for (int fd = 3; fd < 256; ++fd) {
        if (fd != keep_fd) ::close(fd);
    }
    for (const auto& assignment : env) ::putenv(const_cast<char*>(assignment.c_str()));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

int wait_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a child: a TERM, and a KILL if it is still there after a while.
void end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 200; ++waited) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    wait_status(pid);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shell_quote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

using Screen = std::vector<std::string>;

// The 25 rows of 80 cells that a terminal shows after these bytes, trailing blanks kept.
Screen replay(const std::string& bytes) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    Screen rows;
    for (int r = 0; r < 25; ++r) {
        std::string row;
        for (int c = 0; c < 80; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
            append_utf8(row, cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]));
        }
        rows.push_back(row);
    }
    vterm_free(vt);
    return rows;
}

bool shows(const Screen& screen, const std::string& text) {
    for (const auto& row : screen) {
        if (row.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string joined(const Screen& screen) {
    std::string s;
    for (const auto& row : screen) s += row + "\n";
    return s;
}

// A program that prints "A", reads a key at `,` and prints it back, then sends the cursor home
// with code 11, so that the Run prompt lands on row 2 and the rows below it must survive. Its
// commands stand between 20 lines of commentary above and 20 below, so that the code view can
// scroll both ways.
std::string program() {
    std::string notes[2];
    for (int line = 1; line <= 20; ++line) {
        notes[0] += "note " + std::to_string(line) + "\n";
        notes[1] += "end note " + std::to_string(line) + "\n";
    }
    return notes[0] + "++++++++[>++++++++<-]>+.\n,.\n>+++++++++++.\n@\n" + notes[1];
}

struct TerminalKind {
    const char* name;
    const char* binary;
    const char* title_option;
};

class RealTerminal : public ::testing::TestWithParam<TerminalKind> {
protected:
    void SetUp() override {
        test_processes::watch();
        for (const char* tool : tools) {
            // Not a skip: scripts/test installs these, so a missing one is a broken setup.
            ASSERT_TRUE(on_path(tool)) << tool << " is missing: sh scripts/deps.sh xvfb xterm rxvt-unicode xdotool x11-xkb-utils";
        }
        std::string dir_template = (std::filesystem::temp_directory_path() / "queltrix-x11-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
        m_dir = dir_template;
        start_x_server();
    }

    void TearDown() override {
        for (pid_t* pid : {&m_terminal, &m_x_server}) {
            if (*pid <= 0) continue;
            end_child(*pid);
            *pid = 0;
        }
        test_processes::expect_all_ended();
        if (!HasFailure() && !m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        } else if (!m_dir.empty()) {
            std::cerr << "the session and the tools' messages are kept in " << m_dir << "\n";
        }
    }

    // Xvfb picks a free display itself and writes its number to the pipe once it is ready. It
    // keeps its state when its last client leaves (-noreset), the keyboard layout among it.
    void start_x_server() {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        m_x_server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                            "800x600x24"},
                           {}, m_dir, m_dir / "xvfb.log", fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        for (char c; ::poll(&ready, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_file(m_dir / "xvfb.log");
        m_display = "DISPLAY=:" + number;
        // No resource files of the user's: the terminals keep their stock settings.
        m_home = "HOME=" + m_dir.string();
        set_layout();
    }

    // The server's keyboard gets the layout, and the test the names of the keys it holds, read
    // back from the server.
    void set_layout() {
        ASSERT_EQ(wait_status(spawn({"setxkbmap", layout}, {m_display}, m_dir, m_dir / "setxkbmap.log")), 0)
            << read_file(m_dir / "setxkbmap.log");
        const std::string display = m_display.substr(m_display.find('=') + 1);
        ASSERT_EQ(wait_status(spawn({"xkbcomp", "-xkb", display, "keymap.xkb"}, {}, m_dir, m_dir / "xkbcomp.log")), 0)
            << read_file(m_dir / "xkbcomp.log");
        m_keysyms = keysyms_of(read_file(m_dir / "keymap.xkb"));
        ASSERT_TRUE(m_keysyms.count("ntilde")) << "the server's layout has no ntilde: " << read_file(m_dir / "keymap.xkb");
    }

    // The terminal, 80 x 25 in a UTF-8 locale with its stock settings, runs queltrix on the
    // program text under script; the test waits until the debugger page is up and the window
    // has the focus.
    void start_terminal(const std::string& text = program()) {
        std::ofstream(m_dir / "T.BF") << text;
        const TerminalKind& kind = GetParam();
        const std::string title = std::string("queltrix-test-") + kind.name;
        const std::string command = shell_quote(QUELTRIX_BINARY) + " T.BF";
        m_terminal = spawn({kind.binary, kind.title_option, title, "-geometry", "80x25", "-e", "script", "-q", "-f",
                            "-e", "-c", command, "session"},
                           {m_display, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", m_home}, m_dir, m_dir / "terminal.log");
        const std::string window = xdotool_output({"search", "--sync", "--onlyvisible", "--name", title});
        ASSERT_FALSE(window.empty()) << "no terminal window: " << read_file(m_dir / "terminal.log");
        // A window that has just been mapped may not take the focus yet.
        bool focused = false;
        for (int attempt = 0; attempt < 50 && !focused; ++attempt) {
            focused = xdotool({"windowfocus", "--sync", window}) == 0;
            if (!focused) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(focused) << read_file(m_dir / "xdotool.log");
        wait_for("the debugger page", [](const Screen& s) { return shows(s, "F5=Step"); });
    }

    int xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"timeout", "20", "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return wait_status(spawn(argv, {m_display}, m_dir, m_dir / "xdotool.log"));
    }

    std::string xdotool_output(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"timeout", "20", "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = m_dir / "xdotool.out";
        std::filesystem::remove(out);
        if (wait_status(spawn(argv, {m_display}, m_dir, out)) != 0) return {};
        std::string text = read_file(out);
        return text.substr(0, text.find('\n'));
    }

    // Real key presses, xdotool's key names, to the window with the focus. Each key is on the
    // layout, so that it is typed on a key of its own.
    void type(const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            const std::string keysym = key.substr(key.rfind('+') == std::string::npos ? 0 : key.rfind('+') + 1);
            ASSERT_TRUE(m_keysyms.count(keysym)) << "the layout " << layout << " has no key " << keysym
                                                 << ": type it through a layout that holds it (see keymap.xkb)";
        }
        std::vector<std::string> args = {"key", "--delay", "30"};
        args.insert(args.end(), keys.begin(), keys.end());
        ASSERT_EQ(xdotool(args), 0) << read_file(m_dir / "xdotool.log");
    }

    std::string session() { return read_file(m_dir / "session"); }
    Screen screen() { return replay(session()); }

    // Polls the recorded screen until it is as wanted; a generous limit for busy machines.
    Screen wait_for(const std::string& what, const std::function<bool(const Screen&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Screen now = screen();
        while (!wanted(now)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "never saw " << what << "; the screen:\n" << joined(now);
                break;
            }
            std::this_thread::sleep_for(30ms);
            now = screen();
        }
        return now;
    }

    // Run (Shift-F5) with `key` typed at the program's `,`, a key for the prompt, then the
    // memory page (F3) as it shows.
    Screen run_typing(const std::string& key) {
        type({"shift+F5"});
        wait_for("the output page during the run", [](const Screen& s) { return !shows(s, "F5=Step"); });
        type({key});
        wait_for("the Run prompt", [](const Screen& s) { return shows(s, "Press any key to continue..."); });
        type({"space", "F3"});
        return wait_for("the memory page", [](const Screen& s) { return shows(s, "F3=Code"); });
    }

    // Esc leaves the memory page, `exit_key` ends the debugger: status 0 and this page printed.
    void expect_ending(const std::string& exit_key, const std::string& page) {
        type({"Escape", exit_key});
        const Ending end = ending();
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.page, page);
    }

    struct Ending {
        std::optional<int> status;
        std::string page;  // what the program printed after it gave the screen back
    };

    // After the program has ended: its exit status and the text it printed on the main screen,
    // with the terminal's line ends back as "\n".
    Ending ending() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::string text = session();
        while (text.find("COMMAND_EXIT_CODE=") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "queltrix did not end; the screen:\n" << joined(screen());
                return {};
            }
            std::this_thread::sleep_for(30ms);
            text = session();
        }
        Ending result;
        const auto code = text.find("COMMAND_EXIT_CODE=\"") + 19;
        result.status = std::atoi(text.c_str() + code);
        const std::string main_screen = "\x1b[?1049l";
        const auto from = text.rfind(main_screen);
        const auto to = text.rfind("\nScript done");
        if (from == std::string::npos || to == std::string::npos || to < from) return result;
        std::string printed = text.substr(from + main_screen.size(), to - from - main_screen.size());
        // The sequences that follow the switch back (xterm's Alt setting restored).
        while (printed.starts_with("\x1b[")) {
            std::size_t end = 2;
            while (end < printed.size() && !(printed[end] >= 0x40 && printed[end] <= 0x7E)) ++end;
            printed.erase(0, end + 1);
        }
        for (auto at = printed.find("\r\n"); at != std::string::npos; at = printed.find("\r\n", at)) printed.erase(at, 1);
        result.page = printed;
        return result;
    }

    std::filesystem::path m_dir;
    std::string m_display;
    std::string m_home;
    std::set<std::string> m_keysyms;  // the keys of the server's layout
    pid_t m_x_server = 0;
    pid_t m_terminal = 0;
};

// Every key of the debugger page that the terminal sends as a sequence, a letter beyond ASCII
// at `,`, and Alt-X to end.
TEST_P(RealTerminal, StepsRunsAndViewsThenAltXEnds) {
    ASSERT_NO_FATAL_FAILURE(start_terminal());
    const Screen start = screen();

    type({"Down"});
    wait_for("the code view scrolled down", [&](const Screen& s) { return s != start; });
    type({"Up"});
    wait_for("the code view back where it was", [&](const Screen& s) { return s == start; });

    type({"F3"});
    wait_for("the memory page", [](const Screen& s) { return shows(s, "F3=Code"); });
    type({"Escape"});
    wait_for("the debugger page after Esc left the memory view", [&](const Screen& s) { return s == start; });

    type({"F4"});
    wait_for("the output page", [](const Screen& s) { return shows(s, "Input file: T.BF") && !shows(s, "F5=Step"); });
    type({"z"});
    wait_for("the debugger page after a key left the output page", [&](const Screen& s) { return s == start; });

    // Eight steps over "+", one into the loop, a loop pass to its end, then ">", "+" and ".".
    type({"F5", "F5", "F5", "F5", "F5", "F5", "F5", "F5"});
    wait_for("cell 0 at 8", [](const Screen& s) { return shows(s, "g: 8 "); });
    type({"F5", "alt+F5"});
    wait_for("the loop left", [](const Screen& s) { return shows(s, "g: 0 ") && shows(s, "ip:64"); });
    type({"F5", "F5", "F5"});
    wait_for("cell 1 at 65", [](const Screen& s) { return shows(s, "ip:65"); });

    const Screen memory = run_typing("ntilde");
    EXPECT_TRUE(shows(memory, "00 A4 0B 00")) << "ñ stored as 164, then 11:\n" << joined(memory);
    expect_ending("alt+x", "VARNO Debugger, version 0.21.\nPress any key to continue...\nInput file: T.BF\nA\u00f1\n");
}

// Enter at `,` is 13, as the terminal sends it: the debugger's raw mode turns no CR into a
// line feed. 13 and the 52 "+" after it make "A", where a line feed would make ">".
TEST_P(RealTerminal, EnterAtInputIsThirteen) {
    ASSERT_NO_FATAL_FAILURE(start_terminal("," + std::string(52, '+') + ".@\n"));
    const Screen memory = run_typing("Return");
    EXPECT_TRUE(shows(memory, "│41 00 00 00")) << "Enter stored as 13, then 52 added:\n" << joined(memory);
    expect_ending("alt+x", "VARNO Debugger, version 0.21.\n\nInput file: T.BF\nA\nPress any key to continue...\n");
}

// Ctrl-J at `,` is 10, and Alt-Q ends.
TEST_P(RealTerminal, CtrlJAtInputThenAltQEnds) {
    ASSERT_NO_FATAL_FAILURE(start_terminal());
    const Screen memory = run_typing("ctrl+j");
    EXPECT_TRUE(shows(memory, "00 0A 0B 00")) << "Ctrl-J stored as 10, then 11:\n" << joined(memory);
    expect_ending("alt+q", "VARNO Debugger, version 0.21.\nPress any key to continue...\nInput file: T.BF\nA\n");
}

INSTANTIATE_TEST_SUITE_P(Terminals, RealTerminal,
                         ::testing::Values(TerminalKind{"xterm", "xterm", "-T"}, TerminalKind{"urxvt", "urxvt", "-title"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace queltrix
