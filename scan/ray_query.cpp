#include "scan/ray_query.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace korvex {

void validate_rays(const ArrayView<float>& origins, const ArrayView<float>& dirs,
                   std::size_t row_width) {
    if (!origins.is_rows_of(3)) throw std::runtime_error("origins must be Rx3");
    if (!dirs.is_rows_of(3)) throw std::runtime_error("dirs must be Rx3");
    if (origins.shape[0] != dirs.shape[0]) {
        throw std::runtime_error("origins and dirs must have same length");
    }
    const auto max_rays = std::numeric_limits<std::ptrdiff_t>::max() /
                          static_cast<std::ptrdiff_t>(row_width * sizeof(float));
    if (origins.shape[0] > max_rays) {
        throw std::runtime_error("a batch of " + std::to_string(origins.shape[0]) +
                                 " rays is too large for one result array");
    }
}

}  // namespace korvex
