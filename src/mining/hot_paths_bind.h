// Registration of the Python functions over the two- and three-item hot paths.
#pragma once

#include <pybind11/pybind11.h>

void bind_mine_patterns_hot_paths(pybind11::module_& m);
