// The relaxed two-item miners: items of chosen source columns are candidates
// whatever their TWU, skip the gain gates, and every pattern touching one goes
// to its own IG-ranked pool so that utility ranking cannot crowd it out.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// Variant 1: relaxed_quota slots of K go to the relaxed pool (at least one
// ordinary slot stays when K >= 2). K >= 1, n_cls >= 2, relaxed_quota >= 0.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                const std::vector<std::int32_t>& ytrain,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s);

// Variant 2: both pools hold up to K; their union re-ranked by IG, cut to K.
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     const std::vector<std::int32_t>& ytrain,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s);

}  // namespace tanvor
