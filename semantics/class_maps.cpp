/*
 * Copies a caller's class ids into the Lidar's per-triangle table.
 */
#include "semantics/class_maps.h"

#include <cstring>
#include <stdexcept>

namespace korvex {

void set_prim_class_ids(Lidar& lidar, const ArrayView<int32_t>& class_ids) {
    if (lidar.tri_count <= 0) {
        throw std::runtime_error("Geometry must be constructed before setting prim_class_ids");
    }
    if (class_ids.ndim() != 1 || class_ids.shape[0] != lidar.tri_count) {
        throw std::runtime_error("prim_class_ids must be length M (tri count)");
    }
    const auto count = static_cast<std::size_t>(lidar.tri_count);
    // The new generation makes the next LabelCache::prepare rebuild its triangle entries.
    lidar.configuration_changed();
    lidar.prim_class_ids.resize(count);
    const auto* base = reinterpret_cast<const char*>(class_ids.data);
    // Stepping by the byte stride accepts arrays with gaps: at stride 8, element 3 is read from
    // byte 24. memcpy needs no alignment.
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&lidar.prim_class_ids[i],
                    base + static_cast<std::ptrdiff_t>(i) * class_ids.strides[0], sizeof(int32_t));
    }
}

}  // namespace korvex
