// The x86-64 encoder for Run's machine code: the registers, by their numbers in the instruction
// encoding and by the roles the code gives them, and the encoders that take operands by their
// shape, as LuaJIT's emit_rr and emit_rmro do; no instruction is written as bytes with its
// registers in them. An emitter writes into the code mapping and never past its room.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "run/native_give_up.h"

#if defined(__x86_64__) && defined(__unix__)
#define QUELTRIX_NATIVE_X86_64 1
#endif

#ifdef QUELTRIX_NATIVE_X86_64

namespace queltrix::x86 {

inline bool fits_int8(std::int32_t v) { return v >= -128 && v <= 127; }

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

}  // namespace queltrix::x86

#endif
