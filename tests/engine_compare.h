// What the differential tests of the engines share: keys typed as a , waits for them, and the
// comparison of everything a call can change that someone can see.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/debugger.h"
#include "machine_code_check.h"
#include "screen/console.h"

namespace queltrix {

// Types the next key whenever a , waits; hangs the console up when they have run out.
class KeyFeeder : public ConsoleBackend {
public:
    explicit KeyFeeder(std::vector<std::string> keys) : m_keys(std::move(keys)) {}
    void sync(Console& console, int wait_ms) override {
        if (wait_ms == 0 || console.queued_keys() > 0) return;
        if (m_next == m_keys.size()) {
            console.hang_up();
            return;
        }
        console.push_key(m_keys[m_next++]);
    }
    std::size_t typed() const { return m_next; }

private:
    std::vector<std::string> m_keys;
    std::size_t m_next = 0;
};

// A machine of a test: its console, the keys fed to it and its debugger (d, console, feeder).
template <class Machine>
void expect_same(const Machine& plain, const Machine& fast) {
    EXPECT_EQ(fast.d.status_text, plain.d.status_text);
    EXPECT_EQ(fast.d.code_pos, plain.d.code_pos);
    EXPECT_EQ(fast.d.mp, plain.d.mp);
    EXPECT_TRUE(fast.d.memory == plain.d.memory) << "memory differs";
    EXPECT_TRUE(margins_are_zero(fast.d)) << "a cell beyond memory's ends was written";
    const Page& a = plain.console.page(output_page);
    const Page& b = fast.console.page(output_page);
    EXPECT_TRUE(a.cells == b.cells) << "output page differs";
    EXPECT_EQ(b.row, a.row);
    EXPECT_EQ(b.col, a.col);
    EXPECT_EQ(fast.console.bells(), plain.console.bells());
    EXPECT_EQ(fast.console.active_page(), plain.console.active_page());
    EXPECT_EQ(fast.console.visible_page(), plain.console.visible_page());
    EXPECT_EQ(fast.feeder.typed(), plain.feeder.typed());
    EXPECT_EQ(fast.console.queued_keys(), plain.console.queued_keys());
    EXPECT_EQ(fast.console.hung_up(), plain.console.hung_up());
}

}  // namespace queltrix
