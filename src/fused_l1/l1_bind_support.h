// Argument handling shared by the bindings of the fused single-item paths:
// shape checks, the float32/float64 dispatch of X_num, column names, the
// label and flag views the cores read, and the lock release with the native
// memory failures mapped to MemoryError. Included by *_bind.cpp files only.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/native_call_bind.h"
#include "core/validators_bind.h"
#include "core/input_views.h"

namespace tanvor::fused_bind {

namespace py = pybind11;

using ForcedInt64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using ForcedUint8 = py::array_t<std::uint8_t, py::array::forcecast>;

inline void validate_2d_shape(const py::array& array, const std::string& name) {
    if (array.ndim() != 2)
        throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(array.ndim()) + "-D");
    if (array.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
}

// An identity test of the dtype objects, not an equality test.
inline bool is_float32_array(const py::array& array) { return array.dtype().ptr() == py::dtype::of<float>().ptr(); }

inline py::array_t<float, py::array::c_style> ensure_float32_c(const py::array& array) {
    auto out = py::array_t<float, py::array::c_style>::ensure(array);
    if (!out) throw std::invalid_argument("X_num float32 input must be C-contiguous");
    return out;
}

inline py::array_t<double, py::array::c_style> ensure_float64_c(const py::array& array) {
    auto out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!out) throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    return out;
}

// The cores read one label per row: a shorter y is refused here, after the
// 1-D view so that a y of the wrong rank still reports pybind11's error.
inline LabelView label_view(const ForcedInt64& y, std::int64_t n_rows) {
    const auto view = y.unchecked<1>();
    if (view.shape(0) < n_rows)
        throw std::invalid_argument("y length " + std::to_string(view.shape(0)) + " is shorter than the " +
                                    std::to_string(n_rows) + " rows of X_num");
    return LabelView{y.data(), view.shape(0)};
}

// Flags keep their strides: their dtype is forced, their contiguity is not.
inline FlagView flag_view(const ForcedUint8& flags) {
    const auto view = flags.unchecked<1>();
    return FlagView{flags.data(), view.shape(0), flags.strides(0)};
}

template <class T>
RowMajorView<T> matrix_view(const py::array_t<T, py::array::c_style>& X) {
    return RowMajorView<T>{X.data(), X.shape(0), X.shape(1)};
}

}  // namespace tanvor::fused_bind
