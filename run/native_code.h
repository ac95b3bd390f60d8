// Machine code for Run, generated from the translated operations: each operation becomes the few
// instructions that carry it out, with mp and the break budget in registers, so that nothing is
// dispatched at run time. Whatever the operations leave to the plain walk or to the console (a
// block that could leave memory, input, the looks at the keyboard, every stop) leaves the
// machine code with the reason and the operation, and Run carries it out and comes back. An
// output is a call from the code, which goes on after it.
// Where there is no code generator for the machine, generate_native_code gives nothing, and
// says why, and Run carries out the operations themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "run/operations.h"
#include "run/native_give_up.h"
#include "run/native_polls.h"

namespace queltrix {

// Why the machine code handed back, at the operation it names.
enum class NativeExit : std::uint8_t {
    walk_from_entry,  // the moves in front would leave memory: the plain walk from op.entry
    walk_from_pos,    // the unit is the plain walk's, from op.pos
    input,            // the , command; then the next operation
    // A look at the keyboard is due (the budget is used up, or the look flag is set):
    loop_budget,      // after a block loop's pass; then the loop goes on
    close_budget,     // at a ], before its test; then the ] goes on
    unmatched,        // "err" on the bracket
    end_program,      // "end" on the @
    end_text,         // "err" at the closing blank
    loop_left,        // Loop pass: the loop of the operation was left or passed over, its stop
};

// How the code takes its looks at the keyboard: by testing the look flag at every loop pass, so
// that a PollTimer sends it to look every few milliseconds, or by counting loop work off a
// budget as the operations do, which gives the same looks on every run.
enum class NativeLooks : std::uint8_t { polled, counted };

// Code for Run, or for Loop pass, which hands back at the first loop left or passed over and
// leaves the loops that hold loops to the plain walk.
enum class NativeMode : std::uint8_t { run, loop_pass };

// What the code does with one operation.
enum class NativeOp : std::uint8_t {  // in two bits
    compiled,             // the code carries it out (handing back at a stop, a look or an end)
    handed_back,          // its code is a hand-back and nothing else: Run carries it out
    walked_in_loop_pass,  // Loop pass leaves it to the plain walk, as it holds loops
};

// Whether operations of the kind are Run's own, which the code hands back: input, the walk's
// blocks, the ends, the "err"s. The code of every other kind carries it out.
bool handed_back_by_nature(OpKind kind);

// The ways the generator may make an operation's code, as bits: for the tests, which must see
// each of them taken (a way left for another that is also correct would pass unseen).
enum class NativeChoice : std::uint16_t {
    held_cells = 1 << 0,        // cells that two or more terms touch held in registers
    peeled = 1 << 1,            // a loop's first pass apart, the passes after it setting the
                                // cells every pass leaves known
    first_pass_apart = 1 << 2,  // a moving loop's short first pass apart, nothing known
    grouped = 1 << 3,           // passes or moves in groups, one check of memory's end a group
    vectors = 1 << 4,           // 16 cells to a test
    careful = 1 << 5,           // a careful path for copy loops that reach far
    conditional = 1 << 6,       // a pass that leaves its cell 0 goes straight on
    reaches_behind = 1 << 7,    // a moving loop whose passes reach behind where they start
    reaches_ahead = 1 << 8,     // or ahead of where they leave mp
    reads_margins = 1 << 9,     // moves that read past an end and check it where they stop
    scan_call = 1 << 10,        // a scan that calls scan_cells after its first moves
};
constexpr std::size_t native_choice_count = 11;
const char* native_choice_name(NativeChoice choice);

// Where the code's outputs go when nothing else is said: nowhere.
void discard_output(void* to, unsigned cell);

// What passes between Run and the machine code; the layout is the code's.
struct NativeState {
    std::int32_t mp = 0;
    std::int32_t unused = 0;
    std::int64_t budget = 0;  // counted looks: loop work left before the next one
    const std::uint8_t* poll = nullptr;  // polled looks: the look flag
    // Each output of the code, in order: output(output_to, the cell's byte). The call may change
    // only what the System V ABI lets a callee change; it returns to the code.
    void (*output)(void* to, unsigned cell) = &discard_output;
    void* output_to = nullptr;
};
static_assert(offsetof(NativeState, mp) == 0 && offsetof(NativeState, budget) == 8 &&
              offsetof(NativeState, poll) == 16 && offsetof(NativeState, output) == 24 &&
              offsetof(NativeState, output_to) == 32);

struct NativeResult;

class NativeCode {
public:
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;
    ~NativeCode();

    struct Exit {
        NativeExit reason;
        std::int32_t op;
    };
    // Carries out from operation `op` (its moves in front already done when after_moves is
    // set) until the code hands back. `memory` is the memory of a MachineMemory: the scans may
    // read its margins.
    Exit run(std::uint8_t* memory, NativeState& state, std::int32_t op, bool after_moves) const;

    std::size_t size() const { return m_size; }
    NativeLooks looks() const { return m_looks; }
    const void* address() const { return m_code; }
    // Where the code of operation `op` starts, from address().
    std::uint32_t code_offset(std::size_t op) const { return m_full[op]; }
    // What the code does with operation `op`.
    NativeOp carried(std::size_t op) const {
        return static_cast<NativeOp>(m_carried[op / ops_a_byte] >> (op % ops_a_byte * 2) & 3);
    }
    // What the code does with each operation, in two bits, four operations to a byte.
    static constexpr std::size_t ops_a_byte = 4;
    // For a loop that moves mp, a block loop's passes or a scan's moves: how many the code
    // makes to one check of memory's end where they all fit (1: a check each, or none; 0: one
    // that reads the margins and checks the end once, where it stops).
    int passes_per_check(std::size_t op) const;
    // For a scan, or a block loop that adds to its own cell alone: whether its code goes on,
    // after its first moves or passes one at a time, 16 cells to a test.
    bool goes_by_vectors(std::size_t op) const;
    // The ways its code was made, as NativeChoice bits, where it was made noting them (0
    // otherwise).
    std::uint16_t choices(std::size_t op) const;
    // Whether its segments were made apart, each in room of its own, on threads at once.
    bool made_apart() const { return m_made_apart; }

private:
    friend NativeResult generate_native_code(const CompiledProgram&, NativeLooks, std::size_t,
                                             const std::atomic<bool>*, NativeMode, std::size_t,
                                             bool);
    NativeCode() = default;

    struct Range {
        std::size_t from;
        std::size_t to;
    };
    void* m_code = nullptr;
    // The parts of the mapping still held, from its start: the room given back may since have
    // been mapped by someone else, and must not be unmapped again.
    std::vector<Range> m_kept;
    std::size_t m_size = 0;    // the bytes of code in it
    std::vector<std::uint32_t> m_full;  // per operation: where its code starts
    std::vector<std::uint8_t> m_body;   // and how far on it starts after its moves in front
    std::vector<std::uint8_t> m_carried;  // per four operations
    // By operation, those whose passes_per_check is not 1, and those that go by vectors.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> m_grouped;
    std::optional<std::uint8_t> grouped(std::size_t op) const;
    // By operation, those whose code took a choice.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> m_choices;
    NativeLooks m_looks = NativeLooks::counted;
    bool m_made_apart = false;
};

// How far the code's jumps reach, in bytes: a 32-bit displacement.
constexpr std::size_t max_native_reach = (std::size_t{1} << 31) - 1;

// The code, or nothing and why not.
struct NativeResult {
    std::shared_ptr<const NativeCode> code;
    NativeGiveUp gave_up = NativeGiveUp::none;
};

// No code when this machine has no code generator, when the code cannot be made executable,
// when a jump of the code would have to reach farther than `reach` (tests give a short one), or
// when `cancel` is set before the code is done. Polled looks become counted ones where there is
// no timer thread. The code comes in segments of at most `segment` operations (0: as many as
// the reach allows; tests make them few), made apart on threads at once where there are two
// or more of a multiple of four operations and all the code lies within the reach. Tests have
// it note the choices of each operation's code (note_choices).
NativeResult generate_native_code(const CompiledProgram& program, NativeLooks looks,
                                  std::size_t reach = max_native_reach,
                                  const std::atomic<bool>* cancel = nullptr,
                                  NativeMode mode = NativeMode::run, std::size_t segment = 0,
                                  bool note_choices = false);

}  // namespace queltrix
