// For the tests of room made ready ahead of what fills it: whether this kernel can.
#pragma once

#include <cstddef>

#include <sys/mman.h>
#include <unistd.h>

namespace queltrix {

#if defined(MADV_POPULATE_WRITE)
// Whether this kernel makes room ready ahead (MADV_POPULATE_WRITE).
inline bool room_can_be_made_ready() {
    const long page = sysconf(_SC_PAGESIZE);
    void* probe = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool can = madvise(probe, static_cast<std::size_t>(page), MADV_POPULATE_WRITE) == 0;
    munmap(probe, static_cast<std::size_t>(page));
    return can;
}
#endif

}  // namespace queltrix
