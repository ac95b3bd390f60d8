// Start-up as a user meets it: the real executable, one row per command line, compared with
// what it writes to standard output, the files it leaves and the status it ends with. It runs
// either in a session of its own, where it has no controlling terminal at all, or on a
// pseudo-terminal of 80 x 25 that types Esc once the debugger is up.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string banner = "VARNO Debugger, version 0.21.\n\n";
const std::string usage =
    "Usage: QUELTRIX file[.bf] [-?]\n"
    "Where: file     Input filename\n"
    "       -?       Display usage information\n";
const std::string no_terminal = "Error: QUELTRIX needs a terminal\n";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct RunResult {
    std::string out, err, screen;
    int status;
};

enum class Tty { none, pty };

// The child's side: a new session (so no controlling terminal), then the pseudo-terminal's
// slave as the controlling terminal when there is one; stdin from /dev/null, stdout to out
// (a file in dir unless it is a path) and stderr to a file in dir. Only async-signal-safe
// calls after fork.
[[noreturn]] void exec_queltrix(const char* dir, char* const* argv, const char* slave, const char* out_path) {
    ::setsid();
    if (slave) {
        const int tty = ::open(slave, O_RDWR);  // a session leader's first terminal: its own
        if (tty < 0) ::_exit(126);
        ::close(tty);
    }
    if (::chdir(dir) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(".err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
}

// Reads what the program writes to the terminal until it has ended; once it has entered the
// alternate screen (the debugger is up), types Esc. The status, as waitpid gives it.
int serve_pty(int master, pid_t pid, std::string& screen) {
    bool typed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int rc = 0;
        const bool ended = ::waitpid(pid, &rc, WNOHANG) == pid;
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, ended ? 0 : 20) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<std::size_t>(n));
        }
        if (ended) return rc;
        if (!typed && screen.find("\x1b[?1049h") != std::string::npos)
            typed = ::write(master, "\x1b", 1) == 1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &rc, 0);
            return -1;
        }
    }
}

RunResult run_queltrix(const fs::path& dir, const std::vector<std::string>& args, Tty tty,
                       const char* out_path = ".out") {
    int master = -1;
    int slave_fd = -1;
    const char* slave = nullptr;
    if (tty == Tty::pty) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {"", "", "", -2};
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ::ioctl(master, TIOCSWINSZ, &size);
        slave = ::ptsname(master);
        // Held open here as well, so that the terminal stays while the child changes hands.
        slave_fd = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    std::vector<char*> argv{const_cast<char*>(QUELTRIX_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) exec_queltrix(dir.c_str(), argv.data(), slave, out_path);
    std::string screen;
    int rc = 0;
    if (master >= 0) {
        rc = serve_pty(master, pid, screen);
        ::close(slave_fd);
        ::close(master);
    } else {
        ::waitpid(pid, &rc, 0);
    }
    RunResult r{slurp(dir / ".out"), slurp(dir / ".err"), screen,
                WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
    fs::remove(dir / ".out");
    fs::remove(dir / ".err");
    return r;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("queltrix_startup_" + std::to_string(::getpid()) +
                                           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

TEST_F(StartupTest, OutcomesByCommandLine) {
    struct Case {
        std::vector<std::string> args;
        Tty tty;
        std::string out;
        int status;
        std::vector<std::string> files_after;
        std::string err = "";
    };
    // What an exit key leaves on the output page after a program file loaded.
    auto loaded = [](const std::string& name) { return banner + "Input file: " + name + "\n"; };
    const Case cases[] = {
        // The usage text needs no terminal.
        {{}, Tty::none, banner + usage + "\nError: No input file given\n", 0, {}},
        {{"   "}, Tty::none, banner + usage + "\nError: No input file given\n", 0, {}},
        {{"-?"}, Tty::none, banner + usage, 0, {}},
        {{"prog", "-?"}, Tty::pty, banner + usage, 0, {}},
        {{"prog-?x"}, Tty::none, banner + usage, 0, {}},
        // The usual flags, each only as the whole command line.
        {{"--help"}, Tty::none, banner + usage, 0, {}},
        {{"-h"}, Tty::none, banner + usage, 0, {}},
        {{"--help"}, Tty::pty, banner + usage, 0, {}},
        {{"--version"}, Tty::none, "VARNO Debugger, version 0.21.\n", 0, {}},
        {{"--version"}, Tty::pty, "VARNO Debugger, version 0.21.\n", 0, {}},
        {{"--help", "x"}, Tty::pty, loaded("--HELP X.BF"), 0, {"--help x.bf"}},
        {{"--HELP"}, Tty::pty, loaded("--HELP.BF"), 0, {"--HELP.bf"}},
        {{"-h."}, Tty::pty, loaded("-H."), 0, {"-h."}},
        // Without a terminal the file is not even looked up; the error is on standard error.
        {{"hello"}, Tty::none, loaded("HELLO.BF"), 1, {}, no_terminal},
        {{"nodir/x"}, Tty::none, loaded("NODIR/X.BF"), 1, {}, no_terminal},
        // With one, a missing file is created and loaded as an empty program.
        {{"hello"}, Tty::pty, loaded("HELLO.BF"), 0, {"hello.bf"}},
        {{"hello.b"}, Tty::pty, loaded("HELLO.B"), 0, {"hello.b"}},
        {{"hello."}, Tty::pty, loaded("HELLO."), 0, {"hello."}},
        {{"..\\hello"}, Tty::pty, loaded("..\\HELLO"), 0, {"..\\hello"}},
        {{"  two", "words "}, Tty::pty, loaded("TWO WORDS .BF"), 0, {"two words .bf"}},
        {{"nodir/x"}, Tty::pty,
         loaded("NODIR/X.BF") + "Error: cannot open nodir/x.bf: No such file or directory\n", 255,
         {}},
    };
    for (const auto& tc : cases) {
        std::string line = "queltrix";
        for (const auto& a : tc.args) line += " '" + a + "'";
        SCOPED_TRACE(line + (tc.tty == Tty::pty ? " on a terminal" : " without a terminal"));
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        RunResult r = run_queltrix(dir, tc.args, tc.tty);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(files(), tc.files_after);
    }
}

TEST_F(StartupTest, FindsTheUpperCasedNameIgnoringCaseAndNeverChangesIt) {
    std::ofstream(dir / "Prog.Bf", std::ios::binary) << "+\r\n-";
    RunResult r = run_queltrix(dir, {"prog"}, Tty::pty);
    EXPECT_EQ(r.out, banner + "Input file: PROG.BF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files(), std::vector<std::string>{"Prog.Bf"});
    EXPECT_EQ(slurp(dir / "Prog.Bf"), "+\r\n-");
}

TEST_F(StartupTest, AFileTooDeepToOpenEndsWith255) {
    fs::create_directories(dir / "sub.bf");
    RunResult r = run_queltrix(dir, {"sub.bf"}, Tty::pty);
    EXPECT_EQ(r.out, banner + "Input file: SUB.BF\nError: cannot open sub.bf: Is a directory\n");
    EXPECT_EQ(r.status, 255);
}

// Standard output that takes nothing (a full disk): the output page is lost, which the status
// and a message on standard error say, whatever ended the debugger.
TEST_F(StartupTest, AnOutputPageThatCannotBeWrittenIsAnError) {
    std::ofstream(dir / "a.bf") << "+.@";
    const std::string error = "Error: cannot write standard output: No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        Tty tty;
        int status;
        std::string err_before = "";
    };
    const Case cases[] = {
        {{"-?"}, Tty::none, 1},    // the usage text
        {{"--version"}, Tty::none, 1},
        {{"a.bf"}, Tty::none, 1, no_terminal},  // no terminal: its error keeps its status
        {{"a.bf"}, Tty::pty, 1},   // an exit key
        {{"nodir/x"}, Tty::pty, 255},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args[0] + (tc.tty == Tty::pty ? " on a terminal" : " without a terminal"));
        RunResult r = run_queltrix(dir, tc.args, tc.tty, "/dev/full");
        EXPECT_EQ(r.err, tc.err_before + error);
        EXPECT_EQ(r.status, tc.status);
    }
}

// The screen goes to the terminal, standard output gets the output page alone.
TEST_F(StartupTest, TheScreenGoesToTheTerminalNotToStandardOutput) {
    std::ofstream(dir / "a.bf") << "++++++++[>++++++++<-]>+.@";
    RunResult r = run_queltrix(dir, {"a.bf"}, Tty::pty);
    EXPECT_EQ(r.out, banner + "Input file: A.BF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.screen.find("Esc=Exit"), std::string::npos) << "the debugger page was drawn";
    EXPECT_NE(r.screen.find("\x1b[?1049l"), std::string::npos) << "the main screen given back";
}

}  // namespace
