// The look flag and the timer thread that sets it.
#include "run/native_polls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "run/worker_thread.h"

namespace queltrix {

namespace {

// How often the timer sets the flag: far within the 50 ms a look may take.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// The machine code reads it as a plain byte; a byte-wide atomic has the byte's layout.
std::atomic<std::uint8_t> flag{0};
static_assert(sizeof(flag) == 1 && std::atomic<std::uint8_t>::is_always_lock_free);

std::atomic<int> timer_threads_alive{0};

}  // namespace

const std::uint8_t* look_flag() { return reinterpret_cast<const std::uint8_t*>(&flag); }

void clear_look_flag() { flag.store(0, std::memory_order_relaxed); }

// The flag is set only under the mutex while the timer is armed, so that once disarm has held
// the mutex nothing sets it until the next arm.
struct LookTimer::Thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool armed = false;
    std::uint64_t arms = 0;  // each arm starts a full interval before the first tick
    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<pid_t> id{0};
    std::thread thread;

    void work();
    void tick_while_armed(std::unique_lock<std::mutex>& lock);
};

void LookTimer::Thread::work() {
    id.store(gettid(), std::memory_order_relaxed);
    {
        std::unique_lock lock(mutex);
        while (!stop) {
            if (armed) {
                tick_while_armed(lock);
                continue;
            }
            wake.wait(lock, [this] { return stop || armed; });  // idle: blocked until an arm
            wakeups.fetch_add(1, std::memory_order_relaxed);
        }
    }
    timer_threads_alive.fetch_sub(1, std::memory_order_release);
}

// Until a disarm, a stop or a new arm: the flag set at each interval.
void LookTimer::Thread::tick_while_armed(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t mine = arms;
    const auto over = [this, mine] { return stop || !armed || arms != mine; };
    for (;;) {
        const bool ended = wake.wait_for(lock, poll_interval, over);
        wakeups.fetch_add(1, std::memory_order_relaxed);
        if (ended) return;
        flag.store(1, std::memory_order_relaxed);
    }
}

LookTimer::LookTimer() = default;

LookTimer::~LookTimer() {
    if (!m_thread) return;
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->stop = true;
    }
    m_thread->wake.notify_one();
    m_thread->thread.join();
}

std::uint64_t LookTimer::threads_started() const { return m_started; }

pid_t LookTimer::thread_id() const {
    return m_thread ? m_thread->id.load(std::memory_order_relaxed) : 0;
}

std::uint64_t LookTimer::wakeups() const {
    return m_thread ? m_thread->wakeups.load(std::memory_order_relaxed) : 0;
}

int LookTimer::threads_alive() { return timer_threads_alive.load(std::memory_order_acquire); }

bool LookTimer::start() {
    auto t = std::make_unique<Thread>();
    timer_threads_alive.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::thread> thread = start_worker_thread([&t = *t] { t.work(); });
    if (!thread) {
        timer_threads_alive.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    t->thread = std::move(*thread);
    m_thread = std::move(t);
    ++m_started;
    return true;
}

// The thread started at the first arm, and tried again at the next when none could be had.
bool LookTimer::arm() {
    if (!m_thread && !start()) return false;
    clear_look_flag();
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->armed = true;
        ++m_thread->arms;
    }
    m_thread->wake.notify_one();
    return true;
}

// No wake-up: a thread in the wait of an interval finds the timer disarmed at its end.
void LookTimer::disarm() {
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->armed = false;
    }
    clear_look_flag();
}

PollTimer::PollTimer(LookTimer& timer) : m_timer(timer), m_armed(timer.arm()) {}

PollTimer::~PollTimer() {
    if (m_armed) m_timer.disarm();
}

}  // namespace queltrix
