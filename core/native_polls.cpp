// The look flag and the timer thread that sets it.
#include "core/native_polls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace queltrix {

namespace {

// How often the timer sets the flag: far within the 50 ms a look may take.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// The machine code reads it as a plain byte; a byte-wide atomic has the byte's layout.
std::atomic<std::uint8_t> flag{0};
static_assert(sizeof(flag) == 1 && std::atomic<std::uint8_t>::is_always_lock_free);

}  // namespace

const std::uint8_t* look_flag() { return reinterpret_cast<const std::uint8_t*>(&flag); }

void clear_look_flag() { flag.store(0, std::memory_order_relaxed); }

struct PollTimer::Thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

PollTimer::PollTimer() {
    clear_look_flag();
    auto t = std::make_unique<Thread>();
    // The thread starts with every signal blocked, so that the signals for the program (a
    // resize, a hang-up, a stop, a fault) keep going to the thread that runs it.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    try {
        t->thread = std::thread([&t = *t] {
            std::unique_lock lock(t.mutex);
            while (!t.wake.wait_for(lock, poll_interval, [&t] { return t.stop; }))
                flag.store(1, std::memory_order_relaxed);
        });
        m_thread = std::move(t);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

PollTimer::~PollTimer() {
    if (!m_thread) return;
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->stop = true;
    }
    m_thread->wake.notify_one();
    m_thread->thread.join();
    clear_look_flag();
}

}  // namespace queltrix
