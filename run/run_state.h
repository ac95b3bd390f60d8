// How Run and Loop pass carry out a program, and what they have made of it so far: the meters,
// the settings that tests change, and the machine code made from the operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "run/native_give_up.h"
#include "run/operations.h"

namespace queltrix {

class CodeInTheMaking;
class NativeCode;

// Counters for the benchmark and the differential test. The plain engine counts the commands it
// carries out, the fast one the operations of the loop bodies it repeats; either stops with
// "lim" once its count reaches `limit`, which is never in the debugger itself.
struct EngineMeter {
    std::uint64_t commands = 0;
    std::uint64_t work = 0;
    std::uint64_t looks = 0;  // at the keyboard, by the fast engine
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
};
// How Run and Loop pass carry out the program, and what they have made of it so far. The
// settings hold from before the translation is made; the machine code goes with the form that
// it was made from.
struct RunState {
    EngineMeter meter;
    // Machine code for Run, made from ops at the first Run where the machine has a code
    // generator. With native false Run and Loop pass carry out the operations themselves.
    bool native = true;
    // Machine code that counts loop work for its looks at the keyboard, as the operations do,
    // instead of looking on a timer: the same looks on every run, for tests.
    bool native_counts_looks = false;
    // For tests: machine code in segments of at most this many operations (0: as many as its
    // jumps reach), which are made apart on threads at once where there are two or more.
    std::size_t native_segment_ops = 0;
    // For tests: machine code that notes the choices each operation's code took.
    bool native_notes_choices = false;
    bool native_tried = false;
    std::shared_ptr<const NativeCode> native_code;
    NativeGiveUp native_gave_up = NativeGiveUp::none;  // why there is none, once tried
    // Machine code for Loop pass, made at the first Loop pass: on a thread of its own for a
    // long program, while the calls carry out the operations, and taken by the first call that
    // finds it made.
    bool native_loop_pass_tried = false;
    std::shared_ptr<const NativeCode> native_loop_pass_code;
    NativeGiveUp native_loop_pass_gave_up = NativeGiveUp::none;
    std::shared_ptr<CodeInTheMaking> loop_pass_code_making;
    // How long the translation and the machine code took to make, on the thread that made them.
    std::chrono::duration<double> translation_time{};
    std::chrono::duration<double> code_time{};
    // For tests: when a Run or Loop pass that began before the translation was made goes on in
    // it, in place of as soon as its thread has made it: in the operations once the plain engine
    // has counted `operations` commands, in everything made once the operations' loop work has
    // come to `code`, waiting there for the thread when it has not made them yet. {0, 0}: at once.
    struct HandOver {
        std::uint64_t operations = 0;
        std::uint64_t code = 0;
    };
    std::optional<HandOver> hand_over_at;

    // The machine code made with a new form: it replaces what was made from an earlier form,
    // and is of use only where Run makes code (Run makes it again where it looks on a timer and
    // counted looks are asked for). Loop pass's code in the making is stopped before that,
    // as it reads the earlier form.
    void take_code(std::shared_ptr<const NativeCode> code, NativeGiveUp why, bool tried) {
        native_loop_pass_code.reset();
        native_loop_pass_tried = false;
        native_loop_pass_gave_up = NativeGiveUp::none;
        const bool of_use = native;
        native_code = of_use ? std::move(code) : nullptr;
        native_tried = of_use && tried;
        native_gave_up = native_tried ? why : NativeGiveUp::none;
    }
};
}  // namespace queltrix
