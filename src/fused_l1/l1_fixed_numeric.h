// The fixed-bin-count fused single-item fit: every column numeric, one
// requested bin count for all of them. Columns are prepared in a parallel
// column loop and the items counted by blocks of columns into one table; the
// training matrix comes out in row-major COO order.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_views.h"
#include "fused_l1/l1_fit.h"

namespace tanvor {

// Inputs of a fixed-bin-count fit. X is C-contiguous; y holds at least one
// label per row (the binding checks it); is_int reads as 0 beyond its end.
template <class T>
struct L1FixedNumericInput {
    RowMajorView<T> X;
    LabelView y;
    std::int32_t B = 2;
    std::vector<std::string> col_names;
    FlagView is_int;
    std::int32_t K = 200;
    double G = 0.0;
    double timeout_s = 0.0;
    bool compute_original_scores = false;
};

// The fit's first check, std::invalid_argument for B < 2; the binding makes it
// before it reads y and is_int, so a malformed array cannot hide a bad B.
inline void check_fixed_bin_count(std::int32_t B) {
    if (B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
}

// Throws std::invalid_argument for B < 2, std::runtime_error
// "tanvor_timeout: fixed-B L1 column preparation exceeded timeout_s" when the
// deadline passes before a column is prepared. The float32 instance widens
// every value to double as it reads it.
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<double>& input);
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<float>& input);

}  // namespace tanvor
