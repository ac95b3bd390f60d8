// For the tests that mean Run or Loop pass to go through machine code: whether the code was
// made and carries out every operation it has code for, and how many of each kind it carried.
// A Run that falls back on the operations is also correct, so without these checks a lost
// piece of machine code would pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "core/debugger.h"
#include "run/native_code.h"

namespace queltrix {

#if defined(__x86_64__) && defined(__linux__)
constexpr bool has_code_generator = true;
#else
constexpr bool has_code_generator = false;
#endif


// Nothing beyond memory's ends was written: the margins that the scans read are still 0.
inline bool margins_are_zero(const MachineMemory& m) {
    auto zero = [](const auto& margin) {
        for (std::uint8_t b : margin)
            if (b != 0) return false;
        return true;
    };
    return zero(m.memory_before) && zero(m.memory_after);
}

// So that a failing check names the values.
inline void PrintTo(NativeOp op, std::ostream* os) {
    switch (op) {
    case NativeOp::compiled: *os << "compiled"; return;
    case NativeOp::handed_back: *os << "handed_back"; return;
    case NativeOp::walked_in_loop_pass: *os << "walked_in_loop_pass"; return;
    }
}
inline void PrintTo(NativeGiveUp why, std::ostream* os) { *os << native_give_up_name(why); }
inline void PrintTo(OpKind kind, std::ostream* os) { *os << op_kind_name(kind); }

// The machine code that Run, or Loop pass, of d made.
inline const NativeCode* machine_code_of(const Debugger& d) {
    return (d.loop_pass_mode ? d.run_state.native_loop_pass_code : d.run_state.native_code).get();
}

// Success when d ran with machine code made for every operation of its translation: none left
// to the plain walk for want of code (Loop pass leaves those that hold loops to it, as it
// stops after them, and the operations Run carries out itself are handed back by design).
inline ::testing::AssertionResult machine_code_made(const Debugger& d) {
    if (!has_code_generator) return ::testing::AssertionSuccess();
    // Not even tried when the call ended before Run began (a start outside the text).
    if (!(d.loop_pass_mode ? d.run_state.native_loop_pass_tried : d.run_state.native_tried))
        return ::testing::AssertionSuccess();
    const NativeCode* code = machine_code_of(d);
    if (!code)
        return ::testing::AssertionFailure()
               << "no machine code was made: "
               << native_give_up_name(d.loop_pass_mode ? d.run_state.native_loop_pass_gave_up
                                                       : d.run_state.native_gave_up);
    for (std::size_t i = 0; i < d.compiled.ops.size(); ++i) {
        const OpKind kind = d.compiled.ops[i].kind;
        if (code->carried(i) == NativeOp::handed_back && !handed_back_by_nature(kind))
            return ::testing::AssertionFailure()
                   << "operation " << i << " (" << op_kind_name(kind)
                   << ") has no machine code: the generator hands it back";
    }
    return ::testing::AssertionSuccess();
}

// Per kind, the operations that machine code carried out itself, added up over programs.
class CompiledKinds {
public:
    // The operations of d's translation, when d ran with machine code.
    void add(const Debugger& d) {
        const NativeCode* code = machine_code_of(d);
        if (!code) return;
        ++m_programs;
        for (std::size_t i = 0; i < d.compiled.ops.size(); ++i)
            if (code->carried(i) == NativeOp::compiled)
                ++m_count[static_cast<std::size_t>(d.compiled.ops[i].kind)];
    }
    long count(OpKind kind) const { return m_count[static_cast<std::size_t>(kind)]; }
    long programs() const { return m_programs; }
    void print(const char* what) const {
        std::printf("%s: %ld programs with machine code; operations it carried out, by kind:",
                    what, m_programs);
        for (std::size_t k = 0; k < op_kind_count; ++k)
            if (m_count[k] != 0) std::printf(" %s %ld", op_kind_name(OpKind(k)), m_count[k]);
        std::printf("\n");
    }
    // Fails for each kind carried fewer times than its floor.
    void expect_at_least(long programs,
                         std::initializer_list<std::pair<OpKind, long>> floors) const {
        if (!has_code_generator) return;
        EXPECT_GE(m_programs, programs) << "programs with machine code";
        for (auto [kind, floor] : floors)
            EXPECT_GE(count(kind), floor) << op_kind_name(kind) << " compiled less often";
    }

private:
    std::array<long, op_kind_count> m_count{};
    long m_programs = 0;
};

}  // namespace queltrix
