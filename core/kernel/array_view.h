// A read-only view of an N-dimensional array handed in by the binding: element data, shape, and
// strides in bytes. The core validates shapes itself, so views carry whatever the caller passed.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {

template <class T>
struct ArrayView {
    const T* data = nullptr;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;

    std::size_t ndim() const { return shape.size(); }
    // True for exactly two dimensions with `columns` columns.
    bool is_rows_of(std::ptrdiff_t columns) const { return ndim() == 2 && shape[1] == columns; }
};

}  // namespace korvex
