// The buffer a scan writes its rows into, shared by the Lidar (its latest scan) and the array
// handed to Python.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace korvex {

// Leaves new elements uninitialised: every row of a scan's buffer is written by the worker that
// casts it, so a first pass over the whole buffer on the calling thread would only cost time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ResultBuffer = std::vector<float, DefaultInitAllocator<float>>;

}  // namespace korvex
