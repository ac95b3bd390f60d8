// Start-up as a user meets it: the real executable run without a terminal, one row per command
// line, compared with what it writes and the status it ends with.
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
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
    std::string out, err;
    int status;
};

// Runs queltrix in dir with the arguments (each already quoted for the shell), stdin from
// /dev/null and stdout to a file: no terminal anywhere.
RunResult run_queltrix(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && '" QUELTRIX_BINARY "' " + args +
                      " </dev/null >.out 2>.err";
    int rc = std::system(cmd.c_str());
    RunResult r{slurp(dir / ".out"), slurp(dir / ".err"), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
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
        const char* args;
        std::string out;
        int status;
        std::vector<std::string> files_after;
    };
    const Case cases[] = {
        {"", banner + usage + "\nError: No input file given\n", 0, {}},
        {"'   '", banner + usage + "\nError: No input file given\n", 0, {}},
        {"-?", banner + usage, 0, {}},
        {"prog -?", banner + usage, 0, {}},
        {"prog-?x", banner + usage, 0, {}},
        {"hello", banner + "Input file: HELLO.BF\n" + no_terminal, 1, {"hello.bf"}},
        {"hello.b", banner + "Input file: HELLO.B\n" + no_terminal, 1, {"hello.b"}},
        {"hello.", banner + "Input file: HELLO.\n" + no_terminal, 1, {"hello."}},
        {"'..\\hello'", banner + "Input file: ..\\HELLO\n" + no_terminal, 1, {"..\\hello"}},
        {"'  two' 'words '", banner + "Input file: TWO WORDS .BF\n" + no_terminal, 1,
         {"two words .bf"}},
        {"nodir/x",
         banner + "Input file: NODIR/X.BF\n" +
             "Error: cannot open nodir/x.bf: No such file or directory\n",
         255, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string("queltrix ") + tc.args);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        RunResult r = run_queltrix(dir, tc.args);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(files(), tc.files_after);
    }
}

TEST_F(StartupTest, FindsTheUpperCasedNameIgnoringCaseAndNeverChangesIt) {
    std::ofstream(dir / "Prog.Bf", std::ios::binary) << "+\r\n-";
    RunResult r = run_queltrix(dir, "prog");
    EXPECT_EQ(r.out, banner + "Input file: PROG.BF\n" + no_terminal);
    EXPECT_EQ(files(), std::vector<std::string>{"Prog.Bf"});
    EXPECT_EQ(slurp(dir / "Prog.Bf"), "+\r\n-");
}

TEST_F(StartupTest, AFileTooDeepToOpenEndsWith255) {
    fs::create_directories(dir / "sub.bf");
    RunResult r = run_queltrix(dir, "sub.bf");
    EXPECT_EQ(r.out, banner + "Input file: SUB.BF\nError: cannot open sub.bf: Is a directory\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
