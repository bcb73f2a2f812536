// The per-column elbow choice on a stratified sample, shared by adaptive bin
// selection and the adaptive fused path. Each caller names its own critical
// section, so the two column loops never serialise on one lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/discretisation.h"
#include "core/input_views.h"
#include "core/parallel.h"
#include "fused_l1/adaptive_bins.h"
#include "fused_l1/column_loop_memory.h"

namespace tanvor {

// cols and num_col_indices of every numeric column (X_codes_flat stays
// empty). row_labels holds one label per row of X.
template <class Critical, class T>
AdaptiveBinResult choose_adaptive_columns(const RowMajorView<T>& X, const std::vector<std::int32_t>& row_labels,
                                          std::int64_t n_cls, const FlagView& is_cat,
                                          const std::vector<std::int32_t>& candidates, double ratio, double sample_frac,
                                          std::uint64_t sample_seed) {
    const std::vector<std::int32_t> sample = stratified_adaptive_rows(row_labels, n_cls, sample_frac, sample_seed);
    std::vector<std::int32_t> sample_labels(sample.size());
    for (std::size_t s = 0; s < sample.size(); ++s) sample_labels[s] = row_labels[static_cast<std::size_t>(sample[s])];
    const ElbowLabels elbow = elbow_labels(sample_labels, n_cls);

    std::vector<std::int32_t> numeric;
    for (std::int64_t j = 0; j < X.cols; ++j)
        if (!is_cat.set(j)) numeric.push_back(static_cast<std::int32_t>(j));
    const std::int32_t m = static_cast<std::int32_t>(numeric.size());

    const bool parallel = m >= 2;
    AdaptiveBinResult result;
    result.n_rows = static_cast<std::int32_t>(X.rows);
    result.n_num_cols = m;
    result.cols.resize(static_cast<std::size_t>(m));
    result.num_col_indices.resize(static_cast<std::size_t>(m));
    if (m > 0) ensure_adaptive_edges_fit(candidates, ColumnLoopBuffers<double>::columns_in_flight(m, parallel));
    {
        ColumnLoopBuffers<double> sample_values(m, parallel, sample.size());
        parallel_for<Critical>(m, LoopOptions{parallel, Schedule::NonmonotonicDynamic, 1}, [&](std::int64_t k) {
            const std::int32_t col = numeric[k];
            std::vector<double>& values = sample_values.of(k);
            for (std::size_t s = 0; s < sample.size(); ++s) values[s] = static_cast<double>(X.at(sample[s], col));
            std::vector<double> edges;
            std::vector<double> scores;
            ColAdaptResult& out = result.cols[k];
            out.chosen_b = elbow_stop_nb_cpp(values, elbow.labels, elbow.n_cls, candidates, ratio, edges, scores);
            out.edges = std::move(edges);
            out.ig_scores = std::move(scores);
            result.num_col_indices[k] = col;
        });
    }
    release_worker_heap();
    return result;
}

}  // namespace tanvor
