// Native mining drivers called by the Python mining functions. Each takes the
// record read-only, runs on the calling thread and returns the patterns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// The recursive miner for any L; on a timeout, the utility pool saved so far
// (empty when the deadline passed during the scan), in heap order.
std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G, double timeout_s);

// Both pools of the recursive miner merged and re-ranked by IG, cut to K; the
// utility pool alone, in heap order, when no item can be relaxed.
std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp& td,
                                                            const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                            std::int32_t K, std::int32_t L, double G,
                                                            const std::vector<std::int32_t>& relaxed_cols,
                                                            double timeout_s);

}  // namespace tanvor
