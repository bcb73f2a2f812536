// The mining functions behind mine_patterns and mine_patterns_relaxed: the
// choice of miner by maximum pattern length.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// L = 3, 2, 1: the three-, two- and single-item paths; any other L (-1, 4 and
// above): the recursive miner.
std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                            double timeout_s);

// L = 2: the second relaxed two-item variant; otherwise the recursive miner
// with relaxed roots.
std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols, double timeout_s);

}  // namespace tanvor
