// The look flag and the timer thread that sets it.
#include "core/native_polls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/worker_thread.h"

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
    std::optional<std::thread> thread = start_worker_thread([&t = *t] {
        std::unique_lock lock(t.mutex);
        while (!t.wake.wait_for(lock, poll_interval, [&t] { return t.stop; }))
            flag.store(1, std::memory_order_relaxed);
    });
    if (!thread) return;
    t->thread = std::move(*thread);
    m_thread = std::move(t);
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
