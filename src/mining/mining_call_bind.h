// Steps shared by the Python mining functions: the labels' conversion and the
// native call with the interpreter lock released and memory failures mapped.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <vector>

#include "core/memory_guard.h"

using LabelArray = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// One int32 label per entry: the low 32 bits of the int64 label, read as signed
// (2^32 + 1 reads as 1, 2^31 as a negative label).
inline std::vector<std::int32_t> ytrain_labels(const LabelArray& ytrain) {
    const auto view = ytrain.unchecked<1>();
    std::vector<std::int32_t> labels(static_cast<std::size_t>(view.shape(0)));
    for (pybind11::ssize_t i = 0; i < view.shape(0); ++i)
        labels[static_cast<std::size_t>(i)] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(view(i))));
    return labels;
}

// Runs mine() without the interpreter lock (it must touch native data only);
// NativeMemoryError becomes MemoryError with its text, allocation failure
// MemoryError with the entry point's fixed text.
template <class Mine>
auto mine_without_gil(Mine&& mine, const char* oom_text) -> decltype(mine()) {
    try {
        pybind11::gil_scoped_release release;
        return mine();
    } catch (const tanvor::NativeMemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw pybind11::error_already_set();
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, oom_text);
        throw pybind11::error_already_set();
    }
}
