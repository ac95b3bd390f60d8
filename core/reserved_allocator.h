// An allocator for arrays whose final size is known only as a bound: a large reservation is
// address space alone, and only the part that is filled takes memory, so a vector reserved for
// the most it can hold never has to grow by copying.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace queltrix {

template <class T>
struct ReservedAllocator {
    using value_type = T;
    // Below this, the ordinary heap.
    static constexpr std::size_t mapped_from = std::size_t{1} << 20;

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
};

}  // namespace queltrix
