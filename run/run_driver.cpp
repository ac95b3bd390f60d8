// The driver of Run and Loop pass: where the operations cannot reproduce the plain engine's stop
// exactly (a block that might carry mp past either end of memory, a loop that Loop pass must
// stop after, a start in the middle of a unit), the plain walk carries out the text one
// command at a time until the next unit starts, as the plain engine would; the machine code
// is run until it hands back, and what it hands back is carried out here.
#include "run/fast_run.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/debugger.h"
#include "run/code_in_the_making.h"

namespace queltrix {

// The unit whose text begins at pos. A unit with moves in front is also found at its own
// position, which the walk reaches only with the moves behind it: m_moves_done says so.
const Op* FastRun::unit_at(std::int32_t pos) {
    // The first unit that begins at or after pos. The walk mostly moves on a command at a time,
    // so the one found for the last position is tried first.
    const Op* it = m_next_unit;
    bool still_next = (it == m_ops || it[-1].entry < pos) && (it == m_ops_end || pos <= it->entry);
    if (!still_next)
        it = std::lower_bound(m_ops, m_ops_end, pos,
                              [](const Op& op, std::int32_t p) { return op.entry < p; });
    m_next_unit = it;
    if (it != m_ops_end && it->entry == pos) return it;
    // A unit with moves in front that stands at pos comes right before it, as the next unit
    // begins after pos.
    if (it == m_ops || it[-1].pos != pos || it[-1].entry == pos) return nullptr;
    m_moves_done = true;
    return it - 1;
}

// Carries out the text command by command from code_pos until code_pos stands where a unit
// starts (after at least one command when step_first is set). Nothing when the call ended.
std::optional<const Op*> FastRun::walk(bool step_first) {
    Debugger& d = m_d;
    for (;;) {
        if (!step_first) {
            while (d.code_pos <= d.text_length() && !is_command_char(d.char_at(d.code_pos)))
                ++d.code_pos;
            if (const Op* unit = unit_at(d.code_pos)) return unit;
        }
        step_first = false;
        // A loop that the walk carries out may never end, and may come back to its own unit
        // again and again: the walk looks at the keyboard as the plain engine does, before a ]
        // once the characters its ] passed back over come to break_interval.
        const bool close = d.char_at(d.code_pos) == ']';
        if (close && m_walk_budget <= 0) {
            m_walk_budget = break_interval;
            if (interrupted()) return std::nullopt;
        }
        const std::int32_t from = d.code_pos;
        if (d.carry_out_command()) return std::nullopt;
        if (close) m_walk_budget -= from - d.code_pos;
    }
}

// Called every break_interval of loop work: true when the call ends here, at the meter's limit,
// Ctrl-C, or to hand over to the machine code made meanwhile.
bool FastRun::interrupted() {
    EngineMeter& meter = m_d.run_state.meter;
    meter.work += break_interval;
    ++meter.looks;
    if (meter.work >= meter.limit) {
        m_d.status_text = "lim";
        return true;
    }
    if (m_d.console.check_break()) {
        m_d.status_text = "brk";
        return true;
    }
    return m_d.hand_over_now();
}

// The plain walk from pos, with mp as the operations left it, to the next unit; nothing when
// the call ended on the way. mp is then in m_d.mp.
const Op* FastRun::resume_walk(std::int32_t pos, std::int32_t mp) {
    m_d.mp = mp;
    m_d.code_pos = pos;
    std::optional<const Op*> next = walk(true);
    return next ? *next : nullptr;
}

void FastRun::stop(std::int32_t pos, std::int32_t mp, const char* status) {
    m_d.mp = mp;
    m_d.code_pos = pos;
    if (status) m_d.status_text = status;
}

void FastRun::output_from_code(void* run, unsigned cell) noexcept {
    auto& r = *static_cast<FastRun*>(run);
    if (r.m_output_failed) return;
    try {
        r.write_output(static_cast<std::uint8_t>(cell));
    } catch (...) {
        r.m_output_failed = std::current_exception();
    }
}

// The , command on the cell at mp; false when no byte will come.
bool FastRun::read_input(std::int32_t mp) {
    m_d.mp = mp;
    std::optional<std::uint8_t> byte = m_d.next_input();
    if (!byte) return false;
    m_d.memory[static_cast<std::size_t>(mp)] = *byte;
    return true;
}

// Run uses machine code where there is a code generator; Loop pass, whose stops come after every
// loop, carries out the operations.
void FastRun::run() {
    const CompiledProgram& p = m_program;
    RunState& s = m_d.run_state;
    if (s.native) {
        // Loop pass has code of its own, made at the first Loop pass.
        const NativeMode mode = m_d.loop_pass_mode ? NativeMode::loop_pass : NativeMode::run;
        std::shared_ptr<const NativeCode>& code =
            m_d.loop_pass_mode ? s.native_loop_pass_code : s.native_code;
        bool& tried = m_d.loop_pass_mode ? s.native_loop_pass_tried : s.native_tried;
        NativeGiveUp& gave_up = m_d.loop_pass_mode ? s.native_loop_pass_gave_up : s.native_gave_up;
        auto make = [&](NativeLooks looks) {
            NativeResult made = generate_native_code(p, looks, max_native_reach, nullptr, mode,
                                                     s.native_segment_ops, s.native_notes_choices);
            gave_up = made.gave_up;
            return std::move(made.code);
        };
        // Code made with polled looks, on the translation's thread or at an earlier Run, is
        // made again once counted looks are asked for.
        const bool counted = s.native_counts_looks;
        if (m_d.loop_pass_mode && !counted && loop_pass_code_in_the_making()) {
            return run_operations();
        }
        if (!tried || (counted && code && code->looks() == NativeLooks::polled)) {
            code = make(counted ? NativeLooks::counted : NativeLooks::polled);
            tried = true;
        }
        if (code && code->looks() == NativeLooks::polled) {
            PollTimer timer(m_d.look_timer);
            if (timer.running()) return run_native(*code);
            // No timer here: code that counts its work takes its looks.
            code = make(NativeLooks::counted);
        }
        if (code) return run_native(*code);
    }
    run_operations();
}

// Loop pass's code for a long program is made on a thread of its own, started at the first Loop
// pass; until it is made the calls carry out the operations. True while it is in the making.
bool FastRun::loop_pass_code_in_the_making() {
    RunState& s = m_d.run_state;
    if (s.loop_pass_code_making) {
        std::optional<NativeResult> made = s.loop_pass_code_making->take();
        if (!made) return true;
        s.native_loop_pass_code = std::move(made->code);
        s.native_loop_pass_gave_up = made->gave_up;
        s.native_loop_pass_tried = true;
        s.loop_pass_code_making.reset();
        return false;
    }
    if (s.native_loop_pass_tried || &m_program != &m_d.compiled ||
        m_program.ops.size() < ops_made_apart)
        return false;
    s.loop_pass_code_making = std::make_shared<CodeInTheMaking>(m_program, NativeLooks::polled,
                                                                NativeMode::loop_pass);
    return true;
}

// Where Loop pass stops after the loop of a loop_left exit: past its ].
std::int32_t FastRun::left_at(const Op& op) const {
    switch (op.kind) {
    case OpKind::loop_open:
    case OpKind::ladder:
        return m_ops[op.partner()].pos + 1;
    case OpKind::loop_close:
    case OpKind::closed_close:
    case OpKind::if_close:
        return op.pos + 1;
    case OpKind::block_loop: case OpKind::copy_block_loop: case OpKind::scan:
    case OpKind::skipped_loop:
        return op.close_pos() + 1;
    case OpKind::block: case OpKind::copy_block: case OpKind::terms: case OpKind::copy_terms:
    case OpKind::output_terms: case OpKind::walk: case OpKind::open_unmatched:
    case OpKind::close_unmatched: case OpKind::input: case OpKind::end_program:
    case OpKind::end_text:
        break;
    }
    return op.pos + 1;  // no loop of its own is left there
}

// The machine code runs until it hands back; what it hands back is carried out here as the
// operations' own handlers would, and the code goes on from where that leaves the run.
void FastRun::run_native(const NativeCode& code) {
    std::optional<const Op*> start = walk(false);
    if (!start) return;
    std::int32_t next = static_cast<std::int32_t>(*start - m_ops);
    bool after_moves = std::exchange(m_moves_done, false);
    std::uint8_t* mem = m_d.memory.data();
    NativeState state{m_d.mp, 0, break_interval, look_flag()};
    // The code's outputs go on the output page as it makes them, without handing back.
    state.output = &FastRun::output_from_code;
    state.output_to = this;
    for (;;) {
        const NativeCode::Exit exit = code.run(mem, state, next, after_moves);
        if (m_output_failed) {
            m_d.mp = state.mp;
            std::rethrow_exception(std::exchange(m_output_failed, nullptr));
        }
        const Op& op = m_ops[exit.op];
        const std::int32_t mp = state.mp;
        after_moves = false;
        switch (exit.reason) {
        case NativeExit::walk_from_entry:
        case NativeExit::walk_from_pos: {
            const Op* unit =
                resume_walk(exit.reason == NativeExit::walk_from_entry ? op.entry : op.pos, mp);
            if (!unit) return;
            next = static_cast<std::int32_t>(unit - m_ops);
            after_moves = std::exchange(m_moves_done, false);
            state.mp = m_d.mp;
            break;
        }
        case NativeExit::input:
            if (!read_input(mp)) return stop(op.pos, mp, nullptr);
            next = exit.op + 1;
            break;
        case NativeExit::loop_budget:
        case NativeExit::close_budget:
            // The operation goes on where it handed back, after its moves in front.
            state.budget = break_interval;
            clear_look_flag();
            if (interrupted())
                return stop(exit.reason == NativeExit::loop_budget ? op.close_pos() : op.pos, mp,
                            nullptr);
            next = exit.op;
            after_moves = true;
            break;
        case NativeExit::unmatched:
            return stop(op.pos, mp, "err");
        case NativeExit::end_program:
            return stop(op.pos, mp, "end");
        case NativeExit::end_text:
            return stop(m_d.text_length(), mp, "err");
        case NativeExit::loop_left:
            return stop(left_at(op), mp, nullptr);
        }
    }
}

namespace {

// A call of Run or Loop pass in a translation, from code_pos.
template <class Run>
void run_translated(Debugger& d, Run&& run) {
    d.status_text.clear();
    if (d.code_pos < 1 || d.code_pos > d.text_length()) {
        d.status_text = "err";
        d.code_pos = d.code_pos < 1 ? 1 : d.text_length();
        return;
    }
    run();
    if (d.code_pos > d.text_length()) d.code_pos = d.text_length();
}

}  // namespace

void Debugger::execute_compiled() {
    run_translated(*this, [this] { FastRun(*this, compiled).run(); });
}

// The operations alone, which the translation's thread reads meanwhile to make the machine code.
void Debugger::execute_operations(const CompiledProgram& program) {
    run_translated(*this, [this, &program] { FastRun(*this, program).run_operations(); });
}

}  // namespace queltrix
