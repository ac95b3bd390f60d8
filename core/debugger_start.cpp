// The debugger's start: the translation of the loaded text on a thread of its own, so that the
// first screen and Step need not wait for it; then the debugger page prepared, the machine in its
// initial state, the first screen drawn, and the key loop until an exit key.
#include "core/debugger.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/native_code.h"
#include "core/worker_thread.h"

namespace queltrix {

// What the translation's thread makes: the program's form, Run's machine code, and their times.
struct Debugger::Translation {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable made;
    bool done = false;
    CompiledProgram program;
    std::shared_ptr<const NativeCode> code;
    bool code_tried = false;
    std::chrono::duration<double> translation_time{};
    std::chrono::duration<double> code_time{};
    bool stopped_early = false;  // cancelled before its operations or machine code were made
    std::thread thread;

    void make(std::string_view text);
};

void Debugger::Translation::make(std::string_view text) {
    CompiledProgram p;
    std::shared_ptr<const NativeCode> c;
    const auto start = std::chrono::steady_clock::now();
    auto translated = start;
    try {
        p = compile_program(text, &cancel);
        translated = std::chrono::steady_clock::now();
        if (!p.ops.empty())
            c = generate_native_code(p, NativeLooks::polled, max_native_reach, &cancel).code;
    } catch (const std::bad_alloc&) {
        // No room for the translation: Run and Loop pass use the plain engine.
        p = CompiledProgram{};
        c.reset();
    }
    std::lock_guard lock(mutex);
    code_tried = !p.ops.empty();
    program = std::move(p);
    code = std::move(c);
    translation_time = translated - start;
    code_time = std::chrono::steady_clock::now() - translated;
    stopped_early = cancel.load(std::memory_order_relaxed) && (program.ops.empty() || !code);
    done = true;
    made.notify_all();
}

Debugger::Debugger(Console& console) : console(console) {}

Debugger::~Debugger() { stop_translation(); }

void Debugger::start_translation() {
    stop_translation();
    translation = std::make_unique<Translation>();
    Translation& t = *translation;
    const std::string_view text = source_text;  // unchanged from now on
    auto work = [&t, text] { t.make(text); };
    if (std::optional<std::thread> thread = start_worker_thread(work))
        t.thread = std::move(*thread);
    else
        work();  // no thread to be had: the translation is made here and now
}

bool Debugger::wait_for_translation() {
    Translation& t = *translation;
    for (;;) {
        {
            std::unique_lock lock(t.mutex);
            // Within the 50 ms in which Ctrl-C is answered, with the screen's own interval.
            if (t.made.wait_for(lock, std::chrono::milliseconds(10), [&t] { return t.done; })) {
                lock.unlock();
                if (t.thread.joinable()) t.thread.join();
                compiled = std::move(t.program);
                run_state.take_code(std::move(t.code), t.code_tried);
                run_state.translation_time = t.translation_time;
                run_state.code_time = t.code_time;
                translation.reset();
                return true;
            }
        }
        if (console.check_break()) return false;
    }
}

void Debugger::stop_translation() {
    if (!translation) return;
    translation->cancel = true;
    if (translation->thread.joinable()) translation->thread.join();
    if (translation->stopped_early) ++translations_stopped_early;
    translation.reset();
}

void Debugger::start_debugger() {
    console.select_pages(debugger_page, debugger_page);
    console.set_color(7, 0);
    console.set_cursor(1, 0, 31);
    console.clear_screen();
    // The input echo cell.
    console.set_color(std::nullopt, 5);
    console.locate(24, 1);
    console.write_text(" ");
    console.set_color(std::nullopt, 0);

    status_text.clear();
    mp = 0;
    code_pos = 1;

    refresh();
    key_loop();
}

}  // namespace queltrix
