// Machine code made on a thread of its own while the debugger goes on: Loop pass on a long
// program carries out the operations until its code is made, so that its first call need not
// wait seconds for it, without an answer to Ctrl-C.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "run/operations.h"
#include "run/native_code.h"

namespace queltrix {

// Programs of fewer operations have their code made at once: it takes a few milliseconds.
constexpr std::size_t ops_made_apart = std::size_t{1} << 16;

class CodeInTheMaking {
public:
    // The program must stay as it is until this is taken or destroyed.
    CodeInTheMaking(const CompiledProgram& program, NativeLooks looks, NativeMode mode);
    ~CodeInTheMaking();  // stops the making
    CodeInTheMaking(const CodeInTheMaking&) = delete;
    CodeInTheMaking& operator=(const CodeInTheMaking&) = delete;

    // The code once it is made (or why it could not be), nothing while it is made.
    std::optional<NativeResult> take();
    // Until it is made, for tests.
    void wait() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    NativeResult m_made;
    std::thread m_thread;
};

}  // namespace queltrix
