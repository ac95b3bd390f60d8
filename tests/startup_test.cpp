// Start-up as a user meets it: the real executable, one row per command line, compared with
// what it writes to standard output, the files it leaves and the status it ends with. It runs
// either in a session of its own, where it has no controlling terminal at all, or on a
// pseudo-terminal of 80 x 25 that types keys (Esc unless told) once the debugger is up.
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
// (a file in dir unless it is a path, the terminal itself among them) and stderr to a file in
// dir. Only async-signal-safe calls after fork.
[[noreturn]] void exec_queltrix(const char* dir, char* const* argv, char* const* envp, const char* slave,
                                const char* out_path) {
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
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// Reads what the program writes to the terminal until it has ended; once it has entered the
// alternate screen (the debugger is up), types the keys. The status, as waitpid gives it.
int serve_pty(int master, pid_t pid, const std::string& keys, std::string& screen) {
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
            typed = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &rc, 0);
            return -1;
        }
    }
}

// The keys typed at the debugger: Esc; F5, F5 (steps that carry out the first two commands),
// Esc; and Shift-F5, any key for the run's prompt, Esc.
const std::string esc = "\x1b";
const std::string two_steps = "\x1b[15~\x1b[15~\x1b";
const std::string a_run = "\x1b[15;2~x\x1b";

struct Options {
    const char* out_path = ".out";  // "" for the terminal
    std::string keys = esc;
    std::vector<std::string> env;  // added to this process's environment
    Options& to(const char* path) {
        out_path = path;
        return *this;
    }
    Options& typing(std::string typed) {
        keys = std::move(typed);
        return *this;
    }
};

RunResult run_queltrix(const fs::path& dir, const std::vector<std::string>& args, Tty tty,
                       const Options& options = {}) {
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
    std::vector<char*> envp;
    // First, so that they are the ones found.
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const char* out_path = *options.out_path || !slave ? options.out_path : slave;
    const pid_t pid = ::fork();
    if (pid == 0) exec_queltrix(dir.c_str(), argv.data(), envp.data(), slave, out_path);
    std::string screen;
    int rc = 0;
    if (master >= 0) {
        rc = serve_pty(master, pid, options.keys, screen);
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

// What the shell finds below its prompt when the program has ended: what the terminal got after
// the debugger gave it back (its last setting put back), or all of it when the debugger never
// took it; with the terminal's CR LF as line breaks.
std::string page_left_on(const std::string& screen) {
    const std::string given_back = "\x1b[?1036r";
    const auto at = screen.rfind(given_back);
    std::string page = at == std::string::npos ? screen : screen.substr(at + given_back.size());
    for (std::size_t crlf; (crlf = page.find("\r\n")) != std::string::npos;) page.erase(crlf, 1);
    return page;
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
        // On the terminal, standard output is the terminal too, and the page is left there.
        RunResult r = run_queltrix(dir, tc.args, tc.tty, Options().to(tc.tty == Tty::pty ? "" : ".out"));
        EXPECT_EQ(tc.tty == Tty::pty ? page_left_on(r.screen) : r.out, tc.out);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(files(), tc.files_after);
    }
}

TEST_F(StartupTest, FindsTheUpperCasedNameIgnoringCaseAndNeverChangesIt) {
    std::ofstream(dir / "Prog.Bf", std::ios::binary) << "+\r\n-";
    RunResult r = run_queltrix(dir, {"prog"}, Tty::pty, Options().to(""));
    EXPECT_EQ(page_left_on(r.screen), banner + "Input file: PROG.BF\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files(), std::vector<std::string>{"Prog.Bf"});
    EXPECT_EQ(slurp(dir / "Prog.Bf"), "+\r\n-");
}

// A name beyond ASCII shows its characters as the screen shows them typed, é as the PC's 130
// (é again on a UTF-8 terminal), and only a to z upper-cased; the file is found by the name's
// own bytes, ignoring the case of a to z, or created by them.
TEST_F(StartupTest, ANameBeyondAsciiShowsItsCharacters) {
    const std::string cafe = "Caf\xc3\xa9.bf";
    std::ofstream(dir / cafe, std::ios::binary) << "+";
    const struct {
        std::string typed;
        std::string shown;
        std::vector<std::string> files_after;
    } cases[] = {
        {"caf\xc3\xa9", "CAF\xc3\xa9.BF", {cafe}},
        {"\xc3\xa9t\xc3\xa9 \xc3\xb1", "\xc3\xa9T\xc3\xa9 \xc3\xb1.BF", {cafe, "\xc3\xa9t\xc3\xa9 \xc3\xb1.bf"}},
        // The PC set lacks the euro sign: its three bytes, each shown as the PC shows it.
        {"\xe2\x82\xac", "\xce\x93\xc3\xa9\xc2\xbc.BF", {cafe, "\xc3\xa9t\xc3\xa9 \xc3\xb1.bf", "\xe2\x82\xac.bf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Options options;
        options.to("").env = {"LC_ALL=C.UTF-8"};
        RunResult r = run_queltrix(dir, {c.typed}, Tty::pty, options);
        EXPECT_EQ(page_left_on(r.screen), banner + "Input file: " + c.shown + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(files(), c.files_after);
    }
    EXPECT_EQ(slurp(dir / cafe), "+");
}

TEST_F(StartupTest, AFileTooDeepToOpenEndsWith255) {
    fs::create_directories(dir / "sub.bf");
    RunResult r = run_queltrix(dir, {"sub.bf"}, Tty::pty);
    EXPECT_EQ(r.out, banner + "Input file: SUB.BF\nError: cannot open sub.bf: Is a directory\n");
    EXPECT_EQ(r.status, 255);
}

// Standard output that takes nothing (a full disk): the program's output is lost, or the usage
// text or the error of a start-up that ended before the debugger ran, which the status and a
// message on standard error say, whatever ended the debugger.
TEST_F(StartupTest, AnOutputPageThatCannotBeWrittenIsAnError) {
    std::ofstream(dir / "a.bf") << "+.@";
    const std::string error = "Error: cannot write standard output: No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        Tty tty;
        int status;
        std::string err_before = "";
        std::string keys = esc;
    };
    const Case cases[] = {
        {{"-?"}, Tty::none, 1},    // the usage text
        {{"--version"}, Tty::none, 1},
        {{"a.bf"}, Tty::none, 1, no_terminal},  // no terminal: its error keeps its status
        {{"a.bf"}, Tty::pty, 1, "", two_steps},  // the byte the second step writes, then an exit key
        {{"a.bf"}, Tty::pty, 1, "", a_run},
        {{"nodir/x"}, Tty::pty, 255},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args[0] + (tc.tty == Tty::pty ? " on a terminal" : " without a terminal"));
        RunResult r = run_queltrix(dir, tc.args, tc.tty, Options().to("/dev/full").typing(tc.keys));
        EXPECT_EQ(r.err, tc.err_before + error);
        EXPECT_EQ(r.status, tc.status);
    }
}

// The screen goes to the terminal; a standard output that is no terminal gets the bytes the
// program wrote and nothing else: neither the start-up lines nor the run's prompt.
TEST_F(StartupTest, TheScreenGoesToTheTerminalNotToStandardOutput) {
    std::ofstream(dir / "a.bf") << "++++++++[>++++++++<-]>+.@";
    const struct {
        const char* name;
        std::string keys;
        std::string out;
    } cases[] = {{"Esc at once", esc, ""}, {"Shift-F5, a key, Esc", a_run, "A"}, {"F5, F5, Esc", two_steps, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_queltrix(dir, {"a.bf"}, Tty::pty, Options().typing(c.keys));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.screen.find("Esc=Exit"), std::string::npos) << "the debugger page was drawn";
        EXPECT_NE(r.screen.find("\x1b[?1049l"), std::string::npos) << "the main screen given back";
        EXPECT_EQ(page_left_on(r.screen), "") << "nothing below the prompt";
    }
}

}  // namespace
