// The translation of a long text in parts, on the machine's threads at once, and the parts
// joined into one program.
#include "core/translation_in_parts.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

#include "core/loop_tree.h"
#include "core/worker_thread.h"

namespace queltrix {

namespace {

// The most parts a text is split in, and the most threads that translate them: more parts than
// threads, so that a thread that is done with a short part takes the next.
constexpr std::size_t max_parts = 64;
constexpr std::size_t max_threads = 16;

}  // namespace

std::vector<std::size_t> part_starts(std::string_view text, std::size_t parts) {
    std::vector<std::size_t> starts{0};
    const std::size_t n = text.size();
    std::size_t mark = 1;  // of the marks k * n / parts, the next one a part may start from
    std::size_t least = n / parts;  // where it lies
    std::size_t open = 0;  // the loops open, a ] without a partner closing none
    for (std::size_t from = 0; from < n && mark < parts; from += 64) {
        const BracketBits bits = bracket_bits(text, from);
        const auto closes = static_cast<std::size_t>(std::popcount(bits.closes));
        // More loops open than the ]s can close: no [ at the top level, and no ] without a
        // partner, so the count alone is enough; and before the mark, as many.
        if (open > closes || (open == closes && from + 64 <= least)) {
            open += static_cast<std::size_t>(std::popcount(bits.opens)) - closes;
            continue;
        }
        // Bracket by bracket, with no branch on which kind it is but where a part may start.
        for (std::uint64_t all = bits.opens | bits.closes; all != 0; all &= all - 1) {
            const int bit = std::countr_zero(all);
            const bool opens = (bits.opens >> bit & 1) != 0;
            const std::size_t at = from + static_cast<std::size_t>(bit);
            if (at >= least && opens && open == 0 && at != 0) {
                starts.push_back(at);
                while (mark < parts && mark * n / parts <= at) ++mark;
                least = mark < parts ? mark * n / parts : n;
            }
            open = opens ? open + 1 : open - (open > 0);
        }
    }
    return starts;
}

namespace {

// The parts joined one after the other as they are made, each renumbered behind the ones before
// it and its memory given back once it is copied: a thread that has made a part joins it, and
// every part after it that is made, unless another thread is joining already.
class JoinedParts {
public:
    JoinedParts(std::vector<CompiledProgram>& parts, std::size_t text_size)
        : m_parts(parts), m_made(parts.size(), 0) {
        // Room for the most that the parts can hold: two operations a command, and three
        // terms a change and one a unit, a block of moves more at each part's end.
        m_joined.ops.reserve(2 * text_size + 4 * parts.size());
        m_joined.terms.reserve(3 * text_size + parts.size());
    }

    void made(std::size_t part) {
        std::unique_lock lock(m_mutex);
        m_made[part] = 1;
        if (m_joining) return;
        m_joining = true;
        while (m_next < m_parts.size() && m_made[m_next]) {
            const std::size_t k = m_next;
            lock.unlock();
            join(m_parts[k]);
            lock.lock();
            ++m_next;
        }
        m_joining = false;
    }

    // Nothing when a part had no operations (it was cancelled, or found no room).
    CompiledProgram all() {
        if (m_failed || m_next != m_parts.size()) return {};
        m_joined.parts = static_cast<std::uint32_t>(m_parts.size());
        return std::move(m_joined);
    }

private:
    void join(CompiledProgram& part) {
        if (part.ops.empty()) m_failed = true;
        if (!m_failed) {
            const auto ops_before = static_cast<std::int32_t>(m_joined.ops.size());
            const auto terms_before = static_cast<std::int32_t>(m_joined.terms.size());
            m_joined.terms.insert(m_joined.terms.end(), part.terms.begin(), part.terms.end());
            for (Op op : part.ops) {
                op.renumber(ops_before, terms_before);
                m_joined.ops.push_back(op);
            }
            m_joined.text_length = part.text_length;
        }
        part = {};
    }

    std::vector<CompiledProgram>& m_parts;
    CompiledProgram m_joined;  // the joining thread's alone
    bool m_failed = false;     // the same
    std::mutex m_mutex;
    std::vector<char> m_made;  // under the mutex, as the two below
    std::size_t m_next = 0;
    bool m_joining = false;
};

}  // namespace

CompiledProgram translate_in_parts(std::string_view text, const std::atomic<bool>* cancel,
                                   const CompileOptions& options) {
    const bool alone = processors() == 1 && !options.parts_on_one_processor;
    const std::size_t wanted =
        alone ? 1
              : std::clamp<std::size_t>(text.size() / std::max<std::size_t>(options.part_bytes, 1),
                                        1, max_parts);
    const std::vector<std::size_t> starts =
        wanted > 1 ? part_starts(text, wanted) : std::vector<std::size_t>{0};
    if (starts.size() == 1) return translate_part(text, 0, true, cancel, options);

    std::vector<CompiledProgram> parts(starts.size());
    JoinedParts joined(parts, text.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> no_room{false};
    auto work = [&] {
        for (std::size_t i; !no_room && (i = next.fetch_add(1)) < parts.size();) {
            const bool last = i + 1 == parts.size();
            const std::size_t to = last ? text.size() : starts[i + 1];
            try {
                parts[i] = translate_part(text.substr(0, to), starts[i], last, cancel, options);
                joined.made(i);
            } catch (const std::bad_alloc&) {
                no_room = true;
            }
        }
    };
    run_on_threads(std::min<std::size_t>(parts.size(), max_threads), work);
    if (no_room) throw std::bad_alloc();
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    return joined.all();
}

}  // namespace queltrix
