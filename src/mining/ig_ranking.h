// Re-ranking of pooled patterns by information gain, shared by the relaxed
// drivers that merge a utility pool with an IG pool.
#pragma once

#include <cstdint>
#include <vector>

#include "mining/pattern_entry.h"

namespace tanvor {

// `ordinary` followed by `relaxed`, by IG descending, cut to the first K. A NaN
// gain has no place in a greater-than order, so NaNs go after every number;
// the sort is stable, which keeps a run deterministic.
std::vector<PatternEntry> merge_by_ig_descending(std::vector<PatternEntry> ordinary,
                                                 const std::vector<PatternEntry>& relaxed, std::int32_t K);

}  // namespace tanvor
