// The single-item miner behind mine_patterns with L = 1: no utility lists, one
// scan of supports and class counts, each item scored from its counts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// Top-K items by RIU among the candidates (TWU >= riu_thresh(K)) with
// 0 < support < len(ytrain) and IG > G, in heap order; empty when the
// deadline passes during the scan.
std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s);

}  // namespace tanvor
