// The debugger's helper threads (the translation, the timer of Run's looks) start with the
// signals for the program blocked, so that a resize, a hang-up, a stop or Ctrl-C from outside
// keeps going to the thread that runs the key loop. The faults stay open: a fault is the
// faulting thread's own, and one that it blocked would kill the process without the crash
// handler, which gives the terminal back.
#pragma once

#include <csignal>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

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

}  // namespace queltrix
