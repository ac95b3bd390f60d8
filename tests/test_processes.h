// The processes that a terminal test starts, ended on every path the test can take. Each one
// carries a mark in its environment, which everything it starts inherits: the tmux server
// that daemonizes and the shells and programs of its panes, the terminal, script and the
// program under it. A watchdog in a session of its own waits for the test process to end,
// however it ends (a failed assertion, ctest's timeout, a kill), and then ends every process
// with the mark; the tests' teardown checks that none outlived the test and ends those that did.
#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace queltrix::test_processes {

// "QUELTRIX_TEST_PROCESSES=<pid>.<nanoseconds>": this test process's mark.
inline const std::string& mark() {
    static const std::string value =
        "QUELTRIX_TEST_PROCESSES=" + std::to_string(::getpid()) + "." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return value;
}

// Whether /proc's entry is a live process (not a zombie) whose environment holds the mark.
inline bool is_marked(const std::filesystem::path& entry, const std::string& which) {
    std::ifstream stat(entry / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
    if (line.compare(line.rfind(')') + 2, 1, "Z") == 0) return false;
    std::ifstream environ(entry / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');) {
        if (variable == which) return true;
    }
    return false;
}

// The marked processes that are alive, each as its pid and command line.
struct Process {
    pid_t pid;
    std::string command;
};

inline std::vector<Process> marked(const std::string& which = mark()) {
    std::vector<Process> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || !is_marked(entry.path(), which)) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string command;
        for (std::string arg; std::getline(cmdline, arg, '\0');) command += (command.empty() ? "" : " ") + arg;
        found.push_back({std::stoi(name), command});
    }
    return found;
}

// Waits up to `limit` for the marked processes to end; those still alive then.
inline std::vector<Process> wait_for_marked(std::chrono::milliseconds limit, const std::string& which = mark()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Process> left = marked(which);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = marked(which);
    }
    return left;
}

// Ends every marked process: a TERM, so that a debugger gives its terminal back and a tmux
// server its panes, then a KILL for those still alive.
inline void end_marked(const std::string& which = mark()) {
    for (int sig : {SIGTERM, SIGKILL}) {
        for (const auto& process : marked(which)) ::kill(process.pid, sig);
        if (wait_for_marked(std::chrono::seconds(3), which).empty()) return;
    }
}

// For a teardown, once the test has ended what it started: a marked process still alive a
// while later is a failure of the test, and is ended.
inline void expect_all_ended() {
    for (const auto& process : wait_for_marked(std::chrono::seconds(10))) {
        ADD_FAILURE() << "still running after the test: " << process.pid << " " << process.command;
    }
    end_marked();
}

// The watchdog's life: it waits for the end of the pipe, then ends the marked processes.
[[noreturn]] inline void run_watchdog(int pipe_end) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    char byte;
    for (ssize_t n; (n = ::read(pipe_end, &byte, 1)) != 0;) {
        if (n < 0 && errno != EINTR) break;
    }
    end_marked();
    ::_exit(0);
}

// Marks the processes this one starts from now on, and starts the watchdog; once per process.
// The watchdog reads a pipe that only the test process holds open (close-on-exec, so no child
// inherits it): the end of the pipe is the end of the test process. It is no descendant of
// the test process (ctest's timeout kills the test's whole tree) and in a session of its own
// (out of the test's process group).
inline void watch() {
    static const bool started = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string& own_mark = mark();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::close(fds[1]);
            if (::fork() == 0) run_watchdog(fds[0]);
            ::_exit(0);
        }
        ::close(fds[0]);
        if (pid < 0) return false;
        ::waitpid(pid, nullptr, 0);
        ::setenv("QUELTRIX_TEST_PROCESSES", own_mark.substr(own_mark.find('=') + 1).c_str(), 1);
        return true;
    }();
    (void)started;
}

}  // namespace queltrix::test_processes
