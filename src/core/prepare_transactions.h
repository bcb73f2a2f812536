// Transaction preparation: training arrays in, a complete TransactionDataCpp
// out (bins, items and their utilities, the rows encoded as transactions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/input_views.h"
#include "core/transaction_data.h"

namespace tanvor {

// Throws std::invalid_argument "<name_a> and <name_b> size mismatch: a vs b"
// unless a == b.
void validate_same_size(std::uint64_t a, std::uint64_t b, const char* name_a, const char* name_b);

// Builds the record from a C-contiguous float64 matrix and one int64 label per
// row (their low 32 bits are the label). Touches no Python object, so it runs
// with the interpreter lock released. Throws std::invalid_argument for bad
// input, NativeMemoryError when the memory guard refuses a buffer, and what
// allocation throws.
TransactionDataCpp prepare_transactions_cpp(const RowMajorView<double>& X, const LabelView& y, std::int32_t B,
                                            std::vector<std::string> col_names, const FlagView& is_cat,
                                            const FlagView& is_int, std::vector<bool> is_precoded,
                                            std::vector<std::vector<std::string>> cat_raw_strs,
                                            std::vector<std::vector<bool>> cat_raw_valid,
                                            const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right);

}  // namespace tanvor
