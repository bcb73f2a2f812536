// The three-item hot path: the top-K patterns of one to three items. Pairs are
// built per first item in one phase, triplets from two kept pairs of the same
// first item in a second, each on a team that returns one thread's list
// (mining/first_item_team.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// Arguments and result as for mine_patterns_l2_cpp; triplets as [a, b, c] in
// rank order.
std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s);

}  // namespace tanvor
