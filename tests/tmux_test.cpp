// queltrix in a real terminal: each test starts the program in a detached, private tmux
// server of 80 x 25, types keys, and reads the screen and the pane's state back. Every wait
// polls for what it waits for, with a generous deadline for busy machines.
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
#include <sys/wait.h>
#include <unistd.h>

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
        if (run({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
        new_server();
        m_dir = std::filesystem::temp_directory_path() / m_socket;
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "hello.bf") << "++++++++[>++++++++<-]>+.@\n";
    }

    void TearDown() override {
        if (m_socket.empty()) return;
        tmux({"kill-server"});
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

    // Starts queltrix from a shell that notes the terminal's modes before and after it and
    // then its exit status, and waits until queltrix has taken the screen over.
    void start() {
        const std::string command = "stty -g > modes.before; " + shell_quote(QUELTRIX_BINARY) +
                                    " hello.bf; s=$?; stty -g > modes.after; echo \"[status $s]\"; exec sleep 600";
        ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "25", "-c", m_dir.string(), command}).status, 0);
        ASSERT_TRUE(wait_until([&] { return state("#{alternate_on}") == "1"; }))
            << "the alternate screen was never entered; screen:\n"
            << screen();
    }

    // The queltrix process: the child of the pane's shell.
    pid_t queltrix_pid() {
        const std::string shell = state("#{pane_pid}");
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string state_letter, parent;
            fields >> state_letter >> parent;
            if (parent == shell) return std::stoi(entry.path().filename().string());
        }
        return 0;
    }

    std::string state(const std::string& format) {
        std::string text = tmux({"display", "-p", "-t", "t", format}).text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).text; }
    std::string screen_with_colours() { return tmux({"capture-pane", "-p", "-e", "-t", "t"}).text; }
    void send(const std::string& key) { ASSERT_EQ(tmux({"send-keys", "-t", "t", key}).status, 0); }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // After queltrix has ended: its status, the terminal's modes as before, the main screen,
    // the cursor visible, and page 0's text above the shell's next line.
    void expect_terminal_given_back(const std::string& status) {
        const std::string marker = "[status " + status + "]";
        ASSERT_TRUE(wait_until([&] { return screen().find("[status ") != std::string::npos; }))
            << "queltrix did not end; screen:\n" << screen();
        const std::string text = screen();
        EXPECT_NE(text.find(marker), std::string::npos) << text;
        EXPECT_EQ(state("#{alternate_on} #{cursor_flag}"), "0 1");
        EXPECT_EQ(read_file(m_dir / "modes.after"), read_file(m_dir / "modes.before")) << "terminal modes";
        const auto banner = text.find("VARNO Debugger, version 0.21.");
        const auto input_file = text.find("Input file: HELLO.BF");
        EXPECT_NE(banner, std::string::npos) << text;
        EXPECT_NE(input_file, std::string::npos) << text;
        EXPECT_LT(banner, input_file);
        EXPECT_LT(input_file, text.find(marker));
    }

    std::string m_socket;
    std::filesystem::path m_dir;
};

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

}  // namespace
}  // namespace queltrix
