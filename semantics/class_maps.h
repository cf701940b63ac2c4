// The per-triangle class ids and the two maps from class id to label.
#pragma once

#include "scene/array_view.h"
#include "scene/lidar.h"

namespace korvex {

// Replaces prim_class_ids with one entry per triangle. Both checks come before any change.
void set_prim_class_ids(Lidar& lidar, const ArrayView<int32_t>& class_ids);

}  // namespace korvex
