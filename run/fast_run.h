// One Run or Loop pass over the translated program: the driver that takes it through machine code,
// the operations or the plain walk, and hands it from one to the next (run_driver.cpp), and the
// loop that carries out the operations (interpreter.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "core/debugger.h"
#include "run/machine_limits.h"
#include "run/native_code.h"
#include "run/operations.h"

namespace queltrix {

struct Machine;
enum class Then : std::uint8_t;

// One run or loop pass over the translated program.
class FastRun {
public:
    FastRun(Debugger& d, const CompiledProgram& program)
        : m_d(d), m_program(program), m_ops(program.ops.data()),
          m_ops_end(m_ops + program.ops.size()) {}

    void run();
    void run_operations();

private:
    bool loop_pass_code_in_the_making();
    void run_native(const NativeCode& code);
    std::int32_t left_at(const Op& op) const;
    std::optional<const Op*> walk(bool step_first);
    const Op* unit_at(std::int32_t pos);
    bool interrupted();
    const Op* resume_walk(std::int32_t pos, std::int32_t mp);
    void stop(std::int32_t pos, std::int32_t mp, const char* status);
    void write_output(std::uint8_t cell);
    static void output_from_code(void* run, unsigned cell) noexcept;
    bool read_input(std::int32_t mp);
    template <bool copies>
    bool repeat_block(const Op& op, std::int32_t& mp, std::int64_t& budget);
    Then stopped(std::int32_t pos, std::int32_t mp, const char* status);

    // The operations' handlers, one per OpKind, and the steps they share.
#define QUELTRIX_HANDLER(k) Then on_##k(Machine& m);
    QUELTRIX_OP_KINDS(QUELTRIX_HANDLER)
#undef QUELTRIX_HANDLER
    template <bool copies>
    Then carry_out_block(Machine& m);
    template <bool copies>
    Then carry_out_block_loop(Machine& m);
    Then left_loop(Machine& m);
    Then past_close(Machine& m);
    bool count_work(Machine& m, std::int64_t work);
    bool count_pass(Machine& m);
    bool count_block(Machine& m);

    Debugger& m_d;
    const CompiledProgram& m_program;
    const Op* m_ops;
    const Op* m_ops_end;
    bool m_moves_done = false;
    const Op* m_next_unit = m_ops;  // what unit_at found last
    // What an output that the machine code called for threw: the code cannot pass it on, and
    // Run throws it again once the code hands back.
    std::exception_ptr m_output_failed;
    std::int64_t m_walk_budget = break_interval;  // of the walk's ] before it looks
};

}  // namespace queltrix
