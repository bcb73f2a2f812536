// How a native pattern matrix reaches Python: as COO (rows, cols) or CSR
// (indptr, indices), all int32 arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/pattern_matrix.h"

pybind11::tuple coo_to_tuple(tanvor::CooArrays&& coo);

// Test-time twin of extract_cat_data: the categorical columns are those of
// the training record's is_cat_v. Both outputs stay empty when X_cat_raw is
// None, p <= 0 or the mask does not have p entries.
void extract_cat_data_for_test(const pybind11::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               std::int32_t n, std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<bool>>& cat_raw_valid);
