// How a native COO matrix reaches Python: as (rows, cols) or as CSR
// (indptr, indices), all int32 arrays. Bindings of other areas that hand out
// a COO matrix use these too, so there is one CSR rule.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/pattern_matrix.h"

pybind11::tuple coo_to_tuple(tanvor::CooArrays&& coo);

// Errors: ValueError for unequal lengths, IndexError for an index outside
// the n_rows x n_cols matrix, OverflowError beyond 2^31 - 1 entries.
pybind11::tuple coo_to_csr_tuple(tanvor::CooArrays&& coo, std::int32_t n_rows, std::int32_t n_cols);

// Test-time twin of extract_cat_data: the categorical columns are those of
// the training record's is_cat_v. Both outputs stay empty when X_cat_raw is
// None, p <= 0 or the mask does not have p entries.
void extract_cat_data_for_test(const pybind11::object& X_cat_raw, const std::vector<bool>& is_cat_v,
                               std::int32_t n, std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<bool>>& cat_raw_valid);
