// Strict top-K filters of final design-matrix columns, dense or CSC: each
// column is scored by its gain in bits about the label (discrete columns read
// as binary, the others quantile-coded) and a mask keeps the top_k columns by
// score descending, ties by the smaller index.
#pragma once

#include <cstdint>
#include <vector>

#include "core/input_views.h"

namespace tanvor {

// A CSC column whose structure cannot be read, found when scoring reaches it.
enum class CscFault {
    none,
    invalid_indptr,     // a start below 0, an end before its start, or past data or indices
    invalid_row_index,  // a stored row outside [0, n_rows)
};

// p scores and p mask entries (1 = keep). With a fault, scoring stopped at the
// faulty column and neither vector means anything.
struct StrictTopkResult {
    std::vector<double> scores;
    std::vector<std::uint8_t> mask;
    CscFault fault = CscFault::none;
};

// Column j's stored values are data[indptr[j] .. indptr[j + 1]) at the rows in
// indices; indptr holds n_cols + 1 entries, the rest is checked column by
// column.
struct CscView {
    const float* data = nullptr;
    std::int64_t n_data = 0;
    const std::int32_t* indices = nullptr;
    std::int64_t n_indices = 0;
    const std::int32_t* indptr = nullptr;
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;
};

// y holds one label per row and discrete one flag per column (non-zero =
// discrete). top_k < 0 or >= p keeps every column.
StrictTopkResult strict_topk_filter_dense_cpp(const RowMajorView<float>& X, const std::int64_t* y,
                                              const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins);
StrictTopkResult strict_topk_filter_csc_cpp(const CscView& X, const std::int64_t* y, const std::uint8_t* discrete,
                                            std::int64_t top_k, std::int32_t max_bins);

}  // namespace tanvor
