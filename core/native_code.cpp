// The x86-64 code generator for Run. Each register has a role, named below (mp_reg,
// budget_reg, cell_regs, ...), and the encoders take registers and operands by their shape, as
// LuaJIT's emit_rr and emit_rmro do: no instruction is written as bytes with its registers in
// them. Some registers live from the entry to the exit (mp, memory, the budget); within an
// operation the others hold what it computes, and nothing lives in them from one operation to
// the next.
// The code is written straight into a mapping that is writable while the code is written and
// executable once it is done, never both at once. It comes in segments of a few thousand
// operations, each with the exits' stubs of its operations and a copy of the exit code in
// front of it, so that every jump to a stub stays short however long the program is; a jump
// that cannot reach its target (a loop whose code spans more than 2 GiB) gives the code up.
// A stub is four bytes: the low byte of its exit code, and a short jump back to a tail that
// the stubs of the next few operations share, which adds the rest of the code.
#include "core/native_code.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "core/machine_limits.h"
#include "core/machine_memory.h"
#include "core/loop_passes.h"
#include "core/reserved_allocator.h"
#include "core/worker_thread.h"

#if defined(__x86_64__) && defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#define QUELTRIX_NATIVE_X86_64 1
#endif

namespace queltrix {

namespace {

// A block, block loop or closed_close: its terms, from the program's.
inline const Term* terms_of(const CompiledProgram& p, const Op& op) {
    return p.terms.data() + op.first_term;
}

// Leaves room for the exit reason below the operation's index in the code handed back.
constexpr int reason_bits = 4;
constexpr std::size_t max_native_ops = std::size_t{1} << (31 - reason_bits);

std::uint32_t exit_code(NativeExit reason, std::size_t op) {
    return static_cast<std::uint32_t>(op << reason_bits) | static_cast<std::uint32_t>(reason);
}

#ifdef QUELTRIX_NATIVE_X86_64

bool fits_int8(std::int32_t v) { return v >= -128 && v <= 127; }

template <std::size_t n>
constexpr std::array<std::size_t, n> filled(std::size_t v) {
    std::array<std::size_t, n> a{};
    a.fill(v);
    return a;
}

// Condition codes of the jumps used.
enum Condition : std::uint8_t {
    below = 0x2, equal = 0x4, not_equal = 0x5, above = 0x7, sign = 0x8
};

// The registers, by their numbers in the instruction encoding; a 32-bit operation names the
// low half, a byte operation the low byte. The SSE registers share the space, 16 on: an
// instruction's operand field takes the low four bits of either.
enum class Reg : std::uint8_t {
    rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15,
    xmm0, xmm1, xmm2, xmm3, xmm4
};

// What each register holds while the code runs. These live from the entry to the exit:
constexpr Reg memory_base = Reg::rbx;  // the first cell of memory
constexpr Reg mp_reg = Reg::r12;       // mp, always 0 .. 29999, zero-extended
constexpr Reg budget_reg = Reg::r13;   // counted looks: the loop work left before the next one
constexpr Reg state_reg = Reg::r14;    // the NativeState
constexpr Reg kept_mp = Reg::r15;      // mp where a long scan or a block loop that moves mp began
// Within a block's outputs and changes: the address of the cell that their offsets count from,
// moved along as they go, so that each takes a byte displacement.
constexpr Reg cell_base = Reg::r15;
constexpr Reg look_flag_reg = Reg::rbp;  // polled looks: the address of the look flag
// Within one operation, nothing in them from one operation to the next:
constexpr Reg passes_reg = Reg::rax;   // a copy loop's number of passes, a ladder's rungs
constexpr Reg product_reg = Reg::rdx;  // a product of the passes, a ladder's bound
constexpr Reg scratch_reg = Reg::rax;  // an address to check, a distance moved, an exit code
constexpr Reg groups_reg = Reg::rdx;   // an inline scan's groups of moves left
constexpr std::array<Reg, 7> cell_regs = {Reg::rcx, Reg::rsi, Reg::rdi, Reg::r8,
                                          Reg::r9,  Reg::r10, Reg::r11};
// The tests of 16 cells at a time: the cells loaded, a vector of zeros to compare them with,
// a bit for each cell that is 0; a block loop's changes of them (made of two halves) and the
// cells changed.
constexpr Reg loaded_cells = Reg::xmm0;
constexpr Reg zeros = Reg::xmm1;
constexpr Reg zero_bits = Reg::rax;
constexpr Reg changes_low = Reg::xmm2;
constexpr Reg changes_high = Reg::xmm3;
constexpr Reg changed_cells = Reg::xmm4;
// The calls' registers (the System V ABI): the arguments, the result, and one the callee may
// change that holds the address called.
constexpr std::array<Reg, 3> arg_regs = {Reg::rdi, Reg::rsi, Reg::rdx};
constexpr Reg result_reg = Reg::rax;
constexpr Reg call_reg = Reg::rax;
// The registers that the callee keeps and the code uses, saved at the entry.
constexpr std::array<Reg, 6> saved_regs = {Reg::rbx, Reg::rbp, Reg::r12,
                                           Reg::r13, Reg::r14, Reg::r15};
// What lives from the entry to the exit, which no operation's code may use for anything else.
constexpr std::array<Reg, 5> living = {memory_base, mp_reg, budget_reg, state_reg, look_flag_reg};
template <std::size_t n>
constexpr bool among(Reg r, const std::array<Reg, n>& regs) {
    for (Reg s : regs)
        if (s == r) return true;
    return false;
}
// The roles that one operation's code holds at once are each a register of its own, and none
// of those that live through the code.
template <std::size_t n>
constexpr bool apart(const std::array<Reg, n>& roles) {
    for (std::size_t i = 0; i < n; ++i) {
        if (among(roles[i], living)) return false;
        for (std::size_t j = i + 1; j < n; ++j)
            if (roles[i] == roles[j]) return false;
    }
    return true;
}
template <std::size_t n, std::size_t m>
constexpr std::array<Reg, n + m> with(const std::array<Reg, n>& a, const std::array<Reg, m>& b) {
    std::array<Reg, n + m> all{};
    for (std::size_t i = 0; i < n; ++i) all[i] = a[i];
    for (std::size_t i = 0; i < m; ++i) all[n + i] = b[i];
    return all;
}
// A copy loop's or a ladder's terms with their cells held; a block loop that moves and keeps
// where it began; a scan in groups, and by vectors; a block loop's passes by vectors.
static_assert(apart(with(std::array{passes_reg, product_reg}, cell_regs)));
static_assert(apart(with(std::array{kept_mp}, cell_regs)));
static_assert(apart(std::array{kept_mp, groups_reg}));
static_assert(apart(std::array{kept_mp, loaded_cells, zeros, zero_bits}));
static_assert(apart(std::array{kept_mp, loaded_cells, zeros, zero_bits, changes_low, changes_high,
                               changed_cells}));
// What must outlive the calls (an output's, scan_cells) is kept by the callee; each of the
// living is too, and saved at the entry.
static_assert(among(kept_mp, saved_regs) && among(cell_base, saved_regs));
static_assert(among(memory_base, saved_regs) && among(mp_reg, saved_regs) &&
              among(budget_reg, saved_regs) && among(state_reg, saved_regs) &&
              among(look_flag_reg, saved_regs));

// What the code knows of cells, at offsets from mp, in the facts type of the loop passes; it
// makes use of the values among them (a cell set, or left 0), which it can write instead of
// changing.
using CellFacts = std::vector<std::pair<std::int32_t, Known>>;

// What every pass of a block loop leaves in cells whatever they held before it, at offsets
// from mp before its move: the cells a term sets to a value, or a copy loop leaves 0, that no
// later term changes by an unknown amount. Into `known`, which it clears first.
void left_by_every_pass(const Term* t, const Term* end, CellFacts& known) {
    known.clear();
    auto find = [&](std::int32_t offset) {
        return std::find_if(known.begin(), known.end(),
                            [&](const auto& k) { return k.first == offset; });
    };
    auto forget = [&](std::int32_t offset) {
        if (auto it = find(offset); it != known.end()) known.erase(it);
    };
    auto set = [&](std::int32_t offset, std::uint8_t value) {
        if (auto it = find(offset); it != known.end())
            it->second = known_value(value);
        else
            known.emplace_back(offset, known_value(value));
    };
    while (t != end) {
        if (t->mult == 0) {
            const auto it = find(t->offset);
            if (t->keep == 0)
                set(t->offset, t->value);
            else if (it != known.end())
                set(t->offset, static_cast<std::uint8_t>((it->second.c & t->keep) + t->value));
            ++t;
            continue;
        }
        const Term* f = t + 1;
        const Term* next = f + t->factor;
        if (auto it = find(t->offset); it != known.end() && it->second.is(0)) {
            t = next;  // a copy loop on 0 changes nothing
            continue;
        }
        set(t->offset, 0);
        for (; f != next; ++f)
            if (f->keep == 0 || f->value != 0) forget(f->offset);
        t = next;
    }
}

// Whether every pass leaves the loop's own cell 0: the loop passes once at most.
bool passes_once(const CellFacts& after_pass) {
    return std::any_of(after_pass.begin(), after_pass.end(),
                       [](const auto& k) { return k.first == 0 && k.second.is(0); });
}

// A scan's loop work: the cells it moved over, / 2 ** this.
constexpr std::uint8_t cells_per_work_log2 = 5;

// The widths of operands.
enum class Width : std::uint8_t { byte, dword, qword };

// An opcode of one byte, or of two after the escape 0x0F; with the prefix that some SSE
// instructions take as a part of their opcode (66 or F3), written before any REX prefix.
struct Opcode {
    std::uint8_t first;
    std::uint8_t second = 0;
    std::uint8_t mandatory = 0;
};
constexpr std::uint8_t two_byte_escape = 0x0F;

// The opcodes used. "rm_r" forms write the ModRM rm operand from the reg one, "r_rm" forms read.
namespace opcode {
constexpr Opcode add_rm8_r8{0x00};
constexpr Opcode add_rm_r{0x01};
constexpr Opcode sub_rm8_r8{0x28};
constexpr Opcode sub_rm_r{0x29};
constexpr Opcode xor_rm_r{0x31};
constexpr Opcode cmp_rm_r{0x39};
constexpr Opcode imul_r_rm_imm8{0x6B};
constexpr Opcode test_rm8_r8{0x84};
constexpr Opcode mov_rm8_r8{0x88};
constexpr Opcode mov_rm_r{0x89};
constexpr Opcode mov_r_rm{0x8B};
constexpr Opcode lea{0x8D};
constexpr Opcode cmova_r_rm{two_byte_escape, 0x47};
constexpr Opcode movzx_r_rm8{two_byte_escape, 0xB6};
constexpr Opcode bsf_r_rm{two_byte_escape, 0xBC};
constexpr Opcode bsr_r_rm{two_byte_escape, 0xBD};
// SSE2, which every x86-64 has: "x" an xmm register.
constexpr Opcode movdqu_x_m{two_byte_escape, 0x6F, 0xF3};
constexpr Opcode movdqu_m_x{two_byte_escape, 0x7F, 0xF3};
constexpr Opcode movdqa_x_x{two_byte_escape, 0x6F, 0x66};
constexpr Opcode movq_x_r{two_byte_escape, 0x6E, 0x66};  // with REX.W
constexpr Opcode pxor_x_x{two_byte_escape, 0xEF, 0x66};
constexpr Opcode pcmpeqb_x_x{two_byte_escape, 0x74, 0x66};
constexpr Opcode pmovmskb_r_x{two_byte_escape, 0xD7, 0x66};
constexpr Opcode punpcklqdq_x_x{two_byte_escape, 0x6C, 0x66};
constexpr Opcode paddb_x_x{two_byte_escape, 0xFC, 0x66};
// Groups, whose ModRM reg field is an extension of the opcode (Ext).
constexpr Opcode group1_rm8_imm8{0x80};
constexpr Opcode group1_rm_imm32{0x81};
constexpr Opcode group1_rm_imm8{0x83};
constexpr Opcode shift_rm_imm8{0xC1};
constexpr Opcode mov_rm8_imm8{0xC6};
constexpr Opcode group3_rm{0xF7};
constexpr Opcode group5_rm{0xFF};
// The register in the opcode's low three bits.
constexpr std::uint8_t push_r = 0x50;
constexpr std::uint8_t pop_r = 0x58;
constexpr std::uint8_t mov_r_imm = 0xB8;
// Alone, or before a displacement.
constexpr std::uint8_t ret = 0xC3;
constexpr std::uint8_t jmp_rel32 = 0xE9;
constexpr std::uint8_t call_rel32 = 0xE8;
constexpr std::uint8_t jmp_rel8 = 0xEB;
constexpr std::uint8_t jcc_rel8 = 0x70;  // with the condition in its low bits
constexpr std::uint8_t mov_r8_imm8 = 0xB0;  // al, cl, dl, bl: the register in the low bits
constexpr std::uint8_t jcc_rel32 = 0x80;  // after the escape, with the condition in its low bits
constexpr std::uint8_t cmp_eax_imm32 = 0x3D;
}  // namespace opcode

// The extensions in the ModRM reg field of the groups.
enum class Ext : std::uint8_t {
    add = 0, dec = 1, call = 2, neg = 3, and_ = 4, shl = 4, jmp = 4, sub = 5, shr = 5, cmp = 7,
    mov = 0
};

// A memory operand: [base + index + disp]; index rsp, which cannot be one, is none.
struct Mem {
    Reg base;
    Reg index = Reg::rsp;
    std::int32_t disp = 0;
};

// The byte at mp + offset.
constexpr Mem cell(std::int32_t offset) { return {memory_base, mp_reg, offset}; }

// Writes instructions from `origin` of the code mapping, never past `origin + capacity`; an
// emitter that would have is marked full, and the code is then not used. Without a mapping it
// only counts the bytes.
class Emitter {
public:
    Emitter(std::uint8_t* mapping, std::size_t origin, std::size_t capacity, std::int64_t reach)
        : m_mapping(mapping), m_origin(origin), m_capacity(capacity), m_reach(reach) {}

    // The longest instruction that the encoders write: a prefix, two bytes of opcode, ModRM,
    // SIB, a 32-bit displacement and a 32-bit immediate.
    static constexpr std::size_t longest_instruction = 1 + 2 + 1 + 1 + 4 + 4;
    // The longest jump: the escape, the opcode, a 32-bit displacement.
    static constexpr std::size_t longest_jump = 2 + 4;

    bool full() const { return m_used > m_capacity; }
    std::size_t used() const { return m_used; }
    std::size_t end() const { return m_origin + m_capacity; }
    // Positions are offsets into the mapping.
    std::size_t here() const { return m_origin + m_used; }
    // Sets the displacement at `at`, in this emitter's part of the mapping, to reach target;
    // one that cannot reach it marks the emitter full.
    void patch_rel32(std::size_t at, std::size_t target) {
        const std::int64_t rel = static_cast<std::int64_t>(target) -
                                 static_cast<std::int64_t>(at + 4);
        if (full() || at + 4 > m_origin + m_capacity || at < m_origin) {
            give_up(NativeGiveUp::no_room);
            return;
        }
        if (rel > m_reach || rel < -m_reach - 1) {
            give_up(NativeGiveUp::reach);
            return;
        }
        const auto rel32 = static_cast<std::uint32_t>(rel);
        if (m_mapping) std::memcpy(m_mapping + at, &rel32, 4);
    }
    void give_up(NativeGiveUp why) {
        if (m_why == NativeGiveUp::none) m_why = why;
        m_used = m_capacity + 1;
    }
    // Why the emitter is full: the first reason given, else a lack of room.
    NativeGiveUp why() const {
        if (!full()) return NativeGiveUp::none;
        return m_why == NativeGiveUp::none ? NativeGiveUp::no_room : m_why;
    }
    // Room passed over without writing: the pages stay untouched.
    void skip(std::size_t n) { m_used += n; }

    // The encoders, by operand shape.
    // reg, rm: both registers.
    void rr(Opcode op, Reg reg, Reg rm, Width w, bool byte_rm = false) {
        Instruction i;
        i.rr(op, reg, rm, w, byte_rm);
        put(i);
    }
    // reg, [base + index + disp].
    void rm(Opcode op, Reg reg, Mem m, Width w) {
        Instruction i;
        i.memory_operand(op, number(reg), w == Width::byte && byte_needs_rex(reg), m, w);
        put(i);
    }
    // A group's operation on [base + index + disp].
    void rm(Opcode op, Ext ext, Mem m, Width w) {
        Instruction i;
        i.memory_operand(op, static_cast<std::uint8_t>(ext), false, m, w);
        put(i);
    }
    // A group's operation on a register.
    void r(Opcode op, Ext ext, Reg rm, Width w) {
        Instruction i;
        i.r(op, ext, rm, w);
        put(i);
    }
    // Group 1 (add, and, sub, cmp) with an immediate, a byte one where it fits unless
    // long_imm is set.
    void ri(Ext ext, Reg rm, std::int32_t v, Width w, bool long_imm = false) {
        const bool short_imm = fits_int8(v) && !long_imm;
        Instruction i;
        if (ext == Ext::cmp && rm == Reg::rax && w == Width::dword && !short_imm) {
            i.byte(opcode::cmp_eax_imm32);  // the accumulator's own form, a byte shorter
            i.u32(static_cast<std::uint32_t>(v));
        } else {
            i.r(short_imm ? opcode::group1_rm_imm8 : opcode::group1_rm_imm32, ext, rm, w);
            i.immediate(v, short_imm);
        }
        put(i);
    }
    // A byte in memory with a byte immediate.
    void mi8(Opcode op, Ext ext, Mem m, std::uint8_t v) {
        Instruction i;
        i.memory_operand(op, static_cast<std::uint8_t>(ext), false, m, Width::byte);
        i.byte(v);
        put(i);
    }
    void mov_ri(Reg r, std::uint32_t v) {
        Instruction i;
        i.prefix(false, false, false, high(r), false);
        i.byte(static_cast<std::uint8_t>(opcode::mov_r_imm | low(r)));
        i.u32(v);
        put(i);
    }
    void mov_ri64(Reg r, std::uint64_t v) {
        Instruction i;
        i.prefix(true, false, false, high(r), false);
        i.byte(static_cast<std::uint8_t>(opcode::mov_r_imm | low(r)));
        i.u32(static_cast<std::uint32_t>(v));
        i.u32(static_cast<std::uint32_t>(v >> 32));
        put(i);
    }
    void push(Reg r) { in_opcode(opcode::push_r, r); }
    void pop(Reg r) { in_opcode(opcode::pop_r, r); }
    void ret() { byte(opcode::ret); }
    // Jumps with a 32-bit displacement; each returns where that displacement is, for patching.
    std::size_t jcc(Condition c) {
        Instruction i;
        i.opcode_bytes({two_byte_escape, static_cast<std::uint8_t>(opcode::jcc_rel32 | c)});
        i.u32(0);
        put(i);
        return here() - 4;
    }
    std::size_t jmp() { return jump_rel32(opcode::jmp_rel32); }
    std::size_t call() { return jump_rel32(opcode::call_rel32); }
    // A conditional jump back to `target`: with a byte displacement where that reaches it.
    void jcc_back(Condition c, std::size_t target) {
        if (here() + 2 - target <= max_back_rel8) {
            Instruction i;
            i.byte(static_cast<std::uint8_t>(opcode::jcc_rel8 | c));
            i.byte(static_cast<std::uint8_t>(-static_cast<std::int32_t>(here() + 2 - target)));
            put(i);
            return;
        }
        patch_rel32(jcc(c), target);
    }
    // A jump back to `target`, with a byte displacement that reaches it.
    static constexpr std::size_t max_back_rel8 = 128;
    void jmp_back(std::size_t target) {
        const std::size_t back = here() + 2 - target;
        if (back > max_back_rel8) {
            give_up(NativeGiveUp::no_room);
            return;
        }
        Instruction i;
        i.byte(opcode::jmp_rel8);
        i.byte(static_cast<std::uint8_t>(-static_cast<std::int32_t>(back)));
        put(i);
    }
    // The low byte of result_reg := v.
    void mov_result_byte(std::uint8_t v) {
        Instruction i;
        i.byte(static_cast<std::uint8_t>(opcode::mov_r8_imm8 | low(result_reg)));
        i.byte(v);
        put(i);
    }
    // A stub: mov_result_byte and jmp_back.
    static constexpr std::size_t stub_size = 4;

    // The instructions of the code, by what they do.
    void add_cell_imm(std::int32_t d, std::uint8_t v) {
        mi8(opcode::group1_rm8_imm8, Ext::add, cell(d), v);
    }
    void and_cell_imm(std::int32_t d, std::uint8_t v) {
        mi8(opcode::group1_rm8_imm8, Ext::and_, cell(d), v);
    }
    void cmp_cell_imm(std::int32_t d, std::uint8_t v) {
        mi8(opcode::group1_rm8_imm8, Ext::cmp, cell(d), v);
    }
    void cmp_cell_zero(std::int32_t d) { cmp_cell_imm(d, 0); }
    void mov_cell_imm(std::int32_t d, std::uint8_t v) {
        mi8(opcode::mov_rm8_imm8, Ext::mov, cell(d), v);
    }
    // Cells in registers: 32-bit registers whose low byte is the cell.
    void load_cell(Reg r, std::int32_t d) { rm(opcode::movzx_r_rm8, r, cell(d), Width::dword); }
    void store_cell(Reg r, std::int32_t d) { rm(opcode::mov_rm8_r8, r, cell(d), Width::byte); }
    void add_cell(Reg r, std::int32_t d) { rm(opcode::add_rm8_r8, r, cell(d), Width::byte); }
    void sub_cell(Reg r, std::int32_t d) { rm(opcode::sub_rm8_r8, r, cell(d), Width::byte); }
    void add_reg(Reg to, Reg from) { rr(opcode::add_rm_r, from, to, Width::dword); }
    void sub_reg(Reg to, Reg from) { rr(opcode::sub_rm_r, from, to, Width::dword); }
    void mov_reg(Reg to, Reg from) { rr(opcode::mov_rm_r, from, to, Width::dword); }
    void zero_reg(Reg r) { rr(opcode::xor_rm_r, r, r, Width::dword); }
    // With a byte whose sign extension changes only the bits above the cell.
    void add_reg_imm(Reg r, std::uint8_t v) {
        ri(Ext::add, r, static_cast<std::int8_t>(v), Width::dword);
    }
    void and_reg_imm(Reg r, std::uint8_t v) {
        ri(Ext::and_, r, static_cast<std::int8_t>(v), Width::dword);
    }
    void mov_reg_imm(Reg r, std::uint32_t v) { mov_ri(r, v); }
    // to := from * v
    void imul_reg_imm(Reg to, Reg from, std::uint8_t v) {
        Instruction i;
        i.rr(opcode::imul_r_rm_imm8, to, from, Width::dword, false);
        i.byte(v);
        put(i);
    }
    void neg_reg(Reg r) { this->r(opcode::group3_rm, Ext::neg, r, Width::dword); }
    void dec_reg(Reg r) { this->r(opcode::group5_rm, Ext::dec, r, Width::dword); }
    // The flags of r's low byte.
    void test_byte(Reg r) { rr(opcode::test_rm8_r8, r, r, Width::byte); }
    // r := its low byte
    void zero_extend_byte(Reg r) { rr(opcode::movzx_r_rm8, r, r, Width::dword, true); }
    // to := min(to, bound), unsigned
    void min_reg(Reg to, Reg bound) {
        rr(opcode::cmp_rm_r, bound, to, Width::dword);
        rr(opcode::cmova_r_rm, to, bound, Width::dword);
    }
    // to := mp + d
    void lea_mp(Reg to, std::int32_t d) {
        rm(opcode::lea, to, {mp_reg, Reg::rsp, d}, Width::dword);
    }
    void cmp_reg_imm(Reg r, std::int32_t v) { ri(Ext::cmp, r, v, Width::dword); }
    // With a 32-bit immediate always, which keeps the code of the checks of reach in step.
    void cmp_mp_imm(std::int32_t v) { ri(Ext::cmp, mp_reg, v, Width::dword, true); }
    void add_mp_imm(std::int32_t v) {
        if (v != 0) ri(Ext::add, mp_reg, v, Width::dword);
    }
    // A scan's moves, in all 64 bits: where its code reads the margins, mp may pass an end of
    // memory, below 0 too, before the scan checks it once.
    void move_mp_wide(std::int32_t v) {
        if (v != 0) ri(Ext::add, mp_reg, v, Width::qword);
    }
    void cmp_mp_wide(std::int32_t v) { ri(Ext::cmp, mp_reg, v, Width::qword, true); }
    // A scan's 16 cells at a time (SSE2, which every x86-64 has): xmm1 := 0; xmm0 := the 16
    // cells from mp + d; scratch := a bit for each of them that is 0, the first cell's lowest.
    void zero_vector_of_cells() { rr(opcode::pxor_x_x, zeros, zeros, Width::dword); }
    void load_16_cells(std::int32_t d) {
        rm(opcode::movdqu_x_m, loaded_cells, cell(d), Width::dword);
    }
    void zero_cells_to_bits() {
        rr(opcode::pcmpeqb_x_x, loaded_cells, zeros, Width::dword);
        rr(opcode::pmovmskb_r_x, zero_bits, loaded_cells, Width::dword);
    }
    void and_scratch_imm(std::int32_t v) { ri(Ext::and_, scratch_reg, v, Width::dword, true); }
    // A block loop's change of its cells 16 at a time: xmm2 := the 16 bytes of `low` and
    // `high`; xmm4 := xmm0 (before the compare); xmm4 += xmm2 bytewise; and back to the cells.
    void vector_of_changes(std::uint64_t low, std::uint64_t high) {
        mov_ri64(scratch_reg, low);
        rr(opcode::movq_x_r, changes_low, scratch_reg, Width::qword);
        mov_ri64(scratch_reg, high);
        rr(opcode::movq_x_r, changes_high, scratch_reg, Width::qword);
        rr(opcode::punpcklqdq_x_x, changes_low, changes_high, Width::dword);
    }
    void keep_loaded_cells() { rr(opcode::movdqa_x_x, changed_cells, loaded_cells, Width::dword); }
    void store_changed_cells(std::int32_t d) {
        rr(opcode::paddb_x_x, changed_cells, changes_low, Width::dword);
        rm(opcode::movdqu_m_x, changed_cells, cell(d), Width::dword);
    }
    // scratch := the number of its lowest bit that is set (bsf), or of its highest (bsr).
    void lowest_bit_of_scratch() { rr(opcode::bsf_r_rm, scratch_reg, scratch_reg, Width::dword); }
    void highest_bit_of_scratch() { rr(opcode::bsr_r_rm, scratch_reg, scratch_reg, Width::dword); }
    // mp := mp + scratch + d, in all 64 bits.
    void mp_to_scratch_plus(std::int32_t d) {
        rm(opcode::lea, mp_reg, {mp_reg, scratch_reg, d}, Width::qword);
    }
    void sub_budget_imm(std::int32_t v) { ri(Ext::sub, budget_reg, v, Width::qword); }
    void sub_budget(Reg r) { rr(opcode::sub_rm_r, r, budget_reg, Width::qword); }
    void keep_mp() { mov_reg(kept_mp, mp_reg); }
    void test_look_flag() { mi8(opcode::group1_rm8_imm8, Ext::cmp, {look_flag_reg}, 0); }
    // mp := scan_cells(memory, mp, shift), and with counted looks the cells passed, / 32, off
    // the budget as for any loop work; the registers that live through the code live through
    // the call.
    void call_scan(std::int32_t shift, bool counted) {
        if (counted) keep_mp();
        rr(opcode::mov_rm_r, memory_base, arg_regs[0], Width::qword);
        mov_reg(arg_regs[1], mp_reg);
        mov_ri(arg_regs[2], static_cast<std::uint32_t>(shift));
        mov_ri64(call_reg, reinterpret_cast<std::uint64_t>(&scan_cells));
        r(opcode::group5_rm, Ext::call, call_reg, Width::dword);
        mov_reg(mp_reg, result_reg);
        if (counted) charge_cells_moved(shift);
    }
    // The cells a scan moved over since keep_mp, / 32, off the budget, as for any loop work.
    void charge_cells_moved(std::int32_t shift) {
        moved_since_kept(shift);
        shift_scratch(Ext::shr, cells_per_work_log2);
        sub_budget(scratch_reg);
    }
    // scratch := how far mp has moved, by steps of `shift`, since keep_mp.
    void moved_since_kept(std::int32_t shift) {
        mov_reg(scratch_reg, shift > 0 ? mp_reg : kept_mp);
        sub_reg(scratch_reg, shift > 0 ? kept_mp : mp_reg);
    }
    // The budget less the passes of a block loop that moved mp by `shift` a pass since keep_mp,
    // each costing `cost`: the cells moved, times the least power of two that makes them count
    // at least that much (more is only an earlier look).
    void charge_moves(std::int32_t shift, std::int32_t cost) {
        const std::int32_t step = shift < 0 ? -shift : shift;
        int doublings = 0;
        while (step << doublings < cost) ++doublings;
        if (doublings == 0) {
            // budget -= |mp - kept|, as two adds
            rr(opcode::add_rm_r, shift > 0 ? kept_mp : mp_reg, budget_reg, Width::qword);
            rr(opcode::sub_rm_r, shift > 0 ? mp_reg : kept_mp, budget_reg, Width::qword);
            return;
        }
        moved_since_kept(shift);
        shift_scratch(Ext::shl, static_cast<std::uint8_t>(doublings));
        sub_budget(scratch_reg);
    }
    // scratch := scratch shifted by `bits`.
    void shift_scratch(Ext ext, std::uint8_t bits) {
        Instruction i;
        i.r(opcode::shift_rm_imm8, ext, scratch_reg, Width::dword);
        i.byte(bits);
        put(i);
    }

private:
    static constexpr std::uint8_t rex = 0x40;
    static constexpr std::uint8_t rex_w = 8;
    static constexpr std::uint8_t rex_r = 4;
    static constexpr std::uint8_t rex_x = 2;
    static constexpr std::uint8_t rex_b = 1;
    static constexpr std::uint8_t mod_disp8 = 1 << 6;
    static constexpr std::uint8_t mod_disp32 = 2 << 6;
    static constexpr std::uint8_t mod_reg = 3 << 6;
    static constexpr std::uint8_t rm_sib = 4;  // a SIB byte follows; as the SIB's index: none
    static constexpr std::uint8_t rm_rbp = 5;  // as a base without displacement: none either

    static std::uint8_t number(Reg r) { return static_cast<std::uint8_t>(r) & 15; }
    static std::uint8_t low(Reg r) { return number(r) & 7; }
    static bool high(Reg r) { return number(r) >= 8; }
    // Without a prefix, the byte registers 4 to 7 are ah, ch, dh and bh.
    static bool byte_needs_rex(Reg r) {
        return static_cast<std::uint8_t>(r) >= 4 && static_cast<std::uint8_t>(r) < 8;
    }

    // One instruction's bytes, put together where nothing else can be written, then written
    // at once: a byte written into the mapping could be any of the emitter's own, which the
    // compiler would then read again after each.
    struct Instruction {
        std::uint8_t bytes[longest_instruction + 3]{};
        std::uint8_t n = 0;

        void byte(std::uint8_t b) { bytes[n++] = b; }
        void u32(std::uint32_t v) {
            for (int k = 0; k < 4; ++k) byte(static_cast<std::uint8_t>(v >> (8 * k)));
        }
        void immediate(std::int32_t v, bool short_imm) {
            if (short_imm)
                byte(static_cast<std::uint8_t>(v));
            else
                u32(static_cast<std::uint32_t>(v));
        }
        void prefix(bool w, bool r, bool x, bool b, bool force) {
            const int bits = (w ? rex_w : 0) | (r ? rex_r : 0) | (x ? rex_x : 0) | (b ? rex_b : 0);
            if (bits != 0 || force) byte(static_cast<std::uint8_t>(rex | bits));
        }
        void mandatory_prefix(Opcode op) {
            if (op.mandatory != 0) byte(op.mandatory);
        }
        void opcode_bytes(Opcode op) {
            byte(op.first);
            if (op.first == two_byte_escape) byte(op.second);
        }
        // reg, rm: both registers.
        void rr(Opcode op, Reg reg, Reg rm, Width w, bool byte_rm) {
            const bool bytes_wide = w == Width::byte;
            mandatory_prefix(op);
            prefix(w == Width::qword, high(reg), false, high(rm),
                   (bytes_wide && byte_needs_rex(reg)) ||
                       ((bytes_wide || byte_rm) && byte_needs_rex(rm)));
            opcode_bytes(op);
            byte(static_cast<std::uint8_t>(mod_reg | low(reg) << 3 | low(rm)));
        }
        // A group's operation on a register.
        void r(Opcode op, Ext ext, Reg rm, Width w) {
            mandatory_prefix(op);
            prefix(w == Width::qword, false, false, high(rm),
                   w == Width::byte && byte_needs_rex(rm));
            opcode_bytes(op);
            byte(static_cast<std::uint8_t>(mod_reg | static_cast<std::uint8_t>(ext) << 3 |
                                           low(rm)));
        }
        // ModRM's reg field is `reg` (a register's number or an extension), its rm the memory.
        void memory_operand(Opcode op, std::uint8_t reg, bool force_rex, Mem m, Width w) {
            const bool indexed = m.index != Reg::rsp;
            mandatory_prefix(op);
            prefix(w == Width::qword, reg >= 8, indexed && high(m.index), high(m.base),
                   force_rex);
            opcode_bytes(op);
            const bool sib = indexed || low(m.base) == rm_sib;
            const std::uint8_t mod = m.disp == 0 && low(m.base) != rm_rbp ? 0
                                     : fits_int8(m.disp)                   ? mod_disp8
                                                                           : mod_disp32;
            const std::uint8_t rm_field = sib ? rm_sib : low(m.base);
            byte(static_cast<std::uint8_t>(mod | (reg & 7) << 3 | rm_field));
            const std::uint8_t index = indexed ? low(m.index) : rm_sib;
            if (sib) byte(static_cast<std::uint8_t>(index << 3 | low(m.base)));
            if (mod == mod_disp8) byte(static_cast<std::uint8_t>(m.disp));
            if (mod == mod_disp32) u32(static_cast<std::uint32_t>(m.disp));
        }
    };

    // The instruction written where the emitter is. Where the room allows, all of the bytes
    // that hold it are copied, zeros after it included, in one move: the next instruction
    // writes over them, and the emitter's room is its own.
    void put(const Instruction& i) {
        if (m_mapping && m_used + sizeof i.bytes <= m_capacity)
            std::memcpy(m_mapping + m_origin + m_used, i.bytes, sizeof i.bytes);
        else if (m_mapping && m_used + i.n <= m_capacity)
            std::memcpy(m_mapping + m_origin + m_used, i.bytes, i.n);
        m_used += i.n;
    }
    void byte(std::uint8_t b) {
        Instruction i;
        i.byte(b);
        put(i);
    }
    void in_opcode(std::uint8_t op, Reg r) {
        Instruction i;
        i.prefix(false, false, false, high(r), false);
        i.byte(static_cast<std::uint8_t>(op | low(r)));
        put(i);
    }
    // A jump or call with a 32-bit displacement; where that displacement is.
    std::size_t jump_rel32(std::uint8_t op) {
        Instruction i;
        i.byte(op);
        i.u32(0);
        put(i);
        return here() - 4;
    }

    std::uint8_t* m_mapping;
    std::size_t m_origin;
    std::size_t m_capacity;
    std::int64_t m_reach;
    std::size_t m_used = 0;
    NativeGiveUp m_why = NativeGiveUp::none;
};

// A field of the NativeState.
Mem state_field(std::size_t offset) {
    return {state_reg, Reg::rsp, static_cast<std::int32_t>(offset)};
}

// Below the registers saved and the return address, the stack is aligned for calls.
constexpr std::int32_t stack_pad = 8;
static_assert(((saved_regs.size() + 1) * 8 + stack_pad) % 16 == 0);

// The entry, called as (memory, state, where): the registers that live through the code are
// saved and set up, and the code jumps in.
void write_entry(Emitter& e) {
    for (Reg r : saved_regs) e.push(r);
    e.ri(Ext::sub, Reg::rsp, stack_pad, Width::qword);
    e.rr(opcode::mov_rm_r, arg_regs[0], memory_base, Width::qword);
    e.rr(opcode::mov_rm_r, arg_regs[1], state_reg, Width::qword);
    e.rm(opcode::mov_r_rm, mp_reg, state_field(offsetof(NativeState, mp)), Width::dword);
    e.rm(opcode::mov_r_rm, budget_reg, state_field(offsetof(NativeState, budget)), Width::qword);
    e.rm(opcode::mov_r_rm, look_flag_reg, state_field(offsetof(NativeState, poll)), Width::qword);
    e.r(opcode::group5_rm, Ext::jmp, arg_regs[2], Width::qword);
}

// The exit, with the exit code in result_reg: mp and the budget go back to the state, and the
// registers saved to the caller.
void write_exit(Emitter& e) {
    e.rm(opcode::mov_rm_r, mp_reg, state_field(offsetof(NativeState, mp)), Width::dword);
    e.rm(opcode::mov_rm_r, budget_reg, state_field(offsetof(NativeState, budget)), Width::qword);
    e.ri(Ext::add, Reg::rsp, stack_pad, Width::qword);
    for (auto r = saved_regs.rbegin(); r != saved_regs.rend(); ++r) e.pop(*r);
    e.ret();
}

// The routine that the code's outputs call, with the cell's byte in the second argument's
// register: the state's output function, called with the state's output_to, returns to the code.
// The registers that live through the code are the callee's to keep.
void write_output_routine(Emitter& e) {
    e.rm(opcode::mov_r_rm, arg_regs[0], state_field(offsetof(NativeState, output_to)),
         Width::qword);
    e.rm(opcode::group5_rm, Ext::jmp, state_field(offsetof(NativeState, output)), Width::dword);
}

// The bytes that `emit` writes, counted.
template <class Emit>
std::size_t code_size(Emit emit) {
    Emitter counter(nullptr, 0, SIZE_MAX - 1, 0);
    emit(counter);
    return counter.used();
}
std::size_t entry_code_size() {
    static const std::size_t size = code_size(write_entry);
    return size;
}
std::size_t exit_code_size() {
    static const std::size_t size = code_size(write_exit);
    return size;
}
std::size_t output_routine_size() {
    static const std::size_t size = code_size(write_output_routine);
    return size;
}

// The room for code follows from the encoders: at most so many instructions, each at most
// the longest they write. Per operation apart from its terms, per term, and per copy loop
// whose reach the careful path checks:
constexpr std::size_t longest = Emitter::longest_instruction;
constexpr std::size_t max_op_code = 20 * longest;
constexpr std::size_t max_term_code = 5 * longest;
constexpr std::size_t max_far_copy_code = 4 * longest;
// An output is a term of its operation: the move of the cell base, the load of its cell and
// the call.
constexpr std::size_t output_code = 2 * longest + 1 + 4;
static_assert(output_code <= max_term_code);
// A stub: the exit code into result_reg, then a jump to the exit.
constexpr std::size_t stub_code = longest + Emitter::longest_jump;
// The stubs of a block loop (three exits) and of most operations (two).
constexpr std::size_t max_op_stubs = 3 * stub_code;
constexpr std::size_t few_op_stubs = 2 * stub_code;
// The groups of four moves of one cell made inline before the scan calls scan_cells, which
// looks for the zero many cells at a time. Longer moves stay inline: a call makes up for
// nothing when each move is a test of its own.
constexpr std::uint32_t inline_scan_groups_of_1 = 1;
// Scans whose moves read the margins check memory's end only where they stop, and their moves
// of more than four cells go this many to a group: their cells lie apart, so that more of them
// are tested for each jump back. Other moves go four to a group, wider ones with a check of
// memory's end for each.
constexpr std::int32_t max_scan_group = 8;
bool reads_margins(std::int32_t shift) { return shift >= -memory_margin && shift <= memory_margin; }
// Scans of moves of two to seven cells, and one-cell block loops of moves of one to seven, go
// on 16 cells to a test after their first moves, where the cells of their stride are 16 down
// to 3 of them (two, of eight cells, gained nothing).
constexpr std::int32_t max_vector_step = 7;
constexpr std::int32_t vector_cells = 16;
bool vector_step(std::int32_t shift) {
    return shift != 0 && shift >= -max_vector_step && shift <= max_vector_step;
}
// The first of the 16 cells that a test loads: those after mp's, or before it moving left.
std::int32_t vector_from(std::int32_t shift) {
    return shift > 0 ? shift : shift - (vector_cells - 1);
}
// The moves or passes made one test to a move first, written out with no count of them: the
// tests of 16 cells wait for the cells where a move's test is guessed, and so lose on scans of
// a few vectors' moves, which most scans are.
constexpr std::int32_t moves_before_vectors = 16;
// Its mark among the operations whose passes to a check are not 1.
constexpr std::uint8_t vector_mark = 0x80;
bool scans_by_vectors(std::int32_t shift) {
    return vector_step(shift) && shift != 1 && shift != -1;
}
// The lanes of a vector of 16 cells for moves of `shift`: from the nearest cell, moving
// right the first cell's bit and each `shift` on, moving left the last's and each back.
std::int32_t vector_lanes(std::int32_t shift) {
    return (vector_cells - 1) / (shift < 0 ? -shift : shift) + 1;
}
std::uint32_t lane_bits(std::int32_t shift) {
    const std::int32_t step = shift < 0 ? -shift : shift;
    std::uint32_t bits = 0;
    for (std::int32_t j = 0; j < vector_lanes(shift); ++j)
        bits |= 1u << (shift > 0 ? j * step : vector_cells - 1 - j * step);
    return bits;
}
// A block loop whose pass adds to its own cell alone and moves (`[->>>]`, `[+<<]`): the cells
// its passes change lie behind those it tests next, so a pass is a scan's move and a change of
// the cell it leaves, made 16 cells at a time as far as no cell of the stride is 0.
// A pass of a loop that moves mp goes from its start to where it leaves mp, and its moves may
// go beyond both: behind its start, which only the first pass can take out of memory, and
// ahead of where it ends, which every pass can.
std::int32_t reach_low(const Op& op) { return op.offset; }
std::int32_t reach_high(const Op& op) { return op.offset + memory_last - op.limit; }
bool reaches_behind(const Op& op) {
    return op.mp_move() > 0 ? reach_low(op) < 0 : reach_high(op) > 0;
}
bool reaches_ahead(const Op& op) {
    return op.mp_move() > 0 ? reach_high(op) > op.mp_move() : reach_low(op) < op.mp_move();
}
// The vectors test only the cells a pass ends on, so a loop whose passes reach ahead of them
// goes a pass to a check.
bool changes_by_vectors(const CompiledProgram& p, const Op& op) {
    if (op.kind != OpKind::block_loop || op.term_count != 1) return false;
    const Term& t = *terms_of(p, op);
    return t.offset == 0 && t.keep == 255 && t.mult == 0 && !t.is_output() &&
           vector_step(op.mp_move()) && !reaches_ahead(op);
}
std::int32_t scan_group_moves(std::int32_t shift) {
    return reads_margins(shift) && (shift > 4 || shift < -4) ? max_scan_group : 4;
}
// The terms of the passes of a block loop short enough for its first pass to have a code of
// its own even where the passes know nothing of the cells.
constexpr std::uint16_t max_first_pass_terms = 16;
// The most operations in a segment.
constexpr std::size_t max_segment_ops = 16384;

// A block loop that moves mp makes its passes so many at a time where all of them fit within
// memory, with one check of the end it moves towards: each pass's cells at offsets of its own
// from mp, which moves once for them all. Longer bodies go two at a time, to keep the code
// short; where so many passes never fit, or the reach ahead never needs a check, one at a time.
// Bodies with copy loops go one at a time: in groups their copies that reach beyond their moves
// cost more in checks than the groups save.
constexpr std::uint16_t max_four_pass_terms = 16;
std::int32_t passes_per_group(const Op& op) {
    if (op.kind != OpKind::block_loop) return 1;
    const std::int32_t shift = op.mp_move();
    if (shift == 0) return 1;
    if (shift > 0 ? op.limit - op.offset >= memory_last : op.offset >= 0) return 1;
    const std::int64_t step = shift < 0 ? -std::int64_t{shift} : shift;
    const std::int32_t passes = op.term_count <= max_four_pass_terms ? 4 : 2;
    // The bound that mp is checked against must lie within memory.
    const std::int64_t span = (passes - 1) * step;
    const std::int64_t bound = shift > 0 ? std::int64_t{op.limit} - op.offset - span
                                         : span - op.offset;
    return bound >= 0 && bound <= memory_last ? passes : 1;
}

std::size_t max_code_of(const Op& op) {
    std::size_t code = max_op_code + max_term_code * op.term_count;
    if (op.kind == OpKind::ladder) code += max_term_code * max_rung_cells;  // its rung's terms
    if (op.kind == OpKind::scan)  // a test and a find a move of its groups, its end's check,
        code += 2 * longest * (moves_before_vectors + max_scan_group + 1) +
                8 * longest;  // and the tests of 16 cells
    // A block loop whose first pass has a code of its own.
    if (op.kind == OpKind::block_loop || op.kind == OpKind::copy_block_loop)
        code += max_op_code + max_term_code * op.term_count;
    // Its passes in groups: each with its terms, a test, and a move and a jump when it ends
    // the loop.
    if (const auto group = static_cast<std::size_t>(passes_per_group(op)); group > 1)
        code += group * (max_op_code + max_term_code * op.term_count);
    return code;
}
// A scan's moves of one cell near memory's ends go with its stubs: two tests, a move and
// two jumps.
constexpr std::size_t max_scan_end_code = 5 * longest;
// A block with copy loops may have a careful path, with its stubs: its terms again, with a
// check and a test more for each copy loop.
std::size_t max_careful_code_of(const Op& op) {
    return op.kind == OpKind::copy_block || op.kind == OpKind::copy_block_loop
               ? max_op_code + (max_term_code + max_far_copy_code) * op.term_count
               : 0;
}
std::size_t max_stubs_of(const Op& op) {
    if (op.kind == OpKind::scan) return max_op_stubs + max_scan_end_code;
    return op.kind == OpKind::block_loop || op.kind == OpKind::copy_block_loop ||
                   op.kind == OpKind::closed_close || op.looks_first()
               ? max_op_stubs
               : few_op_stubs;
}

// How many operations a segment takes when jumps reach `reach` bytes: its stubs and its code
// stay well within reach of each other.
std::size_t segment_ops(std::int64_t reach) {
    return std::clamp<std::size_t>(static_cast<std::size_t>(reach) / 256, 1, max_segment_ops);
}

// Calls f with the offset of each cell that the terms touch, a copy loop's factor terms that
// only move over a cell left out.
template <class F>
void each_cell(const Term* first, const Term* end, F f) {
    for (const Term* t = first; t != end;) {
        f(t->offset);
        const Term* g = t + 1;
        t = t->mult == 0 ? g : g + t->factor;
        for (; g != t; ++g)
            if (g->keep == 0 || g->value != 0) f(g->offset);
    }
}

// The choice of registers for the cells of a block's terms, and what is known of the cells'
// values as the terms go. A cell that two or more terms touch is held: loaded once into one of
// cell_regs, changed there and stored once at the end; when more cells are held than there
// are registers, the one used longest ago gives its register up, its cell stored if changed.
class HeldCells {
public:
    explicit HeldCells(Emitter& e) : m_e(e) {}

    // Room for the cells of the terms and of `known`, none of it in use, and the values known
    // where the terms start; false when there are no cells.
    bool start(const Term* first, const Term* end, const CellFacts& known);
    // Stores the held cells that changed, and forgets them all, as start found them.
    void finish(const Term* first, const Term* end, const CellFacts& known);
    // Whether a cell went into a register since start.
    bool holds_any() const;

    bool is_held(std::int32_t offset) const {
        const CellHold* h = hold_of(offset);
        return h && h->touches >= 2;
    }
    // The register of a held cell that is to change, loaded first when `load` is set.
    Reg change(std::int32_t offset, bool load) {
        const Reg r = reg_for(offset, load);
        hold_of(offset)->changed = true;
        return r;
    }
    // The register the cell is in now, if it is in one; it is to change there.
    std::optional<Reg> changed_in_register(std::int32_t offset) {
        CellHold* h = hold_of(offset);
        if (!h || h->reg < 0) return std::nullopt;
        h->changed = true;
        return cell_regs[static_cast<std::size_t>(h->reg)];
    }
    std::optional<std::uint8_t> known_value(std::int32_t offset) const {
        const CellHold* h = hold_of(offset);
        if (h && h->known.is_value()) return h->known.c;
        return std::nullopt;
    }
    void learn(std::int32_t offset, std::optional<std::uint8_t> value) {
        if (CellHold* h = hold_of(offset))
            h->known = value ? queltrix::known_value(*value) : Known::nothing();
    }
    void learn(std::int32_t offset, const Known& known) {
        if (CellHold* h = hold_of(offset)) h->known = known;
    }

private:
    struct CellHold {
        std::uint8_t touches = 0;  // by the terms, counted up to 2
        std::int8_t reg = -1;      // in cell_regs, -1: in memory
        bool changed = false;      // since it was loaded
        Known known = Known::nothing();  // of the cell, in memory or its register
    };
    // Nothing for an offset beyond those of the terms.
    CellHold* hold_of(std::int32_t offset) {
        const auto at = static_cast<std::size_t>(std::int64_t{offset} - m_from);
        return at < m_holds.size() ? &m_holds[at] : nullptr;
    }
    const CellHold* hold_of(std::int32_t offset) const {
        return const_cast<HeldCells*>(this)->hold_of(offset);
    }
    // The register of a held cell, loaded when it is not in one and `load` is set.
    Reg reg_for(std::int32_t offset, bool load);

    Emitter& m_e;
    std::vector<CellHold> m_holds;  // by offset, from m_from: the terms' cells at most
    std::int32_t m_from = 0;
    std::array<std::int32_t, cell_regs.size()> m_cell{};  // per register: its cell's offset
    std::array<std::uint32_t, cell_regs.size()> m_used{};  // when last used; 0: free
    std::uint32_t m_clock = 0;
};

bool HeldCells::start(const Term* first, const Term* end, const CellFacts& known) {
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    std::int32_t most = std::numeric_limits<std::int32_t>::min();
    auto span = [&](std::int32_t offset) {
        least = std::min(least, offset);
        most = std::max(most, offset);
    };
    each_cell(first, end, span);
    for (const auto& k : known) span(k.first);
    if (least > most) return false;
    m_from = least;
    const auto room = static_cast<std::size_t>(std::int64_t{most} - least + 1);
    if (m_holds.size() < room) m_holds.resize(room);
    each_cell(first, end, [&](std::int32_t offset) {
        if (CellHold* h = hold_of(offset); h && h->touches < 2) ++h->touches;
    });
    for (const auto& [offset, value] : known) learn(offset, value);
    m_used.fill(0);
    m_clock = 0;
    return true;
}

bool HeldCells::holds_any() const {
    return std::any_of(m_used.begin(), m_used.end(), [](auto used) { return used != 0; });
}

void HeldCells::finish(const Term* first, const Term* end, const CellFacts& known) {
    for (std::size_t k = 0; k < cell_regs.size(); ++k) {
        if (m_used[k] == 0) continue;
        if (hold_of(m_cell[k])->changed) m_e.store_cell(cell_regs[k], m_cell[k]);
    }
    each_cell(first, end, [&](std::int32_t offset) {
        if (CellHold* h = hold_of(offset)) *h = {};
    });
    for (const auto& k : known)
        if (CellHold* h = hold_of(k.first)) *h = {};
}

Reg HeldCells::reg_for(std::int32_t offset, bool load) {
    CellHold& h = *hold_of(offset);
    if (h.reg < 0) {
        // A free register, else the one used longest ago, its cell stored when changed.
        std::size_t k = 0;
        for (std::size_t j = 1; j < cell_regs.size(); ++j)
            if (m_used[j] < m_used[k]) k = j;
        if (m_used[k] != 0) {
            CellHold& old = *hold_of(m_cell[k]);
            if (old.changed) m_e.store_cell(cell_regs[k], m_cell[k]);
            old = {old.touches, -1, false};
        }
        h.reg = static_cast<std::int8_t>(k);
        m_cell[k] = offset;
        if (load) m_e.load_cell(cell_regs[k], offset);
    }
    m_used[static_cast<std::size_t>(h.reg)] = ++m_clock;
    return cell_regs[static_cast<std::size_t>(h.reg)];
}

// Per operation, where its code starts, how far on after its moves in front, and what the code
// does with it, as NativeCode keeps them.
struct CodeTables {
    std::vector<std::uint32_t> full;
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> carried;

    explicit CodeTables(std::size_t ops)
        : full(ops), body(ops),
          carried((ops + NativeCode::ops_a_byte - 1) / NativeCode::ops_a_byte) {}
};

// Room in the mapping that no code is written in.
struct Gap {
    std::size_t from;
    std::size_t to;
};

// A jump whose displacement is at `at`, to operation op's code.
struct Patch {
    std::uint32_t at;
    std::uint32_t op;
};

// The code goes from the mapping's start: the entry, then segment after segment, each its exit
// code and its operations' stubs, room for them that is passed over, and its operations' code.
// One generator makes them all, one after the other; or each segment is made by a generator of
// its own, in room of its own from `origin` on, on threads at once (see make_segment).
class Generator {
public:
    Generator(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
              std::uint8_t* mapping, std::size_t origin, std::size_t capacity,
              std::int64_t reach, const std::atomic<bool>* cancel, CodeTables& tables,
              std::size_t segment)
        : e(mapping, origin, capacity, reach), full(tables.full), body(tables.body),
          carried(tables.carried), m_cold(mapping, origin, 0, reach), m_mapping(mapping),
          m_reach(reach), m_segment(segment), m_cancel(cancel), m_p(program), m_looks(looks),
          m_loop_pass(mode == NativeMode::loop_pass) {}

    // none when the code is made
    NativeGiveUp generate();
    // The segment of operations from `first` on, whose code goes on at `next` (the next
    // segment's start) unless it is the last. Its jumps to the code of other segments' operations
    // are left in `far_jumps`, to be patched once all are made.
    NativeGiveUp make_segment(std::size_t first, std::size_t next);
    std::vector<Patch> far_jumps;

    Emitter e;
    std::vector<std::uint32_t>& full;
    std::vector<std::uint8_t>& body;  // from full
    std::vector<std::uint8_t>& carried;  // as NativeCode keeps it
    void set_carried(std::size_t i, NativeOp what) {
        constexpr std::size_t per_byte = NativeCode::ops_a_byte;
        const auto bits = static_cast<unsigned>(what) << (i % per_byte * 2);
        carried[i / per_byte] |= static_cast<std::uint8_t>(bits);
    }
    // The operations whose passes go more than one to a check of memory's end, and how many.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> grouped;
    // The operations whose code took a choice, and which.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> choices;
    // Within each segment, the room between its stubs and its code, none of it written.
    std::vector<Gap> gaps;

private:
    // The choices the code of the operation being made took.
    std::uint16_t m_took = 0;
    void took(NativeChoice c) { m_took |= static_cast<std::uint16_t>(c); }
    // A look at the keyboard for a loop pass that costs `cost`: with polled looks a test of the
    // look flag, whose branch to the exit is taken once the timer has set it; with counted ones
    // the cost off the budget.
    void look(std::int32_t cost, NativeExit reason, std::size_t op);
    // Out of the way: code that hands back with the exit; where it is.
    // One per exit and operation: the operation's jumps for the same exit share it.
    std::size_t stub(NativeExit reason, std::size_t op) {
        const auto r = static_cast<std::size_t>(reason);
        if (m_stub_op[r] == op) return m_stub_at[r];
        if (m_out_of_the_way) {
            e.give_up(NativeGiveUp::no_room);  // a stub not made before: it would go amid that code
            return 0;
        }
        if (!stub_fits_tail(op)) stub_tail(op);
        m_stub_op[r] = op;
        m_stub_at[r] = m_cold.here();
        m_cold.mov_result_byte(static_cast<std::uint8_t>(exit_code(reason, op - m_tail_op)));
        m_cold.jmp_back(m_tail_at);
        return m_stub_at[r];
    }
    // Stubs come in runs behind a tail that they jump back to: each stub sets the low byte of
    // result_reg to its exit code less the tail's, and the tail makes the whole code of it. A
    // stub fits the tail when its operation is one of the 16 from the tail's and its jump
    // reaches the tail.
    bool stub_fits_tail(std::size_t op) const {
        return m_tail_at != 0 && op >= m_tail_op &&
               op - m_tail_op < (std::size_t{1} << (8 - reason_bits)) &&
               m_cold.here() + Emitter::stub_size - m_tail_at <= Emitter::max_back_rel8;
    }
    void stub_tail(std::size_t op) {
        m_tail_op = op;
        m_tail_at = m_cold.here();
        m_cold.zero_extend_byte(result_reg);
        m_cold.ri(Ext::add, result_reg, static_cast<std::int32_t>(exit_code(NativeExit{}, op)),
                  Width::dword, true);
        m_cold.patch_rel32(m_cold.jmp(), m_epilogue);
    }
    // Code that seldom runs goes with the stubs, out of the way of the code that runs: `emit`
    // writes it with e as ever, and the stubs it jumps to are made first; where it starts.
    template <class Emit>
    std::size_t out_of_the_way(std::size_t op, std::initializer_list<NativeExit> exits,
                               Emit emit) {
        for (NativeExit reason : exits) stub(reason, op);
        std::swap(e, m_cold);
        m_out_of_the_way = true;
        const std::size_t at = e.here();
        emit();
        m_out_of_the_way = false;
        std::swap(e, m_cold);
        return at;
    }
    bool m_out_of_the_way = false;
    // The jump whose displacement is at jump_at goes to a stub for the exit.
    void exit_to(std::size_t jump_at, NativeExit reason, std::size_t op) {
        e.patch_rel32(jump_at, stub(reason, op));
    }
    // Whether this generator has written the operation's code.
    bool written(std::size_t op) const { return op >= m_first_op && op < m_next_op; }
    // The jump goes to an operation's code: at once when that is written, else when it is
    // (an earlier segment's made by another generator: once all are made).
    void to_op(std::size_t jump_at, std::size_t op) {
        if (written(op))
            e.patch_rel32(jump_at, full[op]);
        else if (jump_at > std::numeric_limits<std::uint32_t>::max())
            e.give_up(NativeGiveUp::reach);
        else if (op < m_first_op)
            far_jumps.push_back({static_cast<std::uint32_t>(jump_at),
                                 static_cast<std::uint32_t>(op)});
        else
            m_to_ops.push_back({static_cast<std::uint32_t>(jump_at),
                                static_cast<std::uint32_t>(op)});
    }
    // A conditional jump to an operation's code, a short one where that is written and near.
    void jcc_to_op(Condition c, std::size_t op) {
        if (written(op))
            e.jcc_back(c, full[op]);
        else
            to_op(e.jcc(c), op);
    }
    // Where the operation's code goes on after its moves in front: a few bytes on.
    void set_body(std::size_t op) {
        const std::size_t from = e.here() - full[op];
        if (from > 255) e.give_up(NativeGiveUp::no_room);
        body[op] = static_cast<std::uint8_t>(from);
    }
    // Where the jump is taken unless mp + offset lies in 0 .. limit; nothing when it always does.
    std::optional<std::size_t> reach_fails(std::int32_t offset, std::int32_t limit);
    // The same for a loop whose passes move mp by `shift`, after a pass whose reach fitted:
    // only the end that mp moves towards is checked.
    std::optional<std::size_t> reach_ahead_fails(std::int32_t offset, std::int32_t limit,
                                                 std::int32_t shift);
    // Fails to the plain walk from op.pos unless mp + offset lies in 0 .. limit.
    void check_reach(std::int32_t offset, std::int32_t limit, NativeExit reason, std::size_t op);
    // The operation's terms from `first` on; guarded, its copy loops that reach beyond its near
    // reach are carried out only when their cell is not 0.
    void terms(const Op& op, bool guarded = false, std::size_t first = 0);
    // A block whose copy loops may reach beyond its near reach checks its whole reach first,
    // and carries out its terms as they are when it fits; when it does not, a careful path
    // checks the near reach, then the reach of each such loop whose cell is not 0, and carries
    // out the terms guarded. The loops of most passes stay well within memory, and their terms
    // then run without a branch.
    bool reaches_far(const Op& op, const Term* t) const;
    // The terms unguarded: a cell that two or more of them touch is loaded once into a
    // register, changed there and stored once at the end, so that no term waits on memory for
    // what the term before it stored; a cell touched once is changed in memory.
    // Cells known to hold a value where the terms start (a block loop's pass after the first:
    // what every pass leaves) are set rather than changed, and a copy loop on a cell known to
    // be 0 is passed over.
    void held_terms(const Term* first, const Term* end,
                    const CellFacts& known = {});
    // Its parts: a change of one cell, set where its value becomes known; a copy loop, and
    // each of its factor terms that adds to a cell and those that set one.
    void held_change(const Term& t);
    const Term* held_copy_loop(const Term* t);
    void passes_from_memory(const Term& copy);
    void held_factor(const Term& f);
    void held_sets(const Term* first_factor, const Term* next);
    // A change of one cell in memory.
    void change_in_memory(const Term& t);
    HeldCells m_cells{e};
    // Whether one of the block's copy loops reaches beyond its near reach: found once for
    // each operation of the segment, when the segment's room is counted.
    bool has_far_reach(const Op& op) const;
    bool finds_far_reach(const Op& op) const;
    std::vector<std::uint8_t> m_far;  // per operation of the segment, from m_far_from
    std::size_t m_far_from = 0;
    void check_far_reach(const Op& op, std::size_t i);
    // The careful path's checks and terms (the near reach's check too when near_too is set).
    void careful_terms(const Op& op, std::size_t i, bool near_too);
    // The code of each kind of operation, after its moves in front; false where there is none,
    // and nothing is written.
    void block(const Op& op, std::size_t i);
    void block_loop(const Op& op, std::size_t i);
    // A block loop's variants: in place, its passes after the first peeled when they leave
    // cells known; moving mp, its first pass apart when peeled or short; and the careful
    // passes of each where a copy loop reaches far.
    void block_loop_in_place(const Op& op, std::size_t i, const CellFacts& after_pass);
    void block_loop_moving(const Op& op, std::size_t i, const CellFacts& after_pass);
    std::size_t first_pass_moving(const Op& op);
    // Passes in groups: the jump taken when the group's passes would not all fit; and the
    // passes, with the jumps taken when the loop is left after one of them.
    std::size_t group_fails(const Op& op, std::int32_t passes);
    void grouped_passes(const Op& op, const CellFacts& after_pass, std::int32_t passes,
                        std::size_t top, std::vector<std::size_t>& left);
    std::vector<Term> m_moved_terms;  // a pass's terms, at the offsets of a pass in a group
    // Room that the code of each operation reuses, so that none is allocated for it: what a
    // block loop's pass leaves known, and at a pass of a group; the jumps to patch of a block
    // loop, a group of its passes and a scan.
    CellFacts m_after_pass;
    CellFacts m_known;
    std::vector<std::size_t> m_careful;
    std::vector<std::size_t> m_group_left;
    std::vector<std::size_t> m_found;
    std::vector<std::size_t> m_done;
    std::vector<std::size_t> m_found_left;
    std::size_t careful_passes_in_place(const Op& op, std::size_t i, std::size_t left);
    std::size_t careful_passes_moving(const Op& op, std::size_t i, std::size_t both,
                                      std::size_t left);
    void scan(const Op& op, std::size_t i);
    void block_loop_by_vectors(const Op& op, std::size_t i);
    // A scan's parts. The jump taken when `moves` moves by `shift` would leave memory.
    std::size_t moves_fail(Emitter& to, std::int32_t shift, std::int32_t moves);
    // A group of moves: the jump taken near an end where it is checked, and those of the moves
    // within it that find a 0; after it mp has moved them all, and the cell is tested.
    struct Group {
        std::size_t near_end;
        std::array<std::size_t, max_scan_group - 1> found;
        std::int32_t moves;
    };
    Group group_of(std::int32_t shift, std::int32_t moves, bool checked);
    // mp moved to the 0 that a move within a group found, the same for each of the groups. The
    // first move's falls through to the end, as a scan ends there most often.
    void moves_found(const std::vector<Group>& groups, std::int32_t shift,
                     std::vector<std::size_t>& to_end);
    std::vector<Group> m_scan_groups;
    // After a scan's first moves: 16 cells to a test, of which those of its stride count.
    void scan_by_vectors(std::int32_t shift);
    // Where a loop that reads the margins stops: the check that it is still within memory; a
    // block loop's pass added `change` to the cell it left.
    void stopped_past_an_end(std::int32_t shift, std::size_t walk, std::uint8_t change = 0);
    // Moves of more than one cell, in groups inline; of one, a group inline and then
    // scan_cells.
    void scan_strided(std::int32_t shift, std::size_t walk, std::size_t i);
    void scan_by_one(std::int32_t shift, std::size_t walk, std::vector<std::size_t>& done);
    void loop_open(const Op& op, std::size_t i);
    void loop_close(const Op& op, std::size_t i);
    void closed_close(const Op& op, std::size_t i);
    void ladder(const Op& op, std::size_t i);
    void passed_when_zero(std::size_t i);
    void open_unmatched(std::size_t i);
    // The operation's code is a hand-back, and nothing else.
    void hand_back(NativeExit reason, std::size_t i);
    bool m_handed_back = false;
    void output_terms(const Op& op);
    void kind_code(const Op& op, std::size_t i);
    void pass_closes(std::size_t i);
    void operation(std::size_t index);
    void exit_code_into(Emitter& to);
    void start_segment(std::size_t first_op);
    void end_segment();
    // The segment of operations from `first` on: its exits' room and its operations' code.
    void segment_code(std::size_t first);
    // The room that the operation's code may take, and more after it, made ready a step at a
    // time instead of a fault per page as the code fills it; not the stubs' room, which the
    // segments pass over and mostly give back.
    void make_room_ready(std::size_t code);
    std::size_t m_ready = 0;

    Emitter m_cold;
    std::uint8_t* m_mapping;
    std::int64_t m_reach;
    std::size_t m_segment;  // the most operations in a segment
    const std::atomic<bool>* m_cancel;
    const CompiledProgram& m_p;
    NativeLooks m_looks;
    bool m_loop_pass;
    // Loop pass: the operation hands back at once when the plain walk must make its stop.
    bool walked_in_loop_pass(const Op& op) const;
    // Loop pass: where the operation's loop was left, the code hands back.
    void left_in_loop_pass(std::size_t op) {
        if (m_loop_pass) exit_to(e.jmp(), NativeExit::loop_left, op);
    }
    // Code of more than 4 GiB is given up (its offsets are kept in 32 bits).
    // Jumps to operations not yet written; a loop's forward jump waits only for the loops
    // within it, so the ones due next are at the back. Room for the most there can be (three
    // an operation, a ladder's) is reserved, so that it never grows by copying.
    std::vector<Patch, ReservedAllocator<Patch>> m_to_ops;
    std::size_t m_first_op = 0;  // of the operations this generator makes
    std::size_t m_next_op = 0;
    std::size_t m_epilogue = 0;
    std::size_t m_output_routine = 0;  // the segment's
    // Per exit reason, the operation whose stub was made last, and where it is.
    static constexpr std::size_t reasons = std::size_t{1} << reason_bits;
    std::array<std::size_t, reasons> m_stub_op = filled<reasons>(SIZE_MAX);
    std::array<std::size_t, reasons> m_stub_at{};
    // The tail that the stubs made last jump back to, in this segment (0: none yet).
    std::size_t m_tail_at = 0;
    std::size_t m_tail_op = 0;
};

void Generator::look(std::int32_t cost, NativeExit reason, std::size_t op) {
    if (m_looks == NativeLooks::counted) {
        e.sub_budget_imm(cost);
        exit_to(e.jcc(sign), reason, op);
        return;
    }
    e.test_look_flag();
    exit_to(e.jcc(not_equal), reason, op);
}

std::optional<std::size_t> Generator::reach_fails(std::int32_t offset, std::int32_t limit) {
    if (offset == 0 && limit >= memory_last) return std::nullopt;  // mp is always within memory
    // A reach on one side of mp can leave memory only at that side's end.
    if (offset >= 0) {
        e.cmp_mp_imm(limit - offset);  // mp + offset <= limit
        return e.jcc(above);
    }
    if (limit - offset >= memory_last) {
        e.cmp_mp_imm(-offset);  // 0 <= mp + offset
        return e.jcc(below);
    }
    e.lea_mp(scratch_reg, offset);
    e.cmp_reg_imm(scratch_reg, limit);
    return e.jcc(above);
}

// Whether mp + offset stays within 0 .. limit on the side that a move by `shift` goes
// towards, wherever mp is in memory.
bool fits_ahead(std::int32_t offset, std::int32_t limit, std::int32_t shift) {
    return shift > 0 ? limit - offset >= memory_last : offset >= 0;
}

std::optional<std::size_t> Generator::reach_ahead_fails(std::int32_t offset, std::int32_t limit,
                                                        std::int32_t shift) {
    if (fits_ahead(offset, limit, shift)) return std::nullopt;
    if (shift > 0) {
        e.cmp_mp_imm(limit - offset);  // mp + offset <= limit
        return e.jcc(above);
    }
    e.cmp_mp_imm(-offset);  // 0 <= mp + offset
    return e.jcc(below);
}

void Generator::check_reach(std::int32_t offset, std::int32_t limit, NativeExit reason,
                            std::size_t op) {
    if (std::optional<std::size_t> fails = reach_fails(offset, limit)) exit_to(*fails, reason, op);
}

// Whether each term changes a cell of its own, none a copy loop: then no cell is held, and each
// term is its change in memory. Found for the few terms of most blocks.
bool changes_each_cell_once(const Term* first, const Term* end) {
    constexpr std::ptrdiff_t most = 16;
    if (end - first > most) return false;
    for (const Term* t = first; t != end; ++t) {
        if (t->mult != 0) return false;
        for (const Term* u = first; u != t; ++u)
            if (u->offset == t->offset) return false;
    }
    return true;
}

void Generator::held_terms(const Term* first, const Term* end,
                           const CellFacts& known) {
    if (known.empty() && changes_each_cell_once(first, end)) {
        for (const Term* t = first; t != end; ++t) change_in_memory(*t);
        return;
    }
    if (!m_cells.start(first, end, known)) return;
    for (const Term* t = first; t != end;) {
        if (t->mult != 0) {
            t = held_copy_loop(t);
            continue;
        }
        held_change(*t);
        ++t;
    }
    if (m_cells.holds_any()) took(NativeChoice::held_cells);
    m_cells.finish(first, end, known);
}

void Generator::change_in_memory(const Term& t) {
    if (t.keep == 0) {
        e.mov_cell_imm(t.offset, t.value);
        return;
    }
    if (t.keep != 255) e.and_cell_imm(t.offset, t.keep);
    if (t.value != 0) e.add_cell_imm(t.offset, t.value);
}

void Generator::held_change(const Term& t) {
    HeldCells& cells = m_cells;
    const std::optional<std::uint8_t> was = cells.known_value(t.offset);
    if (was || t.keep == 0) {
        // The cell gets a known value: set, not changed.
        const auto value = static_cast<std::uint8_t>((was.value_or(0) & t.keep) + t.value);
        if (cells.is_held(t.offset))
            e.mov_reg_imm(cells.change(t.offset, false), value);
        else if (!was || *was != value)
            e.mov_cell_imm(t.offset, value);
        cells.learn(t.offset, value);
        return;
    }
    if (!cells.is_held(t.offset)) {
        change_in_memory(t);
        return;
    }
    const Reg r = cells.change(t.offset, true);
    if (t.keep != 255) e.and_reg_imm(r, t.keep);
    if (t.value != 0) e.add_reg_imm(r, t.value);
}

// A copy loop's number of passes, from its cell in memory, into passes_reg; the cell becomes 0.
void Generator::passes_from_memory(const Term& copy) {
    e.load_cell(passes_reg, copy.offset);
    if (copy.mult == 255)
        e.neg_reg(passes_reg);
    else if (copy.mult != 1)
        e.imul_reg_imm(passes_reg, passes_reg, copy.mult);
    e.mov_cell_imm(copy.offset, 0);
}

const Term* Generator::held_copy_loop(const Term* t) {
    HeldCells& cells = m_cells;
    const Term* const first_factor = t + 1;
    const Term* const next = first_factor + t->factor;
    if (cells.known_value(t->offset) == 0) return next;  // on 0 it changes nothing
    cells.learn(t->offset, 0);
    if (cells.is_held(t->offset)) {
        const Reg r = cells.change(t->offset, true);
        if (t->mult == 1 || t->mult == 255) {
            e.mov_reg(passes_reg, r);
            if (t->mult == 255) e.neg_reg(passes_reg);
        } else {
            e.imul_reg_imm(passes_reg, r, t->mult);
        }
        e.zero_reg(r);
    } else {
        passes_from_memory(*t);
    }
    bool sets = false;
    for (const Term* f = first_factor; f != next; ++f) {
        if (f->keep == 0)
            sets = true;
        else if (f->value != 0)  // else a cell the loop only moves over
            held_factor(*f);
    }
    if (sets) held_sets(first_factor, next);
    return next;
}

void Generator::held_factor(const Term& f) {
    HeldCells& cells = m_cells;
    if (const std::optional<std::uint8_t> was = cells.known_value(f.offset)) {
        // Known before: set to it plus n * value.
        Reg to = passes_reg;
        if (f.value != 1 || *was != 0) {
            to = product_reg;
            if (f.value == 1 || f.value == 255) {
                e.mov_reg(product_reg, passes_reg);
                if (f.value == 255) e.neg_reg(product_reg);
            } else {
                e.imul_reg_imm(product_reg, passes_reg, f.value);
            }
            if (*was != 0) e.add_reg_imm(product_reg, *was);
        }
        if (cells.is_held(f.offset))
            e.mov_reg(cells.change(f.offset, false), to);
        else
            e.store_cell(to, f.offset);
        cells.learn(f.offset, std::nullopt);
        return;
    }
    Reg from = passes_reg;
    if (f.value != 1 && f.value != 255) {
        e.imul_reg_imm(product_reg, passes_reg, f.value);
        from = product_reg;
    }
    if (cells.is_held(f.offset)) {
        const Reg r = cells.change(f.offset, true);
        if (f.value == 255)
            e.sub_reg(r, from);
        else
            e.add_reg(r, from);
    } else if (f.value == 255) {
        e.sub_cell(from, f.offset);
    } else {
        e.add_cell(from, f.offset);
    }
}

void Generator::held_sets(const Term* first_factor, const Term* next) {
    HeldCells& cells = m_cells;
    for (const Term* g = first_factor; g != next; ++g) {
        if (g->keep != 0) continue;
        cells.learn(g->offset, std::nullopt);
        cells.changed_in_register(g->offset);
    }
    e.test_byte(passes_reg);
    const std::size_t none = e.jcc(equal);
    for (const Term* g = first_factor; g != next; ++g) {
        if (g->keep != 0) continue;
        if (const std::optional<Reg> r = cells.changed_in_register(g->offset))
            e.mov_reg_imm(*r, g->value);
        else
            e.mov_cell_imm(g->offset, g->value);
    }
    e.patch_rel32(none, e.here());
}

void Generator::terms(const Op& op, bool guarded, std::size_t first) {
    const Term* end = terms_of(m_p, op) + op.term_count;
    const Term* t = terms_of(m_p, op) + first;
    if (!guarded) {
        held_terms(t, end);
        return;
    }
    while (t != end) {
        if (t->mult == 0) {
            change_in_memory(*t);
            ++t;
            continue;
        }
        // A copy loop: n := cell * mult, the cell becomes 0, each factor term adds n * value.
        // Guarded, one that reaches beyond the block's near reach is carried out only when its
        // cell is not 0 (the checks before saw to its reach then); at 0 it changes nothing.
        std::optional<std::size_t> skip;
        if (guarded && reaches_far(op, t)) {
            e.cmp_cell_zero(t->offset);
            skip = e.jcc(equal);
        }
        passes_from_memory(*t);
        const Term* const first_factor = t + 1;
        const Term* f = first_factor;
        t = f + t->factor;
        bool sets = false;
        for (; f != t; ++f) {
            if (f->keep == 0) {
                sets = true;
            } else if (f->value == 0) {
                continue;  // a cell the loop only moves over
            } else if (f->value == 1) {
                e.add_cell(passes_reg, f->offset);
            } else if (f->value == 255) {
                e.sub_cell(passes_reg, f->offset);
            } else {
                e.imul_reg_imm(product_reg, passes_reg, f->value);
                e.add_cell(product_reg, f->offset);
            }
        }
        // A loop in closed form sets its cells when it passes at all: when n is not 0.
        if (sets) {
            e.test_byte(passes_reg);
            const std::size_t none = e.jcc(equal);
            for (const Term* g = first_factor; g != t; ++g)
                if (g->keep == 0) e.mov_cell_imm(g->offset, g->value);
            e.patch_rel32(none, e.here());
        }
        if (skip) e.patch_rel32(*skip, e.here());
    }
}

// The cells a copy loop's terms span, its own cell included.
std::pair<std::int32_t, std::int32_t> copy_span(const Term* t) {
    std::int32_t lo = t->offset;
    std::int32_t hi = t->offset;
    for (const Term* f = t + 1; f != t + 1 + t->factor; ++f) {
        lo = std::min(lo, f->offset);
        hi = std::max(hi, f->offset);
    }
    return {lo, hi};
}

bool Generator::reaches_far(const Op& op, const Term* t) const {
    if (t->mult == 0) return false;
    // More of a block: its first operation checked all of the block's reach.
    if (!traits_of(op.kind).starts_block) return false;
    const auto [lo, hi] = copy_span(t);
    return lo < op.near_offset || hi > op.near_offset + (memory_last - op.near_limit);
}

bool Generator::has_far_reach(const Op& op) const {
    const auto at = static_cast<std::size_t>(&op - m_p.ops.data()) - m_far_from;
    return at < m_far.size() ? m_far[at] != 0 : finds_far_reach(op);
}

bool Generator::finds_far_reach(const Op& op) const {
    // No copy loop, or none whose reach the operation's first check leaves out.
    if (!traits_of(op.kind).copies || !traits_of(op.kind).starts_block) return false;
    if (op.offset == 0 && op.limit >= memory_last) return false;  // the reach is mp's cell alone
    const Term* t = terms_of(m_p, op);
    const Term* end = t + op.term_count;
    for (; t != end; t += t->mult == 0 ? 1 : 1 + t->factor)
        if (reaches_far(op, t)) return true;
    return false;
}

void Generator::check_far_reach(const Op& op, std::size_t i) {
    const Term* t = terms_of(m_p, op);
    const Term* end = t + op.term_count;
    for (; t != end; t += t->mult == 0 ? 1 : 1 + t->factor) {
        if (!reaches_far(op, t)) continue;
        e.cmp_cell_zero(t->offset);
        const std::size_t skip = e.jcc(equal);
        const auto [lo, hi] = copy_span(t);
        check_reach(lo, memory_last - (hi - lo), NativeExit::walk_from_pos, i);
        e.patch_rel32(skip, e.here());
    }
}

void Generator::careful_terms(const Op& op, std::size_t i, bool near_too) {
    if (near_too) check_reach(op.near_offset, op.near_limit, NativeExit::walk_from_pos, i);
    check_far_reach(op, i);
    terms(op, true);
}

// The rungs entered, m := min(cell * mult, rungs), at once: each cell the rung changes gains m
// times its change, the ladder's own cell last, whose flags then tell whether it is 0.
void Generator::ladder(const Op& op, std::size_t i) {
    // Loop pass takes it as a loop_open, and the rungs one at a time after it.
    if (m_loop_pass) {
        e.cmp_cell_zero(0);
        exit_to(e.jcc(equal), NativeExit::loop_left, i);
        return;
    }
    const std::size_t past = static_cast<std::size_t>(op.partner()) + 1;
    e.cmp_cell_zero(0);
    to_op(e.jcc(equal), past);
    check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    const Op& rung = m_p.ops[i + 1];
    const Term* t = terms_of(m_p, rung);
    const Term* end = t + rung.term_count;
    const Term* counter = std::find_if(t, end, [](const Term& c) { return c.offset == 0; });
    const auto mult = static_cast<std::uint8_t>(-inverse_of_odd(counter->value));
    e.load_cell(passes_reg, 0);  // zero-extended
    if (mult != 1) {
        if (mult == 255)
            e.neg_reg(passes_reg);
        else
            e.imul_reg_imm(passes_reg, passes_reg, mult);
        e.zero_extend_byte(passes_reg);
    }
    e.mov_reg_imm(product_reg, std::uint32_t{op.rungs()});
    e.min_reg(passes_reg, product_reg);
    auto add = [&](const Term& c) {
        if (c.value == 1) {
            e.add_cell(passes_reg, c.offset);
        } else if (c.value == 255) {
            e.sub_cell(passes_reg, c.offset);
        } else {
            e.imul_reg_imm(product_reg, passes_reg, c.value);
            e.add_cell(product_reg, c.offset);
        }
    };
    for (const Term* c = t; c != end; ++c)
        if (c != counter && c->value != 0) add(*c);
    add(*counter);
    to_op(e.jcc(equal), past);
    to_op(e.jmp(), i + static_cast<std::size_t>(op.inner_ahead()));
    return;
}

// Where an operation that ends a loop goes on, its cell is 0: the ]s of conditionals right after
// it, with nothing between, pass, and Run goes on past two or more of them at once. Entries
// at those ]s from elsewhere still test their cell. Loop pass stops at each of them.
void Generator::pass_closes(std::size_t i) {
    if (m_loop_pass || !traits_of(m_p.ops[i].kind).ends_loop) return;
    std::size_t past = i + 1;
    while (m_p.ops[past].kind == OpKind::if_close && m_p.ops[past].pre_limit < 0) ++past;
    // Past one test, the jump gains nothing.
    if (past > i + 2) to_op(e.jmp(), past);
}

bool Generator::walked_in_loop_pass(const Op& op) const {
    if (!m_loop_pass) return false;
    // A block that holds a loop: Loop pass stops after that loop; the passes left of a
    // closed_close hold loops.
    return (traits_of(op.kind).starts_block && op.holds_loop()) || op.kind == OpKind::closed_close;
}

void Generator::block(const Op& op, std::size_t i) {
    if (!has_far_reach(op)) {
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
        terms(op);
        e.add_mp_imm(op.mp_move());
        return;
    }
    took(NativeChoice::careful);
    const std::size_t careful = *reach_fails(op.offset, op.limit);
    terms(op);
    const std::size_t joined = e.here();
    e.patch_rel32(careful, out_of_the_way(i, {NativeExit::walk_from_pos}, [&] {
                      careful_terms(op, i, true);
                      e.patch_rel32(e.jmp(), joined);
                  }));
    e.add_mp_imm(op.mp_move());
    return;
}

void Generator::block_loop(const Op& op, std::size_t i) {
    // Each pass tests its cell once, at its end. A loop that moves mp passes at most until
    // its reach leaves memory, so it needs no look of its own (counted looks take its passes
    // off the budget when it is left); one that stays in place may never end, and looks at
    // each pass.
    // Where every pass leaves cells known, the first pass is a code of its own, and the
    // passes after it set those cells rather than change them.
    e.cmp_cell_zero(0);
    const std::size_t done = e.jcc(equal);
    const Term* const first_term = terms_of(m_p, op);
    CellFacts& after_pass = m_after_pass;
    left_by_every_pass(first_term, first_term + op.term_count, after_pass);
    for (auto& k : after_pass) k.first -= op.mp_move();
    if (op.mp_move() == 0)
        block_loop_in_place(op, i, after_pass);
    else if (changes_by_vectors(m_p, op))
        block_loop_by_vectors(op, i);
    else
        block_loop_moving(op, i, after_pass);
    e.patch_rel32(done, e.here());
    left_in_loop_pass(i);
    return;
}

// Its cell is not 0. The first passes go one at a time; then, 16 cells at a time, where none
// of the stride's cells ahead is 0, all of them change and mp moves past them; the passes left,
// up to the first 0 of the stride, go one at a time. Reads past an end stop at a margin's 0: the
// check where the loop stops then takes back the last pass's change, and the plain walk makes
// that pass from the [ with mp on its cell, stopping on the move that leaves memory.
void Generator::block_loop_by_vectors(const Op& op, std::size_t i) {
    const std::size_t walk = stub(NativeExit::walk_from_pos, i);
    took(NativeChoice::vectors);
    took(NativeChoice::reads_margins);
    // The first pass's moves behind it are the only ones that can leave memory there.
    if (reaches_behind(op)) {
        took(NativeChoice::reaches_behind);
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    }
    const bool counted = m_looks == NativeLooks::counted;
    const std::int32_t shift = op.mp_move();
    const std::uint8_t change = terms_of(m_p, op)->value;
    const std::uint32_t bits = lane_bits(shift);
    std::array<std::uint64_t, 2> changes{};
    for (std::int32_t b = 0; b < vector_cells; ++b)
        if ((bits >> b & 1) != 0)
            changes[static_cast<std::size_t>(b / 8)] |= std::uint64_t{change} << (b % 8 * 8);
    const std::int32_t from = vector_from(shift);
    if (counted) e.keep_mp();
    grouped.emplace_back(static_cast<std::uint32_t>(i), vector_mark);
    e.add_cell_imm(0, change);
    // First passes one at a time, written out, as most such loops end within them.
    std::vector<std::size_t>& ended = m_found_left;
    ended.clear();
    for (std::int32_t k = 0; k < moves_before_vectors; ++k) {
        e.move_mp_wide(shift);
        e.cmp_cell_zero(0);
        ended.push_back(e.jcc(equal));
        e.add_cell_imm(0, change);
    }
    e.zero_vector_of_cells();
    e.vector_of_changes(changes[0], changes[1]);
    const std::size_t top = e.here();
    e.load_16_cells(from);
    e.keep_loaded_cells();
    e.zero_cells_to_bits();
    e.and_scratch_imm(static_cast<std::int32_t>(bits));
    const std::size_t found = e.jcc(not_equal);
    e.store_changed_cells(from);
    e.move_mp_wide(vector_lanes(shift) * shift);
    e.jmp_back(top);
    // The passes left, within the last 16 cells.
    e.patch_rel32(found, e.here());
    const std::size_t one = e.here();
    e.move_mp_wide(shift);
    e.cmp_cell_zero(0);
    const std::size_t left = e.jcc(equal);
    e.add_cell_imm(0, change);
    e.jmp_back(one);
    e.patch_rel32(left, e.here());
    for (std::size_t at : ended) e.patch_rel32(at, e.here());
    stopped_past_an_end(shift, walk, change);
    if (counted) e.charge_moves(shift, op.term_count + 1);
}

// mp stays, and so does the reach, checked once; on the careful path the reach of a copy loop
// that reaches farther is checked at each pass, as its cell may change from one pass to the
// next.
void Generator::block_loop_in_place(const Op& op, std::size_t i,
                                    const CellFacts& after_pass) {
    const bool far = has_far_reach(op);
    std::optional<std::size_t> careful;
    if (far) took(NativeChoice::careful);
    if (far)
        careful = reach_fails(op.offset, op.limit);
    else
        check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    std::size_t top = e.here();
    terms(op);
    if (passes_once(after_pass)) {
        // A conditional: its pass leaves the cell 0, so the code goes straight on, with no
        // look of its own; counted looks still take the pass off the budget, as the operations
        // do.
        took(NativeChoice::conditional);
        if (m_looks == NativeLooks::counted) look(op.term_count + 1, NativeExit::loop_budget, i);
        if (far) e.patch_rel32(*careful, careful_passes_in_place(op, i, e.here()));
        return;
    }
    look(op.term_count + 1, NativeExit::loop_budget, i);
    e.cmp_cell_zero(0);
    std::optional<std::size_t> first_left;
    if (!after_pass.empty()) {
        // Peeled: the passes after the first.
        took(NativeChoice::peeled);
        first_left = e.jcc(equal);
        top = e.here();
        const Term* const first_term = terms_of(m_p, op);
        held_terms(first_term, first_term + op.term_count, after_pass);
        look(op.term_count + 1, NativeExit::loop_budget, i);
        e.cmp_cell_zero(0);
    }
    e.jcc_back(not_equal, top);
    if (first_left) e.patch_rel32(*first_left, e.here());
    if (far) e.patch_rel32(*careful, careful_passes_in_place(op, i, e.here()));
}

// Out of the way: the passes of a loop in place that reaches far, each checked; then on at
// `left`. Where it starts.
std::size_t Generator::careful_passes_in_place(const Op& op, std::size_t i, std::size_t left) {
    return out_of_the_way(i, {NativeExit::walk_from_pos, NativeExit::loop_budget}, [&] {
        check_reach(op.near_offset, op.near_limit, NativeExit::walk_from_pos, i);
        const std::size_t careful_top = e.here();
        careful_terms(op, i, false);
        look(op.term_count + 1, NativeExit::loop_budget, i);
        e.cmp_cell_zero(0);
        e.jcc_back(not_equal, careful_top);
        e.patch_rel32(e.jmp(), left);
    });
}

// mp moves one way, so once a pass's reach fits memory, the reach of the passes after it can
// leave memory only on that side: the first pass checks both ends, the passes after it the one
// ahead. A careful pass starts over with both.
void Generator::block_loop_moving(const Op& op, std::size_t i,
                                  const CellFacts& after_pass) {
    const bool far = has_far_reach(op);
    const bool counted = m_looks == NativeLooks::counted;
    if (far) took(NativeChoice::careful);
    if (reaches_behind(op)) took(NativeChoice::reaches_behind);
    if (reaches_ahead(op)) took(NativeChoice::reaches_ahead);
    if (counted) e.keep_mp();
    const std::size_t both = e.here();
    std::vector<std::size_t>& careful = m_careful;
    careful.clear();
    auto fails_to = [&](std::optional<std::size_t> fails) {
        if (!fails) return;
        if (far)
            careful.push_back(*fails);
        else
            exit_to(*fails, NativeExit::walk_from_pos, i);
    };
    fails_to(reach_fails(op.offset, op.limit));
    // A short pass has a code of its own for the first pass too, in place of a jump past the
    // check of the passes after it.
    const bool ahead_fits = fits_ahead(op.offset, op.limit, op.mp_move());
    const bool first_apart =
        !after_pass.empty() || (!ahead_fits && op.term_count <= max_first_pass_terms);
    std::optional<std::size_t> first_left;
    if (first_apart) {
        took(after_pass.empty() ? NativeChoice::first_pass_apart : NativeChoice::peeled);
        first_left = first_pass_moving(op);
    }
    // Where whole groups fit, the passes go in them; nearer the end, one at a time, which
    // they do not come back from.
    std::vector<std::size_t>& group_left = m_group_left;
    group_left.clear();
    std::optional<std::size_t> near_end;
    if (const std::int32_t group = passes_per_group(op); group > 1) {
        const std::size_t group_top = e.here();
        took(NativeChoice::grouped);
        near_end = group_fails(op, group);
        grouped.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(group));
        grouped_passes(op, after_pass, group, group_top, group_left);
    }
    std::size_t top = e.here();
    if (!ahead_fits) {
        std::optional<std::size_t> into;
        if (!first_apart && !near_end) into = e.jmp();
        top = e.here();
        fails_to(reach_ahead_fails(op.offset, op.limit, op.mp_move()));
        if (into) e.patch_rel32(*into, e.here());
    }
    if (near_end) e.patch_rel32(*near_end, top);
    const Term* const first_term = terms_of(m_p, op);
    held_terms(first_term, first_term + op.term_count, after_pass);
    e.add_mp_imm(op.mp_move());
    e.cmp_cell_zero(0);
    e.jcc_back(not_equal, top);
    if (first_left) e.patch_rel32(*first_left, e.here());
    for (std::size_t at : group_left) e.patch_rel32(at, e.here());
    if (far) {
        const std::size_t at = careful_passes_moving(op, i, both, e.here());
        for (std::size_t from : careful) e.patch_rel32(from, at);
    }
    if (counted) e.charge_moves(op.mp_move(), op.term_count + 1);
}

// The first pass of a loop that moves mp, as a code of its own; the jump taken when the loop
// is left after it.
std::size_t Generator::first_pass_moving(const Op& op) {
    terms(op);
    e.add_mp_imm(op.mp_move());
    e.cmp_cell_zero(0);
    return e.jcc(equal);
}

std::size_t Generator::group_fails(const Op& op, std::int32_t passes) {
    const std::int32_t span = (passes - 1) * op.mp_move();
    // The last pass's reach ahead: mp + span + offset within 0 .. limit.
    if (op.mp_move() > 0) {
        e.cmp_mp_imm(op.limit - op.offset - span);
        return e.jcc(above);
    }
    e.cmp_mp_imm(-op.offset - span);
    return e.jcc(below);
}

// Each pass of the group changes its cells at offsets moved by the passes before it, and tests
// the cell the next pass starts on; the last moves mp for them all and goes back to `top`.
void Generator::grouped_passes(const Op& op, const CellFacts& after_pass, std::int32_t passes,
                               std::size_t top, std::vector<std::size_t>& left) {
    const std::int32_t shift = op.mp_move();
    const Term* const first_term = terms_of(m_p, op);
    std::vector<std::size_t>& found = m_found;
    found.clear();
    for (std::int32_t k = 0; k < passes; ++k) {
        const std::int32_t by = k * shift;
        m_moved_terms.assign(first_term, first_term + op.term_count);
        for (Term& t : m_moved_terms) t.offset += by;
        CellFacts& known = m_known;
        known.assign(after_pass.begin(), after_pass.end());
        for (auto& fact : known) fact.first += by;
        held_terms(m_moved_terms.data(), m_moved_terms.data() + m_moved_terms.size(), known);
        if (k + 1 < passes) {
            e.cmp_cell_zero(by + shift);
            found.push_back(e.jcc(equal));
        }
    }
    e.add_mp_imm(passes * shift);
    e.cmp_cell_zero(0);
    e.jcc_back(not_equal, top);
    left.push_back(e.jmp());
    // Left after pass k + 1 of the group: mp moves by its passes.
    for (std::size_t k = found.size(); k-- > 0;) {
        e.patch_rel32(found[k], e.here());
        e.add_mp_imm(static_cast<std::int32_t>(k + 1) * shift);
        left.push_back(e.jmp());
    }
}

// Out of the way: a careful pass of a loop that moves mp and reaches far, back to the check of
// both ends at `both`, or on at `left`. Where it starts.
std::size_t Generator::careful_passes_moving(const Op& op, std::size_t i, std::size_t both,
                                             std::size_t left) {
    return out_of_the_way(i, {NativeExit::walk_from_pos}, [&] {
        careful_terms(op, i, true);
        e.add_mp_imm(op.mp_move());
        e.cmp_cell_zero(0);
        e.jcc_back(not_equal, both);
        e.patch_rel32(e.jmp(), left);
    });
}

void Generator::scan(const Op& op, std::size_t i) {
    // Moves of up to the margins' width read past an end of memory, where the margins' zeros
    // stop them at the first move out, and check the end once, where they stop. Wider moves go
    // four to a test against memory's ends; near an end, one to a test. A move that would leave
    // memory leaves the rest to the plain walk, which stops on it. Moves of one cell call
    // scan_cells after a few, as it looks for the zero many cells at a time.
    const std::size_t walk = stub(NativeExit::walk_from_pos, i);
    const std::int32_t shift = op.scan_step();
    const std::int32_t step = shift < 0 ? -shift : shift;
    std::vector<std::size_t>& done = m_done;
    done.clear();
    e.cmp_cell_zero(0);
    done.push_back(e.jcc(equal));
    if (step > 1 && 4 * std::int64_t{step} <= memory_last) {
        scan_strided(shift, walk, i);
    } else if (4 * std::int64_t{step} <= memory_last) {
        took(NativeChoice::scan_call);
        took(NativeChoice::reads_margins);
        scan_by_one(shift, walk, done);
    } else {
        took(NativeChoice::scan_call);
        e.call_scan(shift, m_looks == NativeLooks::counted);
        e.cmp_cell_zero(0);
        e.patch_rel32(e.jcc(not_equal), walk);
    }
    for (std::size_t at : done) e.patch_rel32(at, e.here());
    left_in_loop_pass(i);
    return;
}

std::size_t Generator::moves_fail(Emitter& to, std::int32_t shift, std::int32_t moves) {
    if (shift > 0) {
        to.cmp_mp_imm(memory_last - moves * shift);
        return to.jcc(above);
    }
    to.cmp_mp_imm(moves * -shift);
    return to.jcc(below);
}

Generator::Group Generator::group_of(std::int32_t shift, std::int32_t moves, bool checked) {
    Group g{checked ? moves_fail(e, shift, moves) : 0, {}, moves};
    for (std::int32_t k = 0; k + 1 < moves; ++k) {
        e.cmp_cell_zero((k + 1) * shift);
        g.found[static_cast<std::size_t>(k)] = e.jcc(equal);
    }
    e.move_mp_wide(moves * shift);
    e.cmp_cell_zero(0);
    return g;
}

void Generator::moves_found(const std::vector<Group>& groups, std::int32_t shift,
                            std::vector<std::size_t>& to_end) {
    for (auto k = static_cast<std::size_t>(groups.front().moves - 1); k-- > 0;) {
        for (const Group& g : groups) e.patch_rel32(g.found[k], e.here());
        e.move_mp_wide(static_cast<std::int32_t>(k + 1) * shift);
        if (k > 0) to_end.push_back(e.jmp());
    }
}

void Generator::stopped_past_an_end(std::int32_t shift, std::size_t walk, std::uint8_t change) {
    // A 0 of a margin: mp back on the last cell within memory, which is not 0, with its pass's
    // change taken back, and the plain walk from the loop's [ stops on the move that leaves
    // memory.
    e.cmp_mp_wide(memory_last);
    e.patch_rel32(e.jcc(above), m_cold.here());
    m_cold.move_mp_wide(-shift);
    if (change != 0) m_cold.add_cell_imm(0, static_cast<std::uint8_t>(-change));
    m_cold.patch_rel32(m_cold.jmp(), walk);
}

void Generator::scan_strided(std::int32_t shift, std::size_t walk, std::size_t i) {
    const bool counted = m_looks == NativeLooks::counted;
    const bool checked = !reads_margins(shift);
    if (counted) e.keep_mp();
    const std::int32_t moves = scan_group_moves(shift);
    took(checked ? NativeChoice::grouped : NativeChoice::reads_margins);
    if (scans_by_vectors(shift)) took(NativeChoice::vectors);
    grouped.emplace_back(static_cast<std::uint32_t>(i),
                         static_cast<std::uint8_t>(checked ? moves : 0));
    std::vector<std::size_t>& found_left = m_found_left;
    found_left.clear();
    const std::size_t top = e.here();
    std::vector<Group>& groups = m_scan_groups;
    groups.assign(1, group_of(shift, moves, checked));
    if (scans_by_vectors(shift)) {
        // The first groups written out, then 16 cells to a test.
        for (std::int32_t made = moves; made < moves_before_vectors; made += moves) {
            found_left.push_back(e.jcc(equal));
            groups.push_back(group_of(shift, moves, checked));
        }
        found_left.push_back(e.jcc(equal));
        scan_by_vectors(shift);
    } else {
        e.jcc_back(not_equal, top);
    }
    found_left.push_back(e.jmp());
    moves_found(groups, shift, found_left);
    for (std::size_t at : found_left) e.patch_rel32(at, e.here());
    if (!checked) stopped_past_an_end(shift, walk);
    const std::size_t left = e.here();
    if (counted) e.charge_cells_moved(shift);
    if (!checked) return;
    // Near an end, out of the way with the stubs: one move to a test.
    e.patch_rel32(groups.front().near_end, m_cold.here());
    const std::size_t one = m_cold.here();
    m_cold.patch_rel32(moves_fail(m_cold, shift, 1), walk);
    m_cold.add_mp_imm(shift);
    m_cold.cmp_cell_zero(0);
    m_cold.jcc_back(not_equal, one);
    m_cold.patch_rel32(m_cold.jmp(), left);
}

void Generator::scan_by_vectors(std::int32_t shift) {
    // Each test loads the 16 cells after mp's (before, moving left); the bits of the cells of
    // the stride among them, from the nearest, are lane_bits(shift). A move to the first of them
    // that is 0 ends the scan; where none is, mp moves past them all.
    const std::int32_t from = vector_from(shift);
    e.zero_vector_of_cells();
    const std::size_t first = e.jmp();
    const std::size_t next = e.here();
    e.move_mp_wide(vector_lanes(shift) * shift);
    e.patch_rel32(first, e.here());
    e.load_16_cells(from);
    e.zero_cells_to_bits();
    e.and_scratch_imm(static_cast<std::int32_t>(lane_bits(shift)));
    e.jcc_back(equal, next);
    if (shift > 0)
        e.lowest_bit_of_scratch();
    else
        e.highest_bit_of_scratch();
    e.mp_to_scratch_plus(from);
    grouped.back().second |= vector_mark;
}

void Generator::scan_by_one(std::int32_t shift, std::size_t walk, std::vector<std::size_t>& done) {
    std::vector<std::size_t>& found = m_found_left;
    found.clear();
    e.mov_reg_imm(groups_reg, inline_scan_groups_of_1);
    const std::size_t top = e.here();
    const Group g = group_of(shift, 4, false);
    found.push_back(e.jcc(equal));
    e.dec_reg(groups_reg);
    e.jcc_back(not_equal, top);
    e.call_scan(shift, m_looks == NativeLooks::counted);
    e.cmp_cell_zero(0);
    e.patch_rel32(e.jcc(not_equal), walk);
    done.push_back(e.jmp());
    m_scan_groups.assign(1, g);
    moves_found(m_scan_groups, shift, found);
    for (std::size_t at : found) e.patch_rel32(at, e.here());
    stopped_past_an_end(shift, walk);
}

void Generator::closed_close(const Op& op, std::size_t i) {
    // As a ]: the look first, then the test of the cell; the passes left when the checks of
    // what the first pass left hold and the reach of a pass fits memory.
    look(op.pass_cost(), NativeExit::close_budget, i);
    set_body(i);
    e.cmp_cell_zero(0);
    const std::size_t done = e.jcc(equal);
    const Term* t = terms_of(m_p, op);
    if (std::size_t{op.checks()} > 0) {
        const std::size_t walk = stub(NativeExit::walk_from_pos, i);
        for (const Term* c = t; c != t + std::size_t{op.checks()}; ++c) {
            e.cmp_cell_imm(c->offset, c->value);
            e.patch_rel32(e.jcc(not_equal), walk);
        }
    }
    check_reach(op.offset, op.limit, NativeExit::walk_from_pos, i);
    terms(op, false, std::size_t{op.checks()});
    e.patch_rel32(done, e.here());
    return;
}

void Generator::loop_open(const Op& op, std::size_t i) {
    e.cmp_cell_zero(0);
    if (m_loop_pass)
        exit_to(e.jcc(equal), NativeExit::loop_left, i);
    else
        to_op(e.jcc(equal), static_cast<std::size_t>(op.partner()) + 1);
    return;
}

void Generator::loop_close(const Op& op, std::size_t i) {
    // The budget goes first, so that a pass back takes one test of the cell; coming back
    // after a look at the keyboard, the code starts at that test.
    look(op.pass_cost(), NativeExit::close_budget, i);
    set_body(i);
    e.cmp_cell_zero(0);
    jcc_to_op(not_equal, static_cast<std::size_t>(op.partner()) + 1);
    left_in_loop_pass(i);
    return;
}

// The ] of a conditional, or a loop passed over: the plain walk when the cell is not 0.
void Generator::passed_when_zero(std::size_t i) {
    e.cmp_cell_zero(0);
    exit_to(e.jcc(not_equal), NativeExit::walk_from_pos, i);
    left_in_loop_pass(i);
    return;
}

void Generator::open_unmatched(std::size_t i) {
    e.cmp_cell_zero(0);
    exit_to(e.jcc(equal), NativeExit::unmatched, i);
    return;
}

// Each change in memory, each output the load of its cell and a call of the segment's output
// routine, after which the code goes on: nothing is held in a register across the calls. The
// cells are addressed from cell_base, which moves to the next cell whose offset a byte
// displacement does not reach.
void Generator::output_terms(const Op& op) {
    constexpr std::size_t ready_every = 256;  // terms, of the longest operations
    const Term* first = terms_of(m_p, op);
    if (op.term_count == 0) return;
    std::int32_t base = first->offset;
    e.rm(opcode::lea, cell_base, {memory_base, mp_reg, base}, Width::qword);
    for (const Term *t = first, *end = first + op.term_count; t != end; ++t) {
        if ((t - first) % ready_every == ready_every - 1)
            make_room_ready(ready_every * max_term_code);
        if (!fits_int8(t->offset - base)) {
            e.rm(opcode::lea, cell_base, {cell_base, Reg::rsp, t->offset - base}, Width::qword);
            base = t->offset;
        }
        const Mem cell{cell_base, Reg::rsp, t->offset - base};
        if (!t->is_output()) {
            if (t->keep == 0) {
                e.mi8(opcode::mov_rm8_imm8, Ext::mov, cell, t->value);
                continue;
            }
            if (t->keep != 255) e.mi8(opcode::group1_rm8_imm8, Ext::and_, cell, t->keep);
            if (t->value != 0) e.mi8(opcode::group1_rm8_imm8, Ext::add, cell, t->value);
            continue;
        }
        e.rm(opcode::movzx_r_rm8, arg_regs[1], cell, Width::dword);
        e.patch_rel32(e.call(), m_output_routine);
    }
    return;
}

// The operation is Run's: the code hands it back.
void Generator::hand_back(NativeExit reason, std::size_t i) {
    exit_to(e.jmp(), reason, i);
    m_handed_back = true;
}

void Generator::kind_code(const Op& op, std::size_t i) {
    switch (op.kind) {
    case OpKind::block:
    case OpKind::copy_block:
        return block(op, i);
    case OpKind::terms:
    case OpKind::copy_terms:
        terms(op);
        return;
    case OpKind::output_terms:
        return output_terms(op);
    case OpKind::walk:
        return hand_back(NativeExit::walk_from_pos, i);
    case OpKind::block_loop:
    case OpKind::copy_block_loop:
        return block_loop(op, i);
    case OpKind::scan:
        return scan(op, i);
    case OpKind::loop_open:
        return loop_open(op, i);
    case OpKind::loop_close:
        return loop_close(op, i);
    case OpKind::closed_close:
        return closed_close(op, i);
    case OpKind::ladder:
        return ladder(op, i);
    case OpKind::if_close:
    case OpKind::skipped_loop:
        return passed_when_zero(i);
    case OpKind::open_unmatched:
        return open_unmatched(i);
    case OpKind::close_unmatched:
        return hand_back(NativeExit::unmatched, i);
    case OpKind::input:
        return hand_back(NativeExit::input, i);
    case OpKind::end_program:
        return hand_back(NativeExit::end_program, i);
    case OpKind::end_text:
        return hand_back(NativeExit::end_text, i);
    }
}

void Generator::operation(std::size_t i) {
    const Op& op = m_p.ops[i];
    full[i] = static_cast<std::uint32_t>(e.here());
    m_next_op = i + 1;
    m_took = 0;
    while (!m_to_ops.empty() && m_to_ops.back().op == i) {
        e.patch_rel32(m_to_ops.back().at, full[i]);
        m_to_ops.pop_back();
    }
    if (op.pre_limit >= 0) {
        check_reach(op.pre_offset, op.pre_limit, NativeExit::walk_from_entry, i);
        e.add_mp_imm(op.pre_shift);
    }
    set_body(i);
    // A block that goes on from one ended at an operation's room looks first, as a ] does,
    // and goes on after it where it handed back.
    if (op.looks_first()) look(op.term_count, NativeExit::close_budget, i);
    if (walked_in_loop_pass(op)) {
        set_carried(i, NativeOp::walked_in_loop_pass);
        exit_to(e.jmp(), NativeExit::walk_from_pos, i);
    } else {
        m_handed_back = false;
        kind_code(op, i);
        set_carried(i, m_handed_back ? NativeOp::handed_back : NativeOp::compiled);
    }
    if (m_took != 0) choices.emplace_back(static_cast<std::uint32_t>(i), m_took);
}

void Generator::exit_code_into(Emitter& to) {
    m_epilogue = to.here();
    write_exit(to);
}

// The code jumps over the segment's exit code and stubs to its operations.
void Generator::start_segment(std::size_t first_op) {
    const std::size_t last_op = std::min(first_op + m_segment, m_p.ops.size());
    std::size_t room = exit_code_size() + output_routine_size();
    m_far.resize(last_op - first_op);
    m_far_from = first_op;
    for (std::size_t i = first_op; i < last_op; ++i) {
        const Op& op = m_p.ops[i];
        room += max_stubs_of(op);
        m_far[i - first_op] = finds_far_reach(op);
        if (m_far[i - first_op]) room += max_careful_code_of(op);
    }
    const std::size_t over = e.jmp();
    // Where the room would not lie within the mapping (the code has given up, or is too long
    // for it), the segment's code is counted but not written.
    const bool fits = !e.full() && e.here() + room <= e.end();
    m_cold = Emitter(fits ? m_mapping : nullptr, e.here(), room, m_reach);
    exit_code_into(m_cold);
    m_output_routine = m_cold.here();
    write_output_routine(m_cold);
    m_tail_at = 0;
    e.skip(room);
    e.patch_rel32(over, e.here());
}

void Generator::end_segment() {
    if (m_cold.full()) e.give_up(m_cold.why());
    gaps.push_back({m_cold.here(), m_cold.end()});
}

void Generator::make_room_ready(std::size_t code) {
#if defined(MADV_POPULATE_WRITE)
    constexpr std::size_t step = std::size_t{1} << 16;
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t from = e.here() / page * page;
    if (!m_mapping || e.full() || from + code < m_ready) return;
    const std::size_t start = std::max(from, m_ready);
    const std::size_t to = std::min(start + step, e.end() / page * page);
    if (to <= start) return;
    madvise(m_mapping + start, to - start, MADV_POPULATE_WRITE);
    m_ready = to;
#else
    (void)code;
#endif
}

NativeGiveUp Generator::generate() {
    const std::size_t n = m_p.ops.size();
    m_to_ops.reserve(3 * n);
    write_entry(e);
    for (std::size_t first = 0; first < n; first += m_segment) {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return NativeGiveUp::cancelled;
        if (e.full()) return e.why();
        segment_code(first);
    }
    for (const Patch& p : m_to_ops) e.patch_rel32(p.at, full[p.op]);
    if (e.full()) return e.why();
    return e.used() <= std::numeric_limits<std::uint32_t>::max() ? NativeGiveUp::none
                                                                 : NativeGiveUp::reach;
}

void Generator::segment_code(std::size_t first) {
    start_segment(first);
    for (std::size_t i = first; i < std::min(first + m_segment, m_p.ops.size()); ++i) {
        make_room_ready(max_code_of(m_p.ops[i]));
        operation(i);
        pass_closes(i);
    }
    end_segment();
}

NativeGiveUp Generator::make_segment(std::size_t first, std::size_t next) {
    const std::size_t last = std::min(first + m_segment, m_p.ops.size());
    m_to_ops.reserve(3 * (last - first));
    m_first_op = first;
    m_next_op = first;
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return NativeGiveUp::cancelled;
    segment_code(first);
    if (last < m_p.ops.size()) {
        // The last operation goes on at the next segment's first, past the room between.
        e.patch_rel32(e.jmp(), next);
        gaps.push_back({e.here(), next});
    }
    far_jumps.insert(far_jumps.end(), m_to_ops.begin(), m_to_ops.end());
    return e.why();
}

std::size_t page_rounded(std::size_t n) {
    const std::size_t page = 1 << 16;  // a multiple of every page size in use
    return (n + page - 1) / page * page;
}

// The most threads that make segments at once.
constexpr unsigned max_code_threads = 16;

// The room for the most code each segment's operations can need. The walk reads every
// operation, tens of megabytes of them in a long program, so the segments are summed on threads
// at once (one segment on this thread alone).
std::vector<std::size_t> segment_rooms(const CompiledProgram& program, std::size_t segment) {
    const std::size_t n = program.ops.size();
    const std::size_t segments = (n + segment - 1) / segment;
    std::vector<std::size_t> rooms(segments);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t s; (s = next.fetch_add(1)) < segments;) {
            std::size_t room = exit_code_size() + output_routine_size() + Emitter::longest_jump;
            for (std::size_t i = s * segment; i < std::min(n, (s + 1) * segment); ++i) {
                const Op& op = program.ops[i];
                room += max_code_of(op) + max_stubs_of(op) + max_careful_code_of(op);
            }
            rooms[s] = room;
        }
    };
    run_on_threads(std::min<std::size_t>(segments, max_code_threads), work);
    return rooms;
}

// Where the code's parts go in the mapping: the entry first, then each segment in room for the
// most code its operations can need. Segments are made apart, each by a generator of its own
// on threads at once, where there are two or more, every jump within the whole room reaches,
// and no byte of what the code does with its operations is two segments'; else one generator
// makes them one after the other, each right after the last.
struct Layout {
    std::size_t segment;  // the most operations in a segment
    std::int64_t reach;
    std::vector<std::size_t> starts;  // of each segment, and the end of the last one's room
    bool apart = false;

    Layout(const CompiledProgram& program, std::size_t segment_ops, std::size_t jump_reach)
        : segment(segment_ops), reach(static_cast<std::int64_t>(jump_reach)) {
        std::size_t at = entry_code_size();
        for (std::size_t room : segment_rooms(program, segment)) {
            starts.push_back(at);
            at += room;
        }
        starts.push_back(at);
        apart = segments() >= 2 && at <= jump_reach && segment % NativeCode::ops_a_byte == 0;
    }
    std::size_t segments() const { return starts.size() - 1; }
    std::size_t room() const { return starts.back(); }
};

// What the generators made, besides the tables.
struct MadeCode {
    NativeGiveUp why = NativeGiveUp::none;
    std::size_t end = 0;    // of the code in the mapping
    std::vector<Gap> gaps;  // in the mapping's order
    std::vector<std::pair<std::uint32_t, std::uint8_t>> grouped;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> choices;
};

MadeCode make_in_one(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                     std::uint8_t* bytes, const Layout& layout, const std::atomic<bool>* cancel,
                     CodeTables& tables) {
    Generator g(program, looks, mode, bytes, 0, layout.room(), layout.reach, cancel, tables,
                layout.segment);
    MadeCode made;
    made.why = g.generate();
    made.end = g.e.used();
    made.gaps = std::move(g.gaps);
    made.grouped = std::move(g.grouped);
    made.choices = std::move(g.choices);
    return made;
}

MadeCode make_apart(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                    std::uint8_t* bytes, const Layout& layout, const std::atomic<bool>* cancel,
                    CodeTables& tables) {
    Emitter entry(bytes, 0, layout.starts[0], layout.reach);
    write_entry(entry);
    const std::size_t segments = layout.segments();
    std::vector<MadeCode> parts(segments);
    std::vector<std::vector<Patch>> far_jumps(segments);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t s; (s = next.fetch_add(1)) < segments;) {
            MadeCode& made = parts[s];
            try {
                Generator g(program, looks, mode, bytes, layout.starts[s],
                            layout.starts[s + 1] - layout.starts[s], layout.reach, cancel,
                            tables, layout.segment);
                made.why = g.make_segment(s * layout.segment, layout.starts[s + 1]);
                made.end = g.e.here();
                made.gaps = std::move(g.gaps);
                made.grouped = std::move(g.grouped);
                made.choices = std::move(g.choices);
                far_jumps[s] = std::move(g.far_jumps);
            } catch (const std::bad_alloc&) {
                made.why = NativeGiveUp::no_memory;  // no room for the generator's own lists
            }
        }
    };
    run_on_threads(std::min<std::size_t>(segments, max_code_threads), work);
    MadeCode made;
    for (MadeCode& part : parts) {
        if (part.why != NativeGiveUp::none) {
            made.why = part.why;
            return made;
        }
        made.gaps.insert(made.gaps.end(), part.gaps.begin(), part.gaps.end());
        made.grouped.insert(made.grouped.end(), part.grouped.begin(), part.grouped.end());
        made.choices.insert(made.choices.end(), part.choices.begin(), part.choices.end());
    }
    Emitter whole(bytes, 0, layout.room(), layout.reach);
    for (const std::vector<Patch>& jumps : far_jumps)
        for (const Patch& p : jumps) whole.patch_rel32(p.at, tables.full[p.op]);
    made.why = whole.why();
    made.end = parts.back().end;
    if (made.end > std::numeric_limits<std::uint32_t>::max()) made.why = NativeGiveUp::reach;
    return made;
}

#endif

}  // namespace

void discard_output(void*, unsigned) {}

const char* native_give_up_name(NativeGiveUp why) {
    switch (why) {
    case NativeGiveUp::none: return "none";
    case NativeGiveUp::no_generator: return "no_generator";
    case NativeGiveUp::not_a_program: return "not_a_program";
    case NativeGiveUp::no_memory: return "no_memory";
    case NativeGiveUp::not_executable: return "not_executable";
    case NativeGiveUp::reach: return "reach";
    case NativeGiveUp::no_room: return "no_room";
    case NativeGiveUp::cancelled: return "cancelled";
    }
    return "?";
}

bool handed_back_by_nature(OpKind kind) { return traits_of(kind).hands_back; }

NativeCode::~NativeCode() {
#ifdef QUELTRIX_NATIVE_X86_64
    auto* bytes = static_cast<std::uint8_t*>(m_code);
    for (const Range& r : m_kept) munmap(bytes + r.from, r.to - r.from);
#endif
}

NativeCode::Exit NativeCode::run(std::uint8_t* memory, NativeState& state, std::int32_t op,
                                 bool after_moves) const {
    using Entry = std::uint32_t (*)(std::uint8_t*, NativeState*, const void*);
    const auto* base = static_cast<const std::uint8_t*>(m_code);
    const auto i = static_cast<std::size_t>(op);
    const std::uint32_t start = m_full[i] + (after_moves ? m_body[i] : 0);
    // The mapping holds machine code from its first byte: its start is the entry.
    auto entry = reinterpret_cast<Entry>(m_code);
    std::uint32_t code = entry(memory, &state, base + start);
    return {static_cast<NativeExit>(code & ((1u << reason_bits) - 1)),
            static_cast<std::int32_t>(code >> reason_bits)};
}

std::optional<std::uint8_t> NativeCode::grouped(std::size_t op) const {
    const auto at = std::lower_bound(
        m_grouped.begin(), m_grouped.end(), op,
        [](const std::pair<std::uint32_t, std::uint8_t>& g, std::size_t i) { return g.first < i; });
    if (at == m_grouped.end() || at->first != op) return std::nullopt;
    return at->second;
}

int NativeCode::passes_per_check(std::size_t op) const {
    const std::optional<std::uint8_t> g = grouped(op);
    return g ? *g & ~vector_mark : 1;
}

std::uint16_t NativeCode::choices(std::size_t op) const {
    const auto at = std::lower_bound(
        m_choices.begin(), m_choices.end(), op,
        [](const std::pair<std::uint32_t, std::uint16_t>& c, std::size_t i) { return c.first < i; });
    return at == m_choices.end() || at->first != op ? 0 : at->second;
}

const char* native_choice_name(NativeChoice choice) {
    switch (choice) {
    case NativeChoice::held_cells: return "held_cells";
    case NativeChoice::peeled: return "peeled";
    case NativeChoice::first_pass_apart: return "first_pass_apart";
    case NativeChoice::grouped: return "grouped";
    case NativeChoice::vectors: return "vectors";
    case NativeChoice::careful: return "careful";
    case NativeChoice::conditional: return "conditional";
    case NativeChoice::reaches_behind: return "reaches_behind";
    case NativeChoice::reaches_ahead: return "reaches_ahead";
    case NativeChoice::reads_margins: return "reads_margins";
    case NativeChoice::scan_call: return "scan_call";
    }
    return "?";
}

bool NativeCode::goes_by_vectors(std::size_t op) const {
    const std::optional<std::uint8_t> g = grouped(op);
    return g && (*g & vector_mark) != 0;
}

NativeResult generate_native_code(const CompiledProgram& program, NativeLooks looks,
                                  std::size_t reach, const std::atomic<bool>* cancel,
                                  NativeMode mode, std::size_t segment) {
#ifdef QUELTRIX_NATIVE_X86_64
    const std::size_t n = program.ops.size();
    if (n == 0 || n > max_native_ops || program.ops.back().kind != OpKind::end_text)
        return {nullptr, NativeGiveUp::not_a_program};
    // Room for the most code the operations can need, mapped without being used: only the
    // pages written take memory, and the rest is given back once the code is there.
    const Layout layout(program, segment ? segment : segment_ops(reach), reach);
    const std::size_t room = page_rounded(layout.room());
    void* mapping = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return {nullptr, NativeGiveUp::no_memory};
    std::shared_ptr<NativeCode> code(new NativeCode);
    code->m_code = mapping;
    code->m_kept = {{0, room}};
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    CodeTables tables(n);
    MadeCode made = layout.apart
                              ? make_apart(program, looks, mode, bytes, layout, cancel, tables)
                              : make_in_one(program, looks, mode, bytes, layout, cancel, tables);
    if (made.why != NativeGiveUp::none) return {nullptr, made.why};
    if (mprotect(mapping, room, PROT_READ | PROT_EXEC) != 0)
        return {nullptr, NativeGiveUp::not_executable};
    // The room not written is given back: after the code, between each segment's stubs and
    // its code, and between segments made apart.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<NativeCode::Range> kept;
    std::size_t held_from = 0;
    auto give_back = [&](std::size_t from, std::size_t to) {
        from = (from + page - 1) / page * page;
        to = to / page * page;
        if (from >= to) return;
        munmap(bytes + from, to - from);
        if (held_from < from) kept.push_back({held_from, from});
        held_from = to;
    };
    code->m_size = made.end;
    for (const Gap& gap : made.gaps) {
        give_back(gap.from, gap.to);
        code->m_size -= gap.to - gap.from;
    }
    give_back(made.end, room);
    if (held_from < room) kept.push_back({held_from, room});
    code->m_kept = std::move(kept);
    code->m_full = std::move(tables.full);
    code->m_body = std::move(tables.body);
    code->m_carried = std::move(tables.carried);
    code->m_grouped = std::move(made.grouped);
    code->m_choices = std::move(made.choices);
    code->m_looks = looks;
    code->m_made_apart = layout.apart;
    return {code, NativeGiveUp::none};
#else
    (void)program;
    (void)looks;
    (void)reach;
    (void)cancel;
    (void)mode;
    (void)segment;
    (void)exit_code;
    return {nullptr, NativeGiveUp::no_generator};
#endif
}

}  // namespace queltrix
