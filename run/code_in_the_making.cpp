/*
 * Makes native code on a worker thread, or within the constructor when none starts, and publishes
 * the result through an atomic flag that take() polls.
 */
#include "run/code_in_the_making.h"

#include <new>
#include <utility>

#include "run/worker_thread.h"

namespace queltrix {

CodeInTheMaking::CodeInTheMaking(const CompiledProgram& program, NativeLooks looks,
                                 NativeMode mode) {
    auto work = [this, &program, looks, mode] {
        try {
            m_made = generate_native_code(program, looks, max_native_reach, &m_cancel, mode);
        } catch (const std::bad_alloc&) {
            m_made = {nullptr, NativeGiveUp::no_memory};  // no room: the operations it is
        }
        // Release pairs with take()'s acquire: whoever reads true also sees m_made fully written.
        m_done.store(true, std::memory_order_release);
    };
    if (std::optional<std::thread> thread = start_worker_thread(work))
        m_thread = std::move(*thread);
    else
        work();  // no thread to be had: made here and now
}

CodeInTheMaking::~CodeInTheMaking() {
    // Set before the join, which would otherwise wait for the whole generation.
    m_cancel = true;
    if (m_thread.joinable()) m_thread.join();
}

std::optional<NativeResult> CodeInTheMaking::take() {
    if (!m_done.load(std::memory_order_acquire)) return std::nullopt;
    if (m_thread.joinable()) m_thread.join();
    return std::move(m_made);
}

}  // namespace queltrix
