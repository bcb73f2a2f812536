// The fixed-bin-count fused path: an all-numeric matrix, one requested bin
// count for every column, columns prepared and rows counted in parallel.
#pragma once

#include "fused_l1/l1_fit.h"

namespace tanvor {

// Reads input.X, y, B, col_names, is_int, K, G, timeout_s and
// compute_original_scores; the categorical and pre-coded inputs are not read.
// Throws std::invalid_argument "B must be >= 2 for fixed-B L1 hotpath" for
// B < 2. The deadline is tested at the start of every column only. The COO
// is row-major, and td records item_col and item_iu.
template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FitInput<T>& input);

extern template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<double>(const L1FitInput<double>&);
extern template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<float>(const L1FitInput<float>&);

}  // namespace tanvor
