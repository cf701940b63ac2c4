#include "kernel/huge_page_allocator.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvex {

#if defined(__linux__)

void* map_huge_page_table(std::size_t bytes) {
    // One huge page more than asked for, so that an aligned start lies inside; the slack on
    // either side is given back at once.
    const std::size_t span = bytes + huge_page_bytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::size_t head = aligned - start;
    if (head != 0) munmap(raw, head);
    munmap(reinterpret_cast<void*>(aligned + bytes), huge_page_bytes - head);
    void* table = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // A hint: refused (no huge page support in the kernel), the table is still usable.
    madvise(table, bytes, MADV_HUGEPAGE);
#endif
    return table;
}

void unmap_huge_page_table(void* table, std::size_t bytes) { munmap(table, bytes); }

#else

void* map_huge_page_table(std::size_t) { throw std::bad_alloc(); }
void unmap_huge_page_table(void*, std::size_t) {}

#endif

}  // namespace korvex
