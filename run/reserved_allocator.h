// An allocator for arrays whose final size is known only as a bound: a large reservation is
// address space alone, and only the part that is filled takes memory, so a vector reserved for
// the most it can hold never has to grow by copying.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace queltrix {

// An element that is already in the room past a vector's end, made there by placement new
// (on threads at once), and taken into the vector by inserting it: see take_in_place.
template <class T>
struct InPlace {
    // For the vector's code, which assigns elements from the inserted range where it is not
    // inserted at the end; take_in_place inserts at the end alone.
    operator T() const { return T{}; }
};

template <class T>
struct ReservedAllocator {
    using value_type = T;
    // Below this, the ordinary heap. A mapping is given back whole when it is freed, where the
    // heap of a thread that made part of a translation keeps what was freed.
    static constexpr std::size_t mapped_from = std::size_t{1} << 16;

    ReservedAllocator() = default;
    template <class U>
    ReservedAllocator(const ReservedAllocator<U>&) {}

    T* allocate(std::size_t n) {
#if defined(__unix__)
        if (n * sizeof(T) >= mapped_from) {
            void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
#endif
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
#if defined(__unix__)
        if (n * sizeof(T) >= mapped_from) {
            munmap(p, n * sizeof(T));
            return;
        }
#endif
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const ReservedAllocator<U>&) const {
        return true;
    }
    // The element is already there: nothing is written.
    template <class U>
    void construct(U*, InPlace<U>) noexcept {}
};

// Counts the elements taken in place, as the iterators of the range inserted.
template <class T>
struct InPlaceCount {
    using iterator_category = std::forward_iterator_tag;
    using value_type = InPlace<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = const InPlace<T>*;
    using reference = InPlace<T>;
    std::size_t i;
    InPlace<T> operator*() const { return {}; }
    InPlaceCount& operator++() {
        ++i;
        return *this;
    }
    InPlaceCount operator++(int) { return {i++}; }
    bool operator==(const InPlaceCount&) const = default;
};

// Takes the n elements that lie in v's room right past its end, each made there by placement
// new, into v: its end moves over them. The room must be reserved for them (no copy of v).
template <class T>
void take_in_place(std::vector<T, ReservedAllocator<T>>& v, std::size_t n) {
    if (n > v.capacity() - v.size()) throw std::length_error("take_in_place: no room reserved");
    v.insert(v.end(), InPlaceCount<T>{0}, InPlaceCount<T>{n});
}

// The room of a vector reserved by the allocator above, made ready `step` bytes at a time
// ahead of what is filled (where the reservation is mapped for it), instead of a fault per page
// as the elements fill it: ahead(v, n) when the next n elements are to be written. Nothing is
// made ready while the vector is empty, and at most a step past what it needs.
class RoomAhead {
public:
    explicit RoomAhead(std::size_t step = std::size_t{1} << 18) : m_step(step) {}

    template <class T>
    void ahead(const std::vector<T, ReservedAllocator<T>>& v, std::size_t n) {
#if defined(MADV_POPULATE_WRITE)
        const std::size_t needed = (v.size() + n) * sizeof(T);
        if (needed <= m_ready || v.empty()) return;
        make_ready(const_cast<T*>(v.data()), v.capacity() * sizeof(T), needed);
#else
        (void)v;
        (void)n;
#endif
    }

private:
    void make_ready([[maybe_unused]] void* data, std::size_t reserved,
                    [[maybe_unused]] std::size_t needed) {
#if defined(MADV_POPULATE_WRITE)
        const std::size_t step = m_step;
        if (reserved < ReservedAllocator<char>::mapped_from) return;
        const std::size_t to =
            std::min(reserved & ~(step - 1), (std::max(m_ready, needed) & ~(step - 1)) + step);
        if (to <= m_ready) return;
        madvise(static_cast<char*>(data) + m_ready, to - m_ready, MADV_POPULATE_WRITE);
        m_ready = to;
#else
        (void)reserved;
#endif
    }

    std::size_t m_step;       // a power of two, a multiple of the page's size
    std::size_t m_ready = 0;  // the bytes made ready
};

}  // namespace queltrix
