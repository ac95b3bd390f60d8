// The timer and fault handler behind machine code's looks at the keyboard: faults that are not
// the code's reads of the poll page go to the handler that was there before, the timer does take
// the page away while it runs, and everything is as it was once it has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csetjmp>
#include <thread>

#include <signal.h>
#include <sys/mman.h>

#include "core/native_polls.h"

namespace queltrix {
namespace {

sigjmp_buf escape;
volatile sig_atomic_t faults_seen = 0;

void previous_handler(int, siginfo_t*, void*) {
    faults_seen = faults_seen + 1;
    siglongjmp(escape, 1);
}

// Reads the byte, and says whether the handler before the timer's was called for it.
bool read_faulted(const volatile std::uint8_t* byte) {
    const sig_atomic_t before = faults_seen;
    if (sigsetjmp(escape, 1) == 0) (void)*byte;
    return faults_seen != before;
}

class PollTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!poll_page()) GTEST_SKIP() << "no poll page in this build";
        struct sigaction action {};
        action.sa_sigaction = previous_handler;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &action, &m_saved), 0);
        m_locked = static_cast<std::uint8_t*>(
            mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(m_locked, MAP_FAILED);
    }
    void TearDown() override {
        if (m_locked && m_locked != MAP_FAILED) munmap(m_locked, 4096);
        sigaction(SIGSEGV, &m_saved, nullptr);
    }

    struct sigaction m_saved {};
    std::uint8_t* m_locked = nullptr;
    PollSites m_sites;  // no code: every fault is someone else's
};

TEST_F(PollTimerTest, OtherFaultsGoToTheHandlerBefore) {
    {
        PollTimer timer(m_sites);
        ASSERT_TRUE(timer.running());
        EXPECT_TRUE(read_faulted(m_locked));
    }
    EXPECT_TRUE(read_faulted(m_locked)) << "the handler before is back";
}

TEST_F(PollTimerTest, TheTimerTakesThePageAwayUntilItEnds) {
    {
        PollTimer timer(m_sites);
        ASSERT_TRUE(timer.running());
        // Within a few of its intervals the page faults; a read from outside the code is not
        // one of the code's, so it reaches the handler before.
        bool faulted = false;
        for (int i = 0; i < 200 && !faulted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            faulted = read_faulted(poll_page());
        }
        EXPECT_TRUE(faulted);
    }
    EXPECT_FALSE(read_faulted(poll_page())) << "the page is readable once the timer has gone";
}

}  // namespace
}  // namespace queltrix
