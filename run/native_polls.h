// Looks at the keyboard on a timer for machine code. At each loop pass the code tests one byte,
// the look flag; while the code runs, a timer thread sets it every few milliseconds, and the
// code that finds it set hands back for a look. A test of a byte that stays in the cache costs
// far less than counting work and testing the count at every pass, and needs no fault handler.
// The debugger has one timer thread for its life: it starts at the first run that needs it,
// waits, blocked, between runs, and is stopped and joined when the debugger ends.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace queltrix {

// The byte the code tests: not 0 once a look is due.
const std::uint8_t* look_flag();
// Called at each look: the next one is due at the timer's next tick.
void clear_look_flag();

// The thread that sets the look flag while it is armed. One armed at a time, as there is one
// flag.
class LookTimer {
public:
    LookTimer();
    ~LookTimer();  // the thread stopped and joined
    LookTimer(const LookTimer&) = delete;
    LookTimer& operator=(const LookTimer&) = delete;

    // For the tests: the threads this timer has started (one for its life), the kernel's id of
    // its thread (0 before the first), the times the thread has woken from a wait, and the timer
    // threads of the process whose work has not yet ended.
    std::uint64_t threads_started() const;
    pid_t thread_id() const;
    std::uint64_t wakeups() const;
    static int threads_alive();

private:
    friend class PollTimer;
    struct Thread;
    std::unique_ptr<Thread> m_thread;
    std::uint64_t m_started = 0;

    bool start();
    bool arm();  // false when no thread could be had
    void disarm();
};

// While one lives, its timer sets the look flag every few milliseconds, the first tick a full
// interval after the flag is cleared here; once it has gone the flag is clear and stays clear.
class PollTimer {
public:
    explicit PollTimer(LookTimer& timer);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // False when no thread could be had: the code must then count its work.
    bool running() const { return m_armed; }

private:
    LookTimer& m_timer;
    bool m_armed;
};

}  // namespace queltrix
