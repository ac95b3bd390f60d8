// The translation of a long text in parts, on the machine's threads at once, and the parts
// joined into one program.
#include "run/translation_in_parts.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "run/loop_tree.h"
#include "run/worker_thread.h"

namespace queltrix {

namespace {

// The most parts a text is split in, and the most threads that translate them: more parts than
// threads, so that a thread that is done with a short part takes the next.
constexpr std::size_t max_parts = 64;
constexpr std::size_t max_threads = 16;

// Calls found(at) for each part's start after the first, in text order, as the walk finds it.
template <class Found>
void find_part_starts(std::string_view text, std::size_t parts, Found found) {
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
                found(at);
                while (mark < parts && mark * n / parts <= at) ++mark;
                least = mark < parts ? mark * n / parts : n;
            }
            open = opens ? open + 1 : open - (open > 0);
        }
    }
}

}  // namespace

std::vector<std::size_t> part_starts(std::string_view text, std::size_t parts) {
    std::vector<std::size_t> starts{0};
    find_part_starts(text, parts, [&](std::size_t at) { starts.push_back(at); });
    return starts;
}

namespace {

// The parts joined into one program by the threads that make them. Once every part before one
// is made, its place in the joined operations and terms is known, and a thread copies it there,
// renumbered, and gives its memory back, while the others go on making parts: the copies go
// side by side, not one after another behind the last part made. The joined arrays are reserved
// for the most that the parts can hold, so that no copy ever moves them, and take the copies in
// once all are made.
class JoinedParts {
public:
    // Room for as many parts as `parts` holds; how many there are is told by count().
    JoinedParts(std::vector<CompiledProgram>& parts, std::size_t text_size)
        : m_parts(parts), m_text_lengths(parts.size()), m_made(parts.size(), 0),
          m_places(parts.size()) {
        // Room for the most that the parts can hold: two operations a command, and three
        // terms a change and one a unit, a block of moves more at each part's end.
        m_joined.ops.reserve(2 * text_size + 4 * parts.size());
        m_joined.terms.reserve(3 * text_size + parts.size());
    }

    // Part `part` is made: it, and each part after it that is made, has its place now where the
    // parts before it have theirs.
    void made(std::size_t part) {
        {
            std::lock_guard lock(m_mutex);
            m_made[part] = 1;
            for (; m_placed < m_parts.size() && m_made[m_placed]; ++m_placed) {
                const CompiledProgram& p = m_parts[m_placed];
                m_places[m_placed] = m_end;
                m_end.ops += p.ops.size();
                m_end.terms += p.terms.size();
            }
        }
        m_to_copy.notify_all();
    }

    // How many parts there are, once the text's split is known: 0 where the text is one part,
    // which is not joined.
    void count(std::size_t parts) {
        {
            std::lock_guard lock(m_mutex);
            m_count = parts;
        }
        m_to_copy.notify_all();
    }

    // No more parts will be made: the threads that wait for a part to copy go.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_to_copy.notify_all();
    }

    // A part whose place is known and that no thread copies yet. With `wait`, until there is
    // one; nothing once every part is taken, or the parts are stopped.
    std::optional<std::size_t> to_copy(bool wait) {
        std::unique_lock lock(m_mutex);
        if (wait) {
            m_to_copy.wait(lock, [&] {
                return m_taken < m_placed || (m_count && m_taken == *m_count) || m_stopped;
            });
        }
        if (m_taken == m_placed) return std::nullopt;
        return m_taken++;
    }

    // The part copied to its place, its numbers moved behind the parts before it.
    void copy(std::size_t part) {
        CompiledProgram& p = m_parts[part];
        const Place at = m_places[part];
        if (p.ops.empty() || at.ops + p.ops.size() > m_joined.ops.capacity() ||
            at.terms + p.terms.size() > m_joined.terms.capacity()) {
            m_failed = true;  // the part was cancelled, or found no room
        } else {
            Op* ops = m_joined.ops.data() + at.ops;
            const auto ops_before = static_cast<std::int32_t>(at.ops);
            const auto terms_before = static_cast<std::int32_t>(at.terms);
            for (Op op : p.ops) {
                op.renumber(ops_before, terms_before);
                ::new (static_cast<void*>(ops++)) Op(op);
            }
            std::uninitialized_copy(p.terms.begin(), p.terms.end(),
                                    m_joined.terms.data() + at.terms);
            m_text_lengths[part] = p.text_length;
        }
        p = {};
    }

    // Once the threads are done: nothing when a part had no operations.
    CompiledProgram all() {
        if (m_failed || !m_count || *m_count == 0 || m_taken != *m_count) return {};
        take_in_place(m_joined.ops, m_end.ops);
        take_in_place(m_joined.terms, m_end.terms);
        m_joined.text_length = m_text_lengths[*m_count - 1];
        m_joined.parts = static_cast<std::uint32_t>(*m_count);
        return std::move(m_joined);
    }

private:
    struct Place {
        std::size_t ops = 0;
        std::size_t terms = 0;
    };

    std::vector<CompiledProgram>& m_parts;
    CompiledProgram m_joined;  // its room is written by the copies, itself only by all()
    std::atomic<bool> m_failed{false};
    std::vector<std::int32_t> m_text_lengths;  // each written by the part's copy
    std::mutex m_mutex;
    std::condition_variable m_to_copy;
    // Under the mutex: how many parts there are, which are made, the places given, and the
    // parts taken to copy.
    std::optional<std::size_t> m_count;
    std::vector<char> m_made;
    std::vector<Place> m_places;
    Place m_end;
    std::size_t m_placed = 0;
    std::size_t m_taken = 0;
    bool m_stopped = false;
};

// The parts' starts as the walk over the text finds them, for the threads that wait to make
// the parts: the first parts are made while the walk goes on over the rest.
class FoundStarts {
public:
    // Room for the most starts there can be, so that no start found has to allocate.
    explicit FoundStarts(std::size_t parts) { m_starts.reserve(parts + 1); }

    struct Stretch {
        std::size_t from;
        std::size_t to;
        bool last;
    };

    void found(std::size_t at) {
        {
            std::lock_guard lock(m_mutex);
            m_starts.push_back(at);
        }
        m_more.notify_all();
    }
    // The walk is done: the number of parts.
    std::size_t done() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_more.notify_all();
        return m_starts.size();
    }
    // Where part i lies, as soon as that is known; nothing where there is no part i.
    std::optional<Stretch> part(std::size_t i, std::size_t text_size) {
        std::unique_lock lock(m_mutex);
        m_more.wait(lock, [&] { return m_starts.size() > i + 1 || m_done; });
        if (i >= m_starts.size()) return std::nullopt;
        const bool last = i + 1 == m_starts.size();
        return Stretch{m_starts[i], last ? text_size : m_starts[i + 1], last};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_more;
    std::vector<std::size_t> m_starts{0};  // under the mutex, as the flag
    bool m_done = false;
};

}  // namespace

CompiledProgram translate_in_parts(std::string_view text, const std::atomic<bool>* cancel,
                                   const CompileOptions& options) {
    const std::size_t wanted = std::clamp<std::size_t>(
        text.size() / std::max<std::size_t>(options.part_bytes, 1), 1, max_parts);
    if (wanted == 1) return translate_part(text, 0, true, cancel, options);
    // On one processor the parts would be made one after another, which costs more than one
    // translation: the text is one, which forgets at the parts' starts what they do not know.
    if (processors() == 1 && !options.parts_on_one_processor) {
        const std::vector<std::size_t> starts = part_starts(text, wanted);
        CompileOptions seamed = options;
        seamed.seams = std::span<const std::size_t>(starts).subspan(1);
        return translate_part(text, 0, true, cancel, seamed);
    }

    // The first thread to start walks the text for the parts' starts; each thread then copies
    // the parts whose places are known before it makes another, and once there is none left
    // to make, waits for the rest. A text that is one part is made by one of them, and not
    // joined.
    std::vector<CompiledProgram> parts(wanted);
    JoinedParts joined(parts, text.size());
    FoundStarts starts(wanted);
    CompiledProgram whole;
    std::atomic<bool> walked{false};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> no_room{false};
    auto walk = [&] {
        find_part_starts(text, wanted, [&](std::size_t at) { starts.found(at); });
        const std::size_t count = starts.done();
        joined.count(count > 1 ? count : 0);
    };
    auto make = [&](const FoundStarts::Stretch& at, std::size_t i) {
        try {
            CompiledProgram part =
                translate_part(text.substr(0, at.to), at.from, at.last, cancel, options);
            if (i == 0 && at.last) {
                whole = std::move(part);
                return;
            }
            parts[i] = std::move(part);
            joined.made(i);
        } catch (const std::bad_alloc&) {
            no_room = true;
            joined.stop();
        }
    };
    auto work = [&] {
        if (!walked.exchange(true)) walk();
        for (;;) {
            if (const std::optional<std::size_t> k = joined.to_copy(false)) {
                joined.copy(*k);
                continue;
            }
            const std::size_t i = no_room ? parts.size() : next.fetch_add(1);
            const std::optional<FoundStarts::Stretch> at =
                i < parts.size() ? starts.part(i, text.size()) : std::nullopt;
            if (!at) break;
            make(*at, i);
        }
        while (const std::optional<std::size_t> k = joined.to_copy(true)) joined.copy(*k);
    };
    run_on_threads(std::min<std::size_t>(wanted, max_threads), work);
    if (no_room) throw std::bad_alloc();
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    return whole.ops.empty() ? joined.all() : std::move(whole);
}

}  // namespace queltrix
