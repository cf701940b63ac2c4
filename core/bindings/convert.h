// Conversions between Python objects and the core's plain values. Only module/ touches Python.
//
// Value conversions are pybind11's own: a refused value raises its cast_error, which reaches Python
// as RuntimeError "Unable to cast Python instance of type ...". A Python error raised while reading
// the caller's objects (a missing key, a failing dict()) propagates unchanged.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "kernel/array_view.h"

namespace korvex::binding {

namespace py = pybind11;

template <class T>
using InputArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
ArrayView<T> view_of(const InputArray<T>& array) {
    ArrayView<T> view;
    view.data = array.data();
    view.shape.assign(array.shape(), array.shape() + array.ndim());
    view.strides.assign(array.strides(), array.strides() + array.ndim());
    return view;
}

int32_t to_int32(py::handle value);
// str gives its UTF-8 bytes; bytes and bytearray give theirs unchanged.
std::string to_text(py::handle value);
// True and False, None as false, else the object's numeric truth value.
bool to_truth(py::handle value);

// The element itself when it is a dict (or subclass), else dict(element).
py::dict as_dict(py::handle element);
bool contains(const py::dict& dict, const char* key);
// The element contains the key and its value is not None.
bool is_given(const py::dict& dict, const char* key);
// dict[key], through the dict's own __getitem__.
py::object item(const py::dict& dict, const char* key);

// A new reference to element i of the list, or an empty object once the list is shorter. The
// caller's code may change the list while it is read; each element is held while it is used.
py::object list_item(const py::list& list, std::size_t i);

}  // namespace korvex::binding

namespace pybind11::detail {

// The binding's conversion of an array argument, except that NumPy running out of memory for the
// converted copy raises MemoryError; the standard conversion drops the error and refuses the call
// with "incompatible function arguments". Any other failure still refuses the call.
template <typename T>
struct pyobject_caster<korvex::binding::InputArray<T>> {
    using type = korvex::binding::InputArray<T>;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        value = reinterpret_steal<type>(npy_api::get().PyArray_FromAny_(
            src.ptr(), dtype::of<T>().release().ptr(), 0, 0,
            npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style | array::forcecast, nullptr));
        if (value) return true;
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw error_already_set();
        PyErr_Clear();
        return false;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

}  // namespace pybind11::detail
