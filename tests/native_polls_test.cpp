// The timer behind machine code's looks at the keyboard: it sets the look flag while it lives
// and leaves it clear once it has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/native_polls.h"

namespace queltrix {
namespace {

using namespace std::chrono_literals;

bool flag_set() { return *static_cast<const volatile std::uint8_t*>(look_flag()) != 0; }

// Whether the flag is set within a second.
bool flag_comes() {
    for (int i = 0; i < 200; ++i) {
        if (flag_set()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(PollTimer, SetsTheFlagAgainAfterEachLookUntilItEnds) {
    {
        PollTimer timer;
        ASSERT_TRUE(timer.running());
        EXPECT_TRUE(flag_comes());
        clear_look_flag();
        EXPECT_FALSE(flag_set());
        EXPECT_TRUE(flag_comes()) << "the next tick sets it again";
    }
    EXPECT_FALSE(flag_set()) << "the flag is clear once the timer has gone";
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(flag_set()) << "and nothing sets it any more";
}

}  // namespace
}  // namespace queltrix
