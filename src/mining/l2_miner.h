// The two-item hot path: the top-K patterns of one or two items, the pairs
// joined over their first item on a team that returns one thread's list
// (mining/first_item_team.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// K >= 1 and n_cls >= 2 (checked by the binding); G is used as given. The
// result holds at most K patterns in heap array order: [item] or
// [first, second] with the first of lower rank.
std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s);

}  // namespace tanvor
