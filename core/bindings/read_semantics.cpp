#include "bindings/convert.h"
#include "bindings/readers.h"
#include "lidar/configuration.h"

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

// Reads the pairs of a snapshot of the dict, taken when the first pair is asked for: it holds each
// key and value while it is converted, even if converting one runs code that changes the dict.
class PairReader {
  public:
    explicit PairReader(const py::dict& pairs) : pairs_(pairs) {}

    std::optional<ClassMapPair> operator()() {
        if (!items_) {
            items_ = py::reinterpret_steal<py::list>(PyDict_Items(pairs_.ptr()));
            if (!*items_) throw py::error_already_set();
        }
        if (next_ == items_->size()) return std::nullopt;
        PyObject* pair = PyList_GET_ITEM(items_->ptr(), static_cast<Py_ssize_t>(next_++));
        const int32_t key = to_int32(PyTuple_GET_ITEM(pair, 0));
        const int32_t value = to_int32(PyTuple_GET_ITEM(pair, 1));
        return ClassMapPair{key, value};
    }

  private:
    const py::dict& pairs_;
    std::optional<py::list> items_;
    std::size_t next_ = 0;
};

}  // namespace

void set_semantics(Lidar& lidar, const py::list& objects) {
    std::size_t next = 0;
    korvex::set_semantics(lidar, [&]() -> std::optional<SemanticObject> {
        const py::object element = list_item(objects, next++);
        if (!element) return std::nullopt;
        return read_object(element);
    });
}

void set_face_class_map(Lidar& lidar, const py::dict& pairs) {
    korvex::set_face_class_map(lidar, PairReader(pairs));
}

void set_object_class_map(Lidar& lidar, const py::dict& pairs) {
    korvex::set_object_class_map(lidar, PairReader(pairs));
}

}  // namespace korvex::binding
