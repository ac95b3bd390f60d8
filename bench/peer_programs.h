// Other programs that the benchmark runs beside ours: a peer implementation's process, and the
// program translated to C by the peer and compiled with gcc -O2, each timed as a whole process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace queltrix::bench {

// A process's seconds from its start to its exit, `input` written to its standard input through
// a pipe and its standard output into `output` (a file's path; empty: the benchmark's own);
// nothing when it could not be started or did not exit with 0.
std::optional<double> timed_process(const std::vector<std::string>& argv, const std::string& input,
                                    const std::filesystem::path& output);

// Where `name` is found on PATH as an executable; nothing when it is not there.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The peer's C without its `setbuf(stdout, 0)`: its output then goes through stdio's buffer, as
// ours goes through the output page, instead of a write call per byte.
std::string with_buffered_stdout(std::string c_code);

// A directory of its own under the temporary directory, removed with all it holds at the end of
// its life.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool made() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The program translated by `peer -b8 -c PROGRAM`, with buffered output, and compiled by
// `gcc -O2` into dir: the executable's path, or why there is none in `why`.
std::optional<std::filesystem::path> compiled_translation(const std::filesystem::path& peer,
                                                          const std::filesystem::path& gcc,
                                                          const std::filesystem::path& program,
                                                          const std::filesystem::path& dir,
                                                          std::string& why);

}  // namespace queltrix::bench
