// A console backend for tests: it types the keys of a script one at a time (or a burst of them
// at once), whenever the debugger waits for a key with none queued, runs the checks placed
// between them at that moment, and hangs the console up when the script has run out. The checks a running program
// makes for Ctrl-C (which never wait) see nothing of the script. A script that still holds
// steps when it is destroyed fails the test: the debugger ended before it was played out.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/debugger.h"
#include "screen/console.h"
#include "screen/pc_keys.h"

namespace queltrix::testing {

class ScriptedBackend : public ConsoleBackend {
public:
    explicit ScriptedBackend(Console& console) { console.set_backend(this); }
    ~ScriptedBackend() override {
        if (m_steps.empty()) return;
        const auto& next = m_steps.front();
        ADD_FAILURE() << "the debugger ended with " << m_steps.size() << " steps of the script left, the next "
                      << (std::holds_alternative<Keys>(next) ? "a key" : "a check");
    }
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    ScriptedBackend& key(std::string k) { return burst({std::move(k)}); }
    // Keys that arrive together, as a paste or a busy machine delivers them: all are queued at
    // the one wait.
    ScriptedBackend& burst(std::vector<std::string> keys) {
        m_steps.emplace_back(std::move(keys));
        return *this;
    }
    ScriptedBackend& then(std::function<void()> check) {
        m_steps.emplace_back(std::move(check));
        return *this;
    }
    bool finished() const { return m_steps.empty(); }

    void sync(Console& console, int wait_ms) override {
        if (wait_ms == 0 || console.queued_keys() > 0) return;
        while (!m_steps.empty() && std::holds_alternative<std::function<void()>>(m_steps.front())) {
            auto check = std::get<std::function<void()>>(std::move(m_steps.front()));
            m_steps.pop_front();
            check();
        }
        if (m_steps.empty()) {
            console.hang_up();
            return;
        }
        for (std::string& key : std::get<Keys>(m_steps.front())) console.push_key(std::move(key));
        m_steps.pop_front();
    }

private:
    using Keys = std::vector<std::string>;
    std::deque<std::variant<Keys, std::function<void()>>> m_steps;
};

// The PC values of the keys the debugger knows.
using namespace pc_keys;

// A debugger on a program given as the file's bytes, loaded as start-up loads a file.
inline void load_program(Debugger& d, std::string_view file_bytes) {
    d.load_text(file_bytes);
    d.build_line_index();
    d.compiled = compile_program(d.source_text);
}

// Columns first to last of a page row, glyphs as UTF-8.
std::string row_text(const Page& page, int row, int first = 1, int last = 80);

}  // namespace queltrix::testing
