// The two halves of the fused single-item fit, shared by the plain and the
// adaptive paths: column preparation, then the scan with selection and COO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/transaction_data.h"
#include "fused_l1/l1_fit.h"
#include "fused_l1/l1_scoring.h"

namespace tanvor {

// The code a numeric, pre-coded or adaptive column stores for a row without
// a bin; columns with this many bins or more are coded by the scan instead.
constexpr std::uint8_t kNoStoredCode = 255;

// What column preparation hands to the scan.
struct L1Prepared {
    Deadline deadline;
    L1Labels labels;
    TransactionDataCpp td;
    std::vector<L1ColDesc> descs;  // columns with at least one item, in column order
    std::int32_t n_items = 0;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
    // The numeric, pre-coded and adaptive columns' codes, one byte per row,
    // n rows per column.
    std::vector<std::uint8_t> stored_codes;
    // Per descriptor: the offset of its codes in stored_codes, or -1 when
    // the scan codes its rows from X.
    std::vector<std::int64_t> desc_code_offset;
};

// The fit's first request to the memory guard, its working set for n rows
// and p columns. Its size is known before any work, so the adaptive path
// makes it before its bin selection as well.
void ensure_l1_setup_fits(std::int64_t n, std::int32_t p);

template <class T>
L1Prepared prepare_l1_columns(const L1FitInput<T>& input, const std::vector<std::int32_t>* adaptive_idx,
                              const std::vector<ColAdaptResult>* adaptive_cols);

// Scans the rows, keeps the top K items by utility whose gain exceeds G and
// fills the result's patterns and COO; moves td into the result.
template <class T>
void scan_and_select_l1(const L1FitInput<T>& input, L1Prepared& prepared, L1FitResult& result);

}  // namespace tanvor
