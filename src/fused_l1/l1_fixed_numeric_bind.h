// Registration of prepare_and_mine_l1_fixed_numeric, called last by
// bind_prepare_mine_l1.
#pragma once

#include <pybind11/pybind11.h>

void bind_prepare_mine_l1_fixed_numeric(pybind11::module_& m);
