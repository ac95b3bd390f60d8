// Looks at the keyboard on a timer for machine code that polls. At each loop pass the code
// reads a byte of one page set aside for it; while the code runs, a timer thread takes that
// page's access away every few milliseconds, so that the next read faults, and the fault
// handler sends the code from the read to the exit that hands back for a look. A read costs
// far less than counting work and testing the count at every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace queltrix {

// Where the code reads, and where each of its reads goes when it faults.
struct PollSites {
    const std::uint8_t* code = nullptr;
    std::vector<std::uint32_t> reads;  // offsets into the code, in increasing order
    std::vector<std::uint32_t> exits;  // the stub each read goes to
};

// The page the code reads, the same for all code; nothing when it cannot be had.
const std::uint8_t* poll_page();

// While one lives, the page faults every few milliseconds and the faults of the given code's
// reads go to their exits; every other fault goes where it went before. One at a time.
class PollTimer {
public:
    explicit PollTimer(const PollSites& sites);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    bool running() const { return m_running; }

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
    bool m_running = false;
};

}  // namespace queltrix
