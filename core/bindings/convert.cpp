#include "bindings/convert.h"

namespace korvex::binding {

int32_t to_int32(py::handle value) { return py::cast<int32_t>(value); }

std::string to_text(py::handle value) { return py::cast<std::string>(value); }

bool to_truth(py::handle value) { return py::cast<bool>(value); }

py::dict as_dict(py::handle element) {
    if (PyDict_Check(element.ptr())) return py::reinterpret_borrow<py::dict>(element);
    PyObject* converted =
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), element.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(converted);
}

bool contains(const py::dict& dict, const char* key) {
    const int found = PyDict_Contains(dict.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object item(const py::dict& dict, const char* key) {
    PyObject* value = PyObject_GetItem(dict.ptr(), py::str(key).ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool is_given(const py::dict& dict, const char* key) {
    return contains(dict, key) && !item(dict, key).is_none();
}

py::object list_item(const py::list& list, std::size_t i) {
    if (i >= static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()))) return py::object();
    return py::reinterpret_borrow<py::object>(
        PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)));
}

}  // namespace korvex::binding
