// Pair-aware bin-count selection: a column without partners is judged by its
// own gain at each candidate count; a column the caller pairs with others is
// judged by what it and its best partner carry jointly, so a column that
// matters only through an interaction is not binned too coarsely.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/input_views.h"

namespace tanvor {

struct PairAwareColumnResult {
    std::int64_t column = 0;
    std::int64_t chosen_b = 0;
    std::map<std::int64_t, double> scores;
    std::map<std::int64_t, double> marginal_scores;
    bool has_partners = false;
    std::int64_t best_partner = -1;
    std::int64_t partner_bins = -1;
    double best_score = 0.0;
};

struct PairAwareSettings {
    double min_marginal_gain_ratio = 0.0;
    double pair_aware_threshold_ratio = 0.0;
    std::int64_t pair_aware_max_bins = 0;
};

// One result per column of X, in column order, with y holding one raw label
// per row. candidate_bins is used sorted with repeats dropped and must not be
// empty; a pair (a, b) makes a and b partners when both lie in [0, p) and
// differ, and is ignored otherwise.
std::vector<PairAwareColumnResult> select_pair_aware_bins_cpp(
    const RowMajorView<double>& X, const std::int64_t* y, const std::vector<std::int64_t>& candidate_bins,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pair_indices, const PairAwareSettings& settings);

}  // namespace tanvor
