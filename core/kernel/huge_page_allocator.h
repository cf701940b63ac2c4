// An allocator for large tables that are read at random, one entry per hit: each allocation of at
// least one huge page is mapped on its own, aligned to the huge page and advised to the kernel as
// a candidate for huge pages, so that reads spread over tens of megabytes miss the TLB far less
// often. Smaller allocations come from the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace korvex {

// The size (and alignment) of one huge page on the processors this module runs on.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Maps `bytes` (a multiple of huge_page_bytes) aligned to a huge page and advises it for huge
// pages; throws std::bad_alloc when the system has no room. The advice is only a hint: where the
// kernel does not take it the memory is the same, on small pages.
void* map_huge_page_table(std::size_t bytes);

// Unmaps what map_huge_page_table returned for `bytes`.
void unmap_huge_page_table(void* table, std::size_t bytes);

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (!mapped(n)) return std::allocator<T>().allocate(n);
        if (n > max_size()) throw std::bad_alloc();
        return static_cast<T*>(map_huge_page_table(mapped_bytes(n)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (!mapped(n)) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        unmap_huge_page_table(p, mapped_bytes(n));
    }

    static constexpr std::size_t max_size() { return (SIZE_MAX - huge_page_bytes) / sizeof(T); }

    // Whether an allocation of n elements is mapped on its own: the same answer for allocate and
    // deallocate, which the standard containers call with the same n.
    static bool mapped(std::size_t n) {
#if defined(__linux__)
        return n >= huge_page_bytes / sizeof(T);
#else
        (void)n;
        return false;
#endif
    }

    static std::size_t mapped_bytes(std::size_t n) {
        return (n * sizeof(T) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace korvex
