// How a method's `self` becomes the native Lidar. Included by the method tables of both
// modules that bind Lidar (korvex and korvex_tools._details), before any binding that takes one.
//
// `Lidar.__new__(Lidar)` makes an instance whose native object was never built; the binding would
// hand the methods uninitialised memory, so such an instance is refused with TypeError. A valid
// `self` takes the Lidar's call gate (bindings/call_gate.h), held until the binding releases the
// call's arguments, after the method has returned and its result has been built.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "bindings/call_gate.h"
#include "lidar/lidar.h"

namespace pybind11::detail {

template <>
class type_caster<korvex::Lidar> : public type_caster_base<korvex::Lidar> {
  public:
    bool load(handle src, bool convert) {
        const type_info* lidar_type = get_type_info(typeid(korvex::Lidar));
        if (!isinstance(src, reinterpret_cast<PyObject*>(lidar_type->type))) return false;
        auto* self = reinterpret_cast<instance*>(src.ptr());
        if (!self->get_value_and_holder(lidar_type, false).holder_constructed()) {
            throw type_error("this korvex.Lidar was never initialised: its __init__ did not run");
        }
        if (!type_caster_base<korvex::Lidar>::load(src, convert)) return false;
        call_.emplace(value);
        return true;
    }

  private:
    std::optional<korvex::binding::LidarCall> call_;
};

}  // namespace pybind11::detail
