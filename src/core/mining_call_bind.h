// The labels' conversion shared by the Python mining functions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/input_views.h"
#include "core/native_call_bind.h"

using LabelArray = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// One int32 label per entry: the low 32 bits of the int64 label, read as signed
// (2^32 + 1 reads as 1, 2^31 as a negative label).
inline std::vector<std::int32_t> ytrain_labels(const LabelArray& ytrain) {
    const auto view = ytrain.unchecked<1>();
    std::vector<std::int32_t> labels(static_cast<std::size_t>(view.shape(0)));
    for (pybind11::ssize_t i = 0; i < view.shape(0); ++i) labels[i] = tanvor::narrow_label(view(i));
    return labels;
}
