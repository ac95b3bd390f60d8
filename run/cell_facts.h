// What is known about a cell: the facts type of the loop passes, in a header of its own so that
// every stage after them can read their facts in the same form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace queltrix {

// What a pass knows of a cell: a constant plus the values that cells held at the pass's start,
// each times a factor, modulo 256 (a cell that nothing changed is its own start value alone), or
// nothing. Terms are kept by offset, unused ones zero, so that equal values compare equal.
struct Known {
    static constexpr std::size_t max_terms = 3;
    struct Term {
        std::int32_t offset = 0;
        std::uint8_t factor = 0;
        bool operator==(const Term&) const = default;
    };
    bool unknown = false;
    std::uint8_t c = 0;
    std::uint8_t size = 0;
    std::array<Term, max_terms> terms{};
    bool operator==(const Known&) const = default;

    static Known start_of(std::int32_t offset) {
        Known k;
        k.terms[0] = {offset, 1};
        k.size = 1;
        return k;
    }
    static Known nothing() {
        Known k;
        k.unknown = true;
        return k;
    }
    bool is_value() const { return !unknown && size == 0; }
    bool is(std::uint8_t x) const { return is_value() && c == x; }
    // Its own start value plus c.
    bool is_start_plus(std::int32_t offset) const {
        return !unknown && size == 1 && terms[0] == Term{offset, 1};
    }
    std::uint8_t factor_of(std::int32_t offset) const {
        for (std::size_t i = 0; i < size; ++i)
            if (terms[i].offset == offset) return terms[i].factor;
        return 0;
    }
    // this += factor * e; nothing when either is nothing or the terms are too many.
    void add(const Known& e, std::uint8_t factor) {
        if (unknown || e.unknown) {
            *this = nothing();
            return;
        }
        c = static_cast<std::uint8_t>(c + factor * e.c);
        for (std::size_t i = 0; i < e.size; ++i) {
            const auto f = static_cast<std::uint8_t>(factor * e.terms[i].factor);
            if (f != 0 && !add_term(e.terms[i].offset, f)) {
                *this = nothing();
                return;
            }
        }
    }

private:
    bool add_term(std::int32_t offset, std::uint8_t factor) {
        std::size_t i = 0;
        while (i < size && terms[i].offset < offset) ++i;
        if (i < size && terms[i].offset == offset) {
            terms[i].factor = static_cast<std::uint8_t>(terms[i].factor + factor);
            if (terms[i].factor == 0) {
                for (std::size_t j = i; j + 1 < size; ++j) terms[j] = terms[j + 1];
                terms[--size] = {};
            }
            return true;
        }
        if (size == max_terms) return false;
        for (std::size_t j = size; j > i; --j) terms[j] = terms[j - 1];
        terms[i] = {offset, factor};
        ++size;
        return true;
    }
};

constexpr Known known_value(std::uint8_t v) {
    Known k;
    k.c = v;
    return k;
}

}  // namespace queltrix
