// The mined pattern as every area sees it, and the two-list result of the
// relaxed two-item miner with a quota.
#pragma once

#include <cstdint>
#include <vector>

namespace tanvor {

struct PatternEntry {
    double utility = 0.0;
    // 1-based item ids in the rank order of the miner that found the pattern,
    // the root first.
    std::vector<std::int32_t> items;
    // Nats; NaN when the pattern covers its whole parent population.
    double ig = 0.0;
};

struct AugmentedPatternsResult {
    std::vector<PatternEntry> patterns;          // utility-ranked, heap order
    std::vector<PatternEntry> relaxed_patterns;  // IG-ranked, heap order
};

// Ranking keys for topk_offer: utility for the ordinary pools, IG for the
// relaxed ones.
struct PatternUtilityKey {
    double operator()(const PatternEntry& e) const { return e.utility; }
};
struct PatternIgKey {
    double operator()(const PatternEntry& e) const { return e.ig; }
};
inline constexpr PatternUtilityKey pattern_utility_key{};
inline constexpr PatternIgKey pattern_ig_key{};

}  // namespace tanvor
