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

// What column preparation hands to the scan.
struct L1Prepared {
    Deadline deadline;
    L1Labels labels;
    TransactionDataCpp td;
    std::vector<L1ColDesc> descs;  // columns with at least one item, in column order
    std::int32_t n_items = 0;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

template <class T>
L1Prepared prepare_l1_columns(const L1FitInput<T>& input, const std::vector<std::int32_t>* adaptive_idx,
                              const std::vector<ColAdaptResult>* adaptive_cols);

// Scans the rows, keeps the top K items by utility whose gain exceeds G and
// fills the result's patterns and COO; moves td into the result.
template <class T>
void scan_and_select_l1(const L1FitInput<T>& input, L1Prepared& prepared, L1FitResult& result);

}  // namespace tanvor
