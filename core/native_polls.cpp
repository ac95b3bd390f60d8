// The page the machine code reads, its timer thread and the fault handler.
#include "core/native_polls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

namespace queltrix {

namespace {

// How often the timer takes the page away: far within the 50 ms a look may take.
constexpr auto poll_interval = std::chrono::milliseconds(10);
constexpr std::size_t page_size = 4096;

// Only where the machine code runs (x86-64 Linux); and not under AddressSanitizer, whose own
// fault handler must see every fault: there is no page there, and the code counts its work.
#if defined(__x86_64__) && defined(__linux__)
#define QUELTRIX_POLLS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#undef QUELTRIX_POLLS
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef QUELTRIX_POLLS
#endif
#endif

std::uint8_t* the_page() {
#ifdef QUELTRIX_POLLS
    static std::uint8_t* page = [] () -> std::uint8_t* {
        void* p = mmap(nullptr, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }();
    return page;
#else
    return nullptr;
#endif
}

void arm() { mprotect(the_page(), page_size, PROT_NONE); }
void disarm() { mprotect(the_page(), page_size, PROT_READ); }

std::atomic<const PollSites*> active_sites{nullptr};
struct sigaction previous_action {};

// A read of the page from a known place goes to its exit, with the page readable again;
// anything else is a fault for the handler that was there before.
void on_fault(int signal, siginfo_t* info, void* context) {
#ifdef QUELTRIX_POLLS
    const PollSites* sites = active_sites.load(std::memory_order_acquire);
    const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
    if (sites && address >= the_page() && address < the_page() + page_size) {
        greg_t& rip = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
        const auto code = reinterpret_cast<std::uintptr_t>(sites->code);
        const auto at = static_cast<std::uintptr_t>(rip) - code;
        auto it = std::lower_bound(sites->reads.begin(), sites->reads.end(), at);
        if (it != sites->reads.end() && *it == at) {
            disarm();
            const auto read = static_cast<std::size_t>(it - sites->reads.begin());
            rip = static_cast<greg_t>(code + sites->exits[read]);
            return;
        }
    }
#endif
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
        // Back to what was there; the fault comes again and takes its course.
        sigaction(SIGSEGV, &previous_action, nullptr);
    } else {
        previous_action.sa_handler(signal);
    }
}

}  // namespace

const std::uint8_t* poll_page() { return the_page(); }

struct PollTimer::Thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

PollTimer::PollTimer(const PollSites& sites) {
    if (!the_page()) return;
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    active_sites.store(&sites, std::memory_order_release);
    if (sigaction(SIGSEGV, &action, &previous_action) != 0) {
        active_sites.store(nullptr, std::memory_order_release);
        return;
    }
    m_thread = std::make_unique<Thread>();
    Thread& t = *m_thread;
    // The thread starts with every signal blocked, so that the signals for the program (a
    // resize, a hang-up, a stop) keep going to the thread that runs it.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    try {
        t.thread = std::thread([&t] {
            std::unique_lock lock(t.mutex);
            while (!t.wake.wait_for(lock, poll_interval, [&t] { return t.stop; })) arm();
        });
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        sigaction(SIGSEGV, &previous_action, nullptr);
        active_sites.store(nullptr, std::memory_order_release);
        m_thread.reset();
        return;
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    m_running = true;
}

PollTimer::~PollTimer() {
    if (!m_running) return;
    {
        std::lock_guard lock(m_thread->mutex);
        m_thread->stop = true;
    }
    m_thread->wake.notify_one();
    m_thread->thread.join();
    disarm();
    sigaction(SIGSEGV, &previous_action, nullptr);
    active_sites.store(nullptr, std::memory_order_release);
}

}  // namespace queltrix
