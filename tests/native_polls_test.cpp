// The timer behind machine code's looks at the keyboard, and what becomes of a fault in that
// code: the timer sets the look flag while it is armed and leaves it clear once disarmed; one
// thread serves every Run of a debugger, sleeps between them and ends with it; a fault
// while the code runs, in a program on a terminal, gives the terminal back once and ends the
// program by that very signal.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/debugger.h"
#include "run/run.h"
#include "run/native_code.h"
#include "run/native_polls.h"
#include "run/worker_thread.h"
#include "screen/console.h"
#include "screen/terminal.h"

namespace queltrix {
namespace {

using namespace std::chrono_literals;

// Read as the machine code reads it, a byte at a time; atomically, as the timer thread sets it.
bool flag_set() { return __atomic_load_n(look_flag(), __ATOMIC_RELAXED) != 0; }

// Whether the flag is set within a second.
bool flag_comes() {
    for (int i = 0; i < 200; ++i) {
        if (flag_set()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(PollTimer, SetsTheFlagAgainAfterEachLookUntilItEnds) {
    LookTimer looks;
    {
        PollTimer timer(looks);
        ASSERT_TRUE(timer.running());
        EXPECT_TRUE(flag_comes());
        clear_look_flag();
        EXPECT_FALSE(flag_set());
        EXPECT_TRUE(flag_comes()) << "the next tick sets it again";
    }
    EXPECT_FALSE(flag_set()) << "the flag is clear once the timer has gone";
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(flag_set()) << "and nothing sets it any more";
}

// A Run on machine code with polled looks looks at the keyboard about once a tick of the
// timer, however many loop passes it makes: the look flag is cleared at each look. The bound is
// on the count of looks for the time the Run took, a few times what the timer gives.
TEST(PollTimer, RunLooksAboutOnceATick) {
    Console console;
    console.select_pages(output_page);
    Debugger d(console);
    d.load_text("[>-[>-[>-[>>[>]<<-]<-]<-]<-]@");  // 255 x 255 x 255 passes a count
    d.build_line_index();
    d.compiled = compile_program(d.source_text);
    d.memory[0] = 16;
    const auto start = std::chrono::steady_clock::now();
    d.execute();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(d.status_text, "end");
    EXPECT_EQ(d.memory[0], 0);
#if defined(__x86_64__) && defined(__linux__)
    ASSERT_NE(d.run_state.native_code, nullptr);
    ASSERT_EQ(d.run_state.native_code->looks(), NativeLooks::polled);
#endif
    const std::uint64_t looks = d.run_state.meter.looks;
    EXPECT_GT(looks, 0u);
    EXPECT_LE(static_cast<double>(looks), 10 + 400 * took.count())
        << looks << " looks in " << took.count() << " s";
}

// A debugger on a tiny program with a loop, and a Run or Loop pass of it from the start.
struct TinyProgram {
    Console console;
    Debugger d{console};
    TinyProgram() {
        console.select_pages(output_page);
        d.load_text("+[-]@");
        d.build_line_index();
        d.compiled = compile_program(d.source_text);
    }
    void run(bool loop_pass) {
        d.memory[0] = 0;
        d.mp = 0;
        d.code_pos = 1;
        d.status_text.clear();
        d.loop_pass_mode = loop_pass;
        d.execute();
    }
    // Whether the Runs took the machine code with polled looks, the code that arms the timer.
    bool polled() const {
        return d.run_state.native_code && d.run_state.native_code->looks() == NativeLooks::polled;
    }
};

bool task_exists(pid_t id) {
    return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

// The kernel's id of the timer's thread, once the thread has begun.
pid_t timer_thread_id(const LookTimer& timer) {
    for (int i = 0; i < 200 && timer.thread_id() == 0; ++i) std::this_thread::sleep_for(5ms);
    return timer.thread_id();
}

// Runs and Loop passes, one after another, arm the one thread the debugger started at the first.
TEST(LookTimer, OneThreadForEveryRunAndLoopPass) {
    TinyProgram p;
    EXPECT_EQ(p.d.look_timer.threads_started(), 0u) << "none before the first Run";
    p.run(false);
    if (!p.polled()) GTEST_SKIP() << "no machine code with polled looks here";
    EXPECT_EQ(p.d.status_text, "end");
    EXPECT_EQ(p.d.look_timer.threads_started(), 1u) << "one at the first Run";
    const pid_t first = timer_thread_id(p.d.look_timer);
    EXPECT_NE(first, 0) << "and it is still there";
    for (bool loop_pass : {false, true, false, true}) {
        SCOPED_TRACE(loop_pass ? "Loop pass" : "Run");
        p.run(loop_pass);
        EXPECT_EQ(p.d.look_timer.threads_started(), 1u);
        EXPECT_EQ(p.d.look_timer.thread_id(), first);
    }
    EXPECT_NE(p.d.run_state.native_loop_pass_code, nullptr) << "Loop pass took machine code";
}

// Ending the debugger ends its timer's thread and waits for it: no thread is left behind, none
// is left to end on its own.
TEST(LookTimer, EndsWithTheDebugger) {
    const int alive_before = LookTimer::threads_alive();
    pid_t id = 0;
    {
        TinyProgram p;
        p.run(false);
        if (!p.polled()) GTEST_SKIP() << "no machine code with polled looks here";
        id = timer_thread_id(p.d.look_timer);
        ASSERT_NE(id, 0);
        EXPECT_TRUE(task_exists(id));
        EXPECT_EQ(LookTimer::threads_alive(), alive_before + 1);
    }
    EXPECT_EQ(LookTimer::threads_alive(), alive_before) << "the thread's work ended before";
    // The kernel takes the thread's last leave just after the join.
    for (int i = 0; i < 200 && task_exists(id); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(task_exists(id)) << "thread " << id << " still there";
}

// Between runs the timer's thread waits, blocked: it neither sets the flag nor wakes.
TEST(LookTimer, IdleBetweenRuns) {
    TinyProgram p;
    p.run(false);
    if (!p.polled()) GTEST_SKIP() << "no machine code with polled looks here";
    EXPECT_FALSE(flag_set()) << "the flag is clear after the Run";
    std::this_thread::sleep_for(30ms);  // an interval begun in the Run ends
    const std::uint64_t woken = p.d.look_timer.wakeups();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(flag_set()) << "and nothing sets it";
    EXPECT_EQ(p.d.look_timer.wakeups(), woken) << "the thread slept through";
    EXPECT_TRUE(task_exists(timer_thread_id(p.d.look_timer))) << "the thread waits for a Run";
    p.run(false);
    EXPECT_EQ(p.d.look_timer.threads_started(), 1u);
}

// What the terminal writes when it is given back ("save Alt-sends-Esc" undone).
constexpr std::string_view given_back = "\x1b[?1036r";

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// In a child on a new pseudo-terminal of its own (its controlling terminal, its standard input
// and output): the terminal taken over, then machine code on memory that cannot be touched,
// while the timer runs. Exits 77 where there is no machine code.
[[noreturn]] void fault_in_machine_code(const char* terminal_name) {
    setsid();
    const int fd = open(terminal_name, O_RDWR);
    if (fd < 0) _exit(70);
    for (int to : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, to);
    CompiledProgram program = compile_program("+[>+<-]@ ");
    auto code = generate_native_code(program, NativeLooks::polled).code;
    if (!code) _exit(77);
    void* untouchable =
        mmap(nullptr, memory_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (untouchable == MAP_FAILED) _exit(71);
    Console console;
    Terminal terminal(console);
    if (!terminal.start()) _exit(72);
    LookTimer looks;
    PollTimer timer(looks);
    NativeState state{0, 0, 1 << 16, look_flag()};
    code->run(static_cast<std::uint8_t*>(untouchable), state, 0, false);
    _exit(73);  // the code touched nothing
}

TEST(MachineCodeFault, GivesTheTerminalBackOnceAndEndsTheProgramByItsSignal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string name = ptsname(master);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) fault_in_machine_code(name.c_str());
    // Everything the child writes, until its side of the terminal is gone.
    std::string written;
    for (;;) {
        pollfd in{master, POLLIN, 0};
        if (::poll(&in, 1, 10000) <= 0) break;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        written.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no machine code here";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(count_of(written, given_back), 1u) << "the terminal given back once";
}

// A helper thread leaves the program's signals to the key loop's thread, but a fault it makes
// reaches the crash handler, which gives the terminal back, instead of killing the process
// without it.
TEST(WorkerThread, KeepsTheProgramsSignalsOffAndItsFaultsOn) {
    sigset_t seen;
    std::optional<std::thread> thread =
        start_worker_thread([&seen] { pthread_sigmask(SIG_SETMASK, nullptr, &seen); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGTSTP, SIGCONT, SIGALRM}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(sigismember(&seen, sig), 1);
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(sigismember(&seen, sig), 0);
    }
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread's mask is as it was";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction handler {};
        handler.sa_handler = [](int) { _exit(42); };
        sigaction(SIGSEGV, &handler, nullptr);
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::optional<std::thread> faulting =
            start_worker_thread([page] { *static_cast<volatile char*>(page) = 1; });
        if (faulting) faulting->join();
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 42) << "the fault reached the handler";
}

}  // namespace
}  // namespace queltrix
