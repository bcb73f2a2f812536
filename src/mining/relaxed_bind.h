// Registration of mine_patterns and of the Python functions over the relaxed
// miners.
#pragma once

#include <pybind11/pybind11.h>

void bind_mine_patterns_dispatch(pybind11::module_& m);
void bind_mine_patterns_relaxed(pybind11::module_& m);
