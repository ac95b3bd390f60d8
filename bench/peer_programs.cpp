/*
 * Runs other programs as timed child processes and, on top of that, turns a benchmark program into
 * an executable by way of C. timed_process forks; the child goes through start_child and becomes
 * the program, while the parent feeds it with write_all and waits. compiled_translation calls it
 * for the peer and then for gcc, using only whether a time came back, not the time itself.
 */
#include "bench/peer_programs.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace queltrix::bench {

namespace fs = std::filesystem;

namespace {

// In the child: the pipe's end on standard input, the output file (when there is one) on
// standard output, then the program; 127 when it cannot be started.
[[noreturn]] void start_child(const std::vector<std::string>& argv, int in[2],
                              const fs::path& output) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    // The child's own copy of the write end must go too, or its standard input would never reach
    // end of file.
    close(in[1]);
    if (!output.empty()) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        close(out);
    }
    std::vector<char*> args;
    // The pointers borrow argv's strings, which last until execv replaces the process. execv does
    // not search PATH, so argv[0] must be a path.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

void write_all(int fd, const std::string& bytes) {
    // A child that stops reading early must not end the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // write may take only part of the bytes, so each turn goes on from done.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<double> timed_process(const std::vector<std::string>& argv, const std::string& input,
                                    const fs::path& output) {
    int in[2];
    if (argv.empty() || pipe(in) != 0) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) start_child(argv, in, output);
    close(in[0]);
    if (child > 0) write_all(in[1], input);
    // This is the child's end of input. It must come before waitpid: a child that reads to the end
    // would otherwise never exit.
    close(in[1]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return std::nullopt;
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seconds.count();
}

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry, as in a::b, stands for the current directory.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        // Directories can pass the X_OK test too, hence the second one.
        if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::string with_buffered_stdout(std::string c_code) {
    static const std::string unbuffered = "setbuf(stdout, 0);";
    for (std::size_t at; (at = c_code.find(unbuffered)) != std::string::npos;)
        c_code.erase(at, unbuffered.size());
    return c_code;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "queltrix_bench_XXXXXX").string();
    // mkdtemp replaces the Xs in pattern itself, which then holds the real name; on failure m_path
    // stays empty and made() is false.
    if (mkdtemp(pattern.data())) m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (made()) fs::remove_all(m_path, ec);
}

std::optional<fs::path> compiled_translation(const fs::path& peer, const fs::path& gcc,
                                             const fs::path& program, const fs::path& dir,
                                             std::string& why) {
    const fs::path c_file = dir / "program.c";
    const fs::path executable = dir / "program";
    if (!timed_process({peer.string(), "-b8", "-c", program.string()}, "", c_file)) {
        why = "the peer made no C translation";
        return std::nullopt;
    }
    const std::optional<std::string> c_code = file_text(c_file);
    // The old text is already in memory when the stream truncates the same file. The temporary
    // stream closes with the condition, before gcc reads the file.
    if (!c_code || !(std::ofstream(c_file, std::ios::binary) << with_buffered_stdout(*c_code))) {
        why = "the C translation could not be rewritten";
        return std::nullopt;
    }
    if (!timed_process({gcc.string(), "-O2", "-w", "-o", executable.string(), c_file.string()}, "",
                       "")) {
        why = "gcc -O2 did not compile the C translation";
        return std::nullopt;
    }
    return executable;
}

}  // namespace queltrix::bench
