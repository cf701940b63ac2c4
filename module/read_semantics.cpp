#include "module/convert.h"
#include "module/readers.h"

namespace korvex::binding {

namespace {

SemanticObject read_object(py::handle element) {
    const py::dict fields = as_dict(element);
    SemanticObject object;
    object.id = to_int32(item(fields, "id"));
    object.name = to_text(item(fields, "name"));
    if (is_given(fields, "parent")) object.parent = to_text(item(fields, "parent"));
    if (contains(fields, "class")) object.class_name = to_text(item(fields, "class"));
    if (contains(fields, "class_id")) object.class_id = to_int32(item(fields, "class_id"));
    return object;
}

}  // namespace

void read_semantics(Lidar& lidar, const py::list& objects) {
    lidar.objects.clear();
    for (std::size_t i = 0;; ++i) {
        py::object element = list_item(objects, i);
        if (!element) break;
        lidar.objects.push_back(read_object(element));
    }
    // Only a list read whole rebuilds the indices; a failure above leaves the earlier ones, which
    // every walk bounds-checks against the shorter objects table.
    rebuild_tree_indices(lidar.objects, lidar.name_index, lidar.parent_index);
}

void read_class_map(std::unordered_map<int32_t, int32_t>& map, const py::dict& pairs) {
    map.clear();
    // A snapshot of the pairs holds each key and value while it is converted, even if converting
    // one runs code that changes the dict.
    const py::list items = py::reinterpret_steal<py::list>(PyDict_Items(pairs.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        const int32_t key = to_int32(PyTuple_GET_ITEM(pair.ptr(), 0));
        const int32_t value = to_int32(PyTuple_GET_ITEM(pair.ptr(), 1));
        map[key] = value;
    }
}

}  // namespace korvex::binding
