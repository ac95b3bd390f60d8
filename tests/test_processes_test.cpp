// The terminal tests' harness: what a test process starts ends with it, however the test
// process ends, a daemon out of its process tree included (as a tmux server is).
#include "test_processes.h"

#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace queltrix {
namespace {

using namespace std::chrono_literals;

// A test process, forked: it starts its watchdog, then a daemon (a session of its own, its
// parent gone), tells its mark on a line and waits to be killed. The watchdog holds the pipe
// open too, so the line is read up to its end, not the pipe.
pid_t start_test_process(int report) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    test_processes::watch();
    if (::fork() == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::wait(nullptr);
    const std::string line = test_processes::mark() + "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    ::close(report);
    for (;;) ::pause();
}

// Ends the forked test process and what it started, on every path out of the test.
struct Cleanup {
    pid_t test = 0;
    std::string mark;
    ~Cleanup() {
        if (test > 0 && ::kill(test, SIGKILL) == 0) ::waitpid(test, nullptr, 0);
        if (!mark.empty()) test_processes::end_marked(mark);
    }
};

TEST(TestProcesses, WhatAKilledTestStartedEndsWithIt) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Cleanup cleanup;
    cleanup.test = start_test_process(fds[1]);
    ASSERT_GT(cleanup.test, 0);
    ::close(fds[1]);
    for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) cleanup.mark += c;
    ::close(fds[0]);
    const std::string& mark = cleanup.mark;
    ASSERT_EQ(mark.rfind("QUELTRIX_TEST_PROCESSES=" + std::to_string(cleanup.test) + ".", 0), 0u) << mark;
    const auto daemons = test_processes::marked(mark);
    ASSERT_EQ(daemons.size(), 1u) << "the daemon, and neither the test process nor its watchdog";
    EXPECT_EQ(daemons[0].command, "sleep 600");

    ASSERT_EQ(::kill(cleanup.test, SIGKILL), 0);
    ASSERT_EQ(::waitpid(cleanup.test, nullptr, 0), cleanup.test);
    cleanup.test = 0;
    for (const auto& process : test_processes::wait_for_marked(10s, mark)) {
        ADD_FAILURE() << "left running after the test process was killed: " << process.pid << " " << process.command;
    }
}

}  // namespace
}  // namespace queltrix
