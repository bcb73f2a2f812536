// Registration of the Python functions over the mining drivers.
#pragma once

#include <pybind11/pybind11.h>

void bind_mine_patterns_generic(pybind11::module_& m);
