/*
 * Pools two pattern lists and keeps the K entries of highest information gain.
 */
#include "mining/ig_ranking.h"

#include <algorithm>
#include <cmath>

namespace tanvor {

std::vector<PatternEntry> merge_by_ig_descending(std::vector<PatternEntry> ordinary,
                                                 const std::vector<PatternEntry>& relaxed, std::int32_t K) {
    ordinary.insert(ordinary.end(), relaxed.begin(), relaxed.end());
    std::stable_sort(ordinary.begin(), ordinary.end(), [](const PatternEntry& a, const PatternEntry& b) {
        if (std::isnan(a.ig)) return false;
        if (std::isnan(b.ig)) return true;
        return a.ig > b.ig;
    });
    // A K of zero or below keeps nothing. For example, K = 3 over five pooled entries, two with
    // NaN gains, keeps the three entries with numeric gains.
    const std::size_t keep = K > 0 ? static_cast<std::size_t>(K) : 0;
    if (ordinary.size() > keep) ordinary.resize(keep);
    return ordinary;
}

}  // namespace tanvor
