// Looks at the keyboard on a timer for machine code. At each loop pass the code tests one byte,
// the look flag; while the code runs, a timer thread sets it every few milliseconds, and the
// code that finds it set hands back for a look. A test of a byte that stays in the cache costs
// far less than counting work and testing the count at every pass, and needs no fault handler.
#pragma once

#include <cstdint>
#include <memory>

namespace queltrix {

// The byte the code tests: not 0 once a look is due.
const std::uint8_t* look_flag();
// Called at each look: the next one is due at the timer's next tick.
void clear_look_flag();

// While one lives, the look flag is set every few milliseconds. One at a time.
class PollTimer {
public:
    PollTimer();
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // False when no thread could be had: the code must then count its work.
    bool running() const { return m_thread != nullptr; }

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

}  // namespace queltrix
