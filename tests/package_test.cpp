// The Debian package: made by cpack from this build into a directory of its own, then read
// back with dpkg-deb: its files, its dependencies (the C and C++ runtimes, which are all that
// the programs link), the programs unpacked from it, run, and what lintian says of it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Drives the packaging and inspection tools through shell commands and compares their text with
// fixed expectations. The fixture builds the package once for the whole suite and keeps its path,
// its directory and the build's output in static members that each test reads. Tests that need the
// files unpack them into a subdirectory of their own, so none depends on another having run first.
// The whole directory goes when the suite ends.
struct Output {
    std::string text;
    int status;
};

// A shell command's standard output and status.
Output shell(const std::string& command) {
    // A status of -1 stands for a command that could not be started or did not exit normally, so a
    // check against 0 fails for both.
    Output out{"", -1};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    // Reads to the end of the output before pclose, which waits for the command: one still writing
    // to a full pipe would never end.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
    const int rc = ::pclose(pipe);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Single quotes keep blanks and $ in a path from the shell; the path itself must hold no single
// quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each paragraph of the lines (ended by an empty line) as its words joined by one blank.
std::vector<std::string> paragraphs(const std::vector<std::string>& text) {
    std::vector<std::string> out(1);
    for (const std::string& line : text) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!out.back().empty()) out.emplace_back();
            continue;
        }
        std::istringstream words(line);
        for (std::string w; words >> w;) out.back() += (out.back().empty() ? "" : " ") + w;
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("queltrix_package_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Standard error is joined in so that SetUp can show why no package came out.
        made = shell("'" QUELTRIX_CPACK "' --config '" QUELTRIX_CPACK_CONFIG "' -G DEB -B " +
                     quoted(dir) + " 2>&1");
        // Looks at the top level only; deb stays empty if nothing there ends in .deb.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".deb") deb = e.path();
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // A fatal failure here keeps the test's body from running on an empty path.
    void SetUp() override { ASSERT_FALSE(deb.empty()) << "cpack made no package:\n" << made.text; }

    static inline fs::path dir;
    static inline fs::path deb;
    static inline Output made;
};

TEST_F(PackageTest, NamedForItsVersionAndMachine) {
    const std::string arch = shell("dpkg --print-architecture").text;
    // dpkg ends its answer with a newline, which is cut off: "amd64\n" gives
    // queltrix_0.21_amd64.deb.
    EXPECT_EQ(deb.filename(), "queltrix_0.21_" + arch.substr(0, arch.find('\n')) + ".deb");
    EXPECT_EQ(shell("dpkg-deb -f " + quoted(deb) + " Package Version Section").text,
              "Package: queltrix\nVersion: 0.21\nSection: devel\n");
}

TEST_F(PackageTest, HoldsBothProgramsTheirManualPagesAndTheDocuments) {
    // Keeps the mode and the path, and drops owner, size, date and time.
    Output list = shell("dpkg-deb -c " + quoted(deb) + " | awk '{ print $1, $6 }'");
    ASSERT_EQ(list.status, 0);
    // The comparison is exact, order included, so a newly installed file needs its line here, in
    // its place.
    EXPECT_EQ(lines(list.text), (std::vector<std::string>{
                                    "drwxr-xr-x ./usr/",
                                    "drwxr-xr-x ./usr/bin/",
                                    "-rwxr-xr-x ./usr/bin/queltrix",
                                    "-rwxr-xr-x ./usr/bin/tmplgen",
                                    "drwxr-xr-x ./usr/share/",
                                    "drwxr-xr-x ./usr/share/doc/",
                                    "drwxr-xr-x ./usr/share/doc/queltrix/",
                                    "-rw-r--r-- ./usr/share/doc/queltrix/changelog.gz",
                                    "-rw-r--r-- ./usr/share/doc/queltrix/copyright",
                                    "drwxr-xr-x ./usr/share/man/",
                                    "drwxr-xr-x ./usr/share/man/man1/",
                                    "-rw-r--r-- ./usr/share/man/man1/queltrix.1.gz",
                                    "-rw-r--r-- ./usr/share/man/man1/tmplgen.1.gz",
                                }));
}

// Each library the programs need comes from a package that the package depends on, and it
// depends on nothing else.
TEST_F(PackageTest, DependsOnTheCAndCxxRuntimesAlone) {
    const std::set<std::string> runtimes = {"libc6", "libgcc-s1", "libstdc++6"};
    std::set<std::string> depends;
    std::istringstream fields(shell("dpkg-deb -f " + quoted(deb) + " Depends").text);
    for (std::string item; std::getline(fields, item, ',');) {
        // For "libc6 (>= 2.34), libgcc-s1 (>= 3.0)" the second item loses its leading blank, then
        // all from the next blank on, leaving "libgcc-s1". The newline ends a last item that has
        // no version.
        item.erase(0, item.find_first_not_of(' '));
        depends.insert(item.substr(0, item.find_first_of(" \n")));
    }
    EXPECT_EQ(depends, runtimes);

    const fs::path root = dir / "root";
    ASSERT_EQ(shell("dpkg-deb -x " + quoted(deb) + " " + quoted(root)).status, 0);
    // Four libraries for three packages, since libc6 holds both libc and libm.
    const std::set<std::string> runtime_libraries = {"libc.so.6", "libm.so.6", "libstdc++.so.6",
                                                     "libgcc_s.so.1"};
    for (const char* program : {"queltrix", "tmplgen"}) {
        SCOPED_TRACE(program);
        // Prints what stands in brackets on each NEEDED line, such as libc.so.6.
        Output needed = shell("readelf -d " + quoted(root / "usr/bin" / program) +
                              " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
        ASSERT_EQ(needed.status, 0);
        // The status above is that of sed, the last command in the pipe; without this check an
        // empty list would pass the loop unexamined.
        ASSERT_FALSE(needed.text.empty());
        for (const std::string& library : lines(needed.text))
            EXPECT_TRUE(runtime_libraries.count(library)) << library;
    }
}

TEST_F(PackageTest, ItsProgramsRun) {
    const fs::path root = dir / "run";
    ASSERT_EQ(shell("dpkg-deb -x " + quoted(deb) + " " + quoted(root)).status, 0);
    Output usage = shell(quoted(root / "usr/bin/queltrix") + " -? </dev/null");
    EXPECT_EQ(usage.status, 0);
    EXPECT_NE(usage.text.find("Usage: QUELTRIX file[.bf] [-?]\n"), std::string::npos) << usage.text;
    Output listing = shell(quoted(root / "usr/bin/tmplgen"));
    EXPECT_EQ(listing.status, 0);
    // The unpacked program must print the same as the binary TMPLGEN_BINARY names.
    EXPECT_EQ(listing.text, shell("'" TMPLGEN_BINARY "'").text);
    Output page = shell("man -l " + quoted(root / "usr/share/man/man1/queltrix.1.gz") + " 2>&1 | head -1");
    EXPECT_NE(page.text.find("QUELTRIX"), std::string::npos) << page.text;
    Output changelog = shell("zcat " + quoted(root / "usr/share/doc/queltrix/changelog.gz") + " | head -1");
    // The version stands here as well as in the file name and control fields checked above; they
    // change together.
    EXPECT_EQ(changelog.text, "queltrix (0.21) unstable; urgency=medium\n");
}

// The licence of LICENSE, in Debian's machine-readable form: the same holder and the same
// terms, word for word, so that the package cannot ship other terms than the source states.
TEST_F(PackageTest, ItsCopyrightFileStatesTheLicenceOfTheSource) {
    Output copyright = shell("dpkg-deb --fsys-tarfile " + quoted(deb) +
                             " | tar -xO ./usr/share/doc/queltrix/copyright");
    ASSERT_EQ(copyright.status, 0);
    const std::vector<std::string> fields = lines(copyright.text);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.front(),
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

    std::ifstream licence_file(QUELTRIX_SOURCE_DIR "/LICENSE");
    const std::vector<std::string> source =
        lines(std::string(std::istreambuf_iterator<char>(licence_file), {}));
    ASSERT_GE(source.size(), 5u);
    EXPECT_EQ(source.front(), "MIT License");
    const std::string holder = "Copyright (c) ";
    ASSERT_EQ(source[2].rfind(holder, 0), 0u) << source[2];
    const std::vector<std::string> files = {
        "Files: *", "Copyright: " + source[2].substr(holder.size()), "License: Expat"};
    EXPECT_NE(std::search(fields.begin(), fields.end(), files.begin(), files.end()), fields.end())
        << copyright.text;

    // The stand-alone License: paragraph, its lines indented by one blank and its empty lines
    // written as " .", against LICENSE from its terms on: paragraph for paragraph, word for word.
    auto at = std::find(fields.begin(), fields.end(), "License: Expat");
    if (at != fields.end()) at = std::find(std::next(at), fields.end(), "License: Expat");
    ASSERT_NE(at, fields.end()) << "no License: Expat paragraph\n" << copyright.text;
    std::vector<std::string> terms;
    for (++at; at != fields.end() && at->rfind(" ", 0) == 0; ++at)
        terms.push_back(*at == " ." ? "" : at->substr(1));
    EXPECT_EQ(paragraphs(terms), paragraphs({source.begin() + 4, source.end()}));
}

// Debian's own checks of the package: no error and no warning. (Its informational notes, on
// hardening flags the build leaves to the compiler's defaults, are not counted.)
TEST_F(PackageTest, LintianFindsNoErrorOrWarning) {
    Output report = shell("'" QUELTRIX_LINTIAN "' --fail-on error,warning " + quoted(deb) + " 2>/dev/null");
    std::vector<std::string> problems;
    // Collects the lines that begin with either tag, so a failure names the problems themselves.
    for (const std::string& line : lines(report.text))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) problems.push_back(line);
    EXPECT_EQ(problems, std::vector<std::string>{}) << report.text;
    // Also catches a lintian that could not run, which would leave the list of problems empty.
    EXPECT_EQ(report.status, 0) << report.text;
}

}  // namespace
