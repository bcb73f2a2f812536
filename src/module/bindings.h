// Registration functions of every area, called by the module body in a fixed
// order so that each class exists before the functions that take or return it.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_transaction(py::module_& m);
// Calls the four registrations below it, in their order.
void bind_pattern(py::module_& m);
void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);
