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

#include "run/run.h"

namespace queltrix {

// What the translation's thread makes: the program's form, Run's machine code, and their times.
// The form is made first and read alone from then on, by the thread as it makes the machine code
// and by a Run that goes on in the operations meanwhile.
struct Debugger::Translation {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable made;
    bool done = false;
    std::atomic<Made> ready{Made::nothing};  // changed under the mutex
    CompiledProgram program;
    std::shared_ptr<const NativeCode> code;
    bool code_tried = false;
    NativeGiveUp code_gave_up = NativeGiveUp::none;
    std::chrono::duration<double> translation_time{};
    std::chrono::duration<double> code_time{};
    bool stopped_early = false;  // cancelled before its operations or machine code were made
    std::thread thread;

    void make(std::string_view text);
    void made_so_far(Made what);
};

void Debugger::Translation::made_so_far(Made what) {
    std::lock_guard lock(mutex);
    ready.store(what, std::memory_order_release);
    done = what == Made::all;
    made.notify_all();
}

void Debugger::Translation::make(std::string_view text) {
    NativeResult c;
    const auto start = std::chrono::steady_clock::now();
    try {
        program = compile_program(text, &cancel);
    } catch (const std::bad_alloc&) {
        // No room for the translation: Run and Loop pass use the plain engine.
        program = CompiledProgram{};
    }
    const auto translated = std::chrono::steady_clock::now();
    made_so_far(Made::operations);
    try {
        if (!program.ops.empty())
            c = generate_native_code(program, NativeLooks::polled, max_native_reach, &cancel);
    } catch (const std::bad_alloc&) {
        // No room for the machine code: Run carries out the operations.
        c = {nullptr, NativeGiveUp::no_memory};
    }
    {
        std::lock_guard lock(mutex);
        code_tried = !program.ops.empty();
        code = std::move(c.code);
        code_gave_up = c.gave_up;
        translation_time = translated - start;
        code_time = std::chrono::steady_clock::now() - translated;
        stopped_early = cancel.load(std::memory_order_relaxed) && (program.ops.empty() || !code);
    }
    made_so_far(Made::all);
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

// What of the translation a Run or Loop pass may go on in now. The test's setting says it
// instead of the thread, and then waits for the thread to make what it says.
Debugger::Made Debugger::translation_made() {
    Translation& t = *translation;
    if (!run_state.hand_over_at) return t.ready.load(std::memory_order_acquire);
    const RunState::HandOver& at = *run_state.hand_over_at;
    const EngineMeter& meter = run_state.meter;
    const Made due = meter.commands < at.operations ? Made::nothing
                     : meter.work < at.code         ? Made::operations
                                                    : Made::all;
    std::unique_lock lock(t.mutex);
    t.made.wait(lock, [&t, due] { return t.ready.load(std::memory_order_relaxed) >= due; });
    return due;
}

const CompiledProgram& Debugger::translation_operations() const { return translation->program; }

void Debugger::take_translation() {
    Translation& t = *translation;
    if (t.thread.joinable()) t.thread.join();
    run_state.loop_pass_code_making.reset();  // it reads the form that is replaced
    compiled = std::move(t.program);
    run_state.take_code(std::move(t.code), t.code_gave_up, t.code_tried);
    run_state.translation_time = t.translation_time;
    run_state.code_time = t.code_time;
    translation.reset();
}

bool Debugger::hand_over_now() {
    if (running_on == Made::all || !translation) return false;
    // Without machine code Run goes no farther than the operations. Nor does Loop pass, which
    // makes its machine code the first time it needs it: for a long text that takes seconds, which
    // the next call may take, but not one in the middle, where Ctrl-C would wait for it.
    const Made best = run_state.native && !loop_pass_mode ? Made::all : Made::operations;
    if (running_on >= best || translation_made() <= running_on) return false;
    handed_over = true;
    return true;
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
