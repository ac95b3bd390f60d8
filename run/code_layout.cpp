// The layout of Run's machine code: the room of each segment, summed on threads; the segments
// made in one walk or apart on threads at once, each in room of its own, and the jumps between
// them patched once all are made; and what the code says of each operation.
#include "run/native_code.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <vector>

#include "run/code_generator.h"
#include "run/worker_thread.h"

#ifdef QUELTRIX_NATIVE_X86_64
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace queltrix {

#ifdef QUELTRIX_NATIVE_X86_64
namespace x86 {
namespace {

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

MadeCode make_in_one(const CompiledProgram& program, NativeLooks looks, NativeMode mode,
                     std::uint8_t* bytes, const Layout& layout, const std::atomic<bool>* cancel,
                     CodeTables& tables) {
    return make_code_in_one(program, looks, mode, bytes, layout.room(), layout.reach, cancel,
                            tables, layout.segment);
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
                made = make_segment_apart(program, looks, mode, bytes, layout.starts[s],
                                          layout.starts[s + 1] - layout.starts[s], layout.reach,
                                          cancel, tables, layout.segment, s * layout.segment,
                                          layout.starts[s + 1]);
                far_jumps[s] = std::move(made.far_jumps);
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

}  // namespace
}  // namespace x86
#endif
using namespace x86;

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
                                  NativeMode mode, std::size_t segment, bool note_choices) {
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
    tables.note_choices = note_choices;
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
    (void)note_choices;
    (void)exit_code;
    return {nullptr, NativeGiveUp::no_generator};
#endif
}

}  // namespace queltrix
