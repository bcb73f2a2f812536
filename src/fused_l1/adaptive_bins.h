// Adaptive bin selection: a bin count per numeric column chosen by the elbow
// rule on a stratified row sample, and the int32 code matrix of all rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/input_views.h"
#include "core/team.h"

namespace tanvor {

struct ColAdaptResult {
    std::int32_t chosen_b = 0;
    std::vector<double> edges;      // raw units, ascending; interior edges code the values
    std::vector<double> ig_scores;  // one per candidate the elbow rule examined
};

struct AdaptiveBinResult {
    std::vector<ColAdaptResult> cols;
    std::vector<std::int32_t> X_codes_flat;  // row-major n_rows x n_num_cols, -1 = non-finite
    std::int32_t n_rows = 0;
    std::int32_t n_num_cols = 0;
    std::vector<std::int32_t> num_col_indices;
};

// Ascending row indices of a sample stratified by label: every non-empty
// stratum keeps ceil(size x fraction) rows (at least one), drawn by its own
// seeded engine, so the sample does not depend on threads or stratum order.
std::vector<std::int32_t> stratified_adaptive_rows(const std::vector<std::int32_t>& labels, std::int64_t n_cls,
                                                   double fraction, std::uint64_t seed);

// Labels and class count for the elbow rule: each label in [0, n_cls) becomes
// its rank among those present (ascending), every other label -1, and the
// class count becomes the number present. The rule counts only labels in
// range and sums its entropies over the present classes in label order, so
// its scores are unchanged while its joint table no longer grows with the
// label values. A negative n_cls is passed through for the rule to refuse.
struct ElbowLabels {
    std::vector<std::int32_t> labels;
    std::int32_t n_cls = 0;
};
ElbowLabels elbow_labels(const std::vector<std::int32_t>& labels, std::int64_t n_cls);

// The numeric columns of a matrix with p columns: those not flagged in is_cat,
// ascending.
std::vector<std::int32_t> numeric_columns(std::int64_t p, const FlagView& is_cat);

// Before the edges of the columns for which the elbow rule chose more bins
// than their sample has rows, the memory guard is asked for those edges:
// 8 x largest_edge_count bytes for each column built at once. As many columns
// run at once as the team has pieces for them and the budget holds, so
// whether a call is admitted does not depend on the thread count: it is
// refused only when one column's edges cannot fit. Returns how many columns
// run at once. Throws NativeMemoryError.
std::size_t ensure_long_edges_fit(std::int64_t largest_edge_count, std::size_t columns, const Team& team);

// y must hold at least X.rows labels.
AdaptiveBinResult select_adaptive_bins_cpp(const RowMajorView<double>& X_num, const LabelView& y, std::int32_t n_cls,
                                           const FlagView& is_cat, const std::vector<std::int32_t>& candidates,
                                           double ratio, double adaptive_binning_sample_frac,
                                           std::uint64_t adaptive_binning_sample_random_state);

}  // namespace tanvor
