// The debugger's helper threads (the translation, its parts and the machine code's segments, the
// timer of Run's looks) start with the signals for the program blocked, so that a resize, a
// hang-up, a stop or Ctrl-C from outside keeps going to the thread that runs the key loop. The
// faults stay open: a fault is the faulting thread's own, and one that it blocked would kill the
// process without the crash handler, which gives the terminal back.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

namespace queltrix {

inline sigset_t worker_signal_mask() {
    sigset_t mask;
    sigfillset(&mask);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&mask, fault);
    return mask;
}

// Nothing when no thread is to be had.
template <class Work>
std::optional<std::thread> start_worker_thread(Work&& work) {
    const sigset_t mask = worker_signal_mask();
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &mask, &before);
    std::optional<std::thread> thread;
    try {
        thread.emplace(std::forward<Work>(work));
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

// The processors this process may run on.
inline unsigned processors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// work() on this thread and on as many more as there are processors for, up to `threads` in
// all, until it returns on each; it takes what is left to do from what they share. Where no
// more threads are to be had, the ones started and this one do it all.
template <class Work>
void run_on_threads(std::size_t threads, Work& work) {
    const std::size_t wanted = std::min<std::size_t>(threads, processors());
    std::vector<std::thread> helpers;
    helpers.reserve(wanted);
    for (std::size_t k = 1; k < wanted; ++k) {
        std::optional<std::thread> helper = start_worker_thread(work);
        if (!helper) break;
        helpers.push_back(std::move(*helper));
    }
    work();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace queltrix
