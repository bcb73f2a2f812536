// The per-column elbow choice on a stratified sample, shared by adaptive bin
// selection and the adaptive fused path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/discretisation.h"
#include "core/input_views.h"
#include "core/parallel.h"
#include "core/thread_slots.h"
#include "fused_l1/adaptive_bins.h"

namespace tanvor {

// cols and num_col_indices of the given numeric columns (X_codes_flat stays
// empty). row_labels holds one label per row of X.
template <class T>
AdaptiveBinResult choose_adaptive_columns(const RowMajorView<T>& X, const std::vector<std::int32_t>& row_labels,
                                          std::int64_t n_cls, const std::vector<std::int32_t>& numeric,
                                          const std::vector<std::int32_t>& candidates, double ratio, double sample_frac,
                                          std::uint64_t sample_seed) {
    const std::vector<std::int32_t> sample = stratified_adaptive_rows(row_labels, n_cls, sample_frac, sample_seed);
    std::vector<std::int32_t> sample_labels(sample.size());
    for (std::size_t s = 0; s < sample.size(); ++s) sample_labels[s] = row_labels[static_cast<std::size_t>(sample[s])];
    const ElbowLabels elbow = elbow_labels(sample_labels, n_cls);
    const std::int32_t m = static_cast<std::int32_t>(numeric.size());

    const bool parallel = m >= 2;
    AdaptiveBinResult result;
    result.n_rows = static_cast<std::int32_t>(X.rows);
    result.n_num_cols = m;
    result.cols.resize(static_cast<std::size_t>(m));
    result.num_col_indices.resize(static_cast<std::size_t>(m));
    // Edges no longer than a column's sample buffer are built in the loop,
    // which holds that much per column already. Longer ones are sized by the
    // caller's candidates alone: their columns wait with their sorted values
    // until the memory guard has been asked for them.
    const std::int64_t loop_edge_count = static_cast<std::int64_t>(sample.size()) + 1;
    std::vector<ElbowChoice> waiting(static_cast<std::size_t>(m));
    {
        // One sample buffer per column in flight.
        ThreadSlots<std::vector<double>> sample_values(parallel, m);
        for (std::vector<double>& values : sample_values) values.resize(sample.size());
        parallel_for(m, LoopOptions{parallel, Schedule::NonmonotonicDynamic, 1}, [&](std::int64_t k) {
            const std::int32_t col = numeric[k];
            std::vector<double>& values = sample_values.local();
            for (std::size_t s = 0; s < sample.size(); ++s) values[s] = static_cast<double>(X.at(sample[s], col));
            ElbowChoice choice = elbow_walk(values, elbow.labels, elbow.n_cls, candidates, ratio);
            ColAdaptResult& out = result.cols[k];
            out.chosen_b = choice.chosen;
            out.ig_scores = std::move(choice.scores);
            if (choice.edge_count() <= loop_edge_count)
                out.edges = elbow_edges(choice);
            else
                waiting[k] = std::move(choice);
            result.num_col_indices[k] = col;
        });
    }

    std::vector<std::int64_t> long_cols;
    std::int64_t largest = 0;
    for (std::int64_t k = 0; k < m; ++k)
        if (result.cols[k].edges.empty()) {
            long_cols.push_back(k);
            largest = std::max(largest, waiting[k].edge_count());
        }
    if (!long_cols.empty()) {
        const std::size_t at_once = ensure_long_edges_fit(largest, long_cols.size());
        for (std::size_t start = 0; start < long_cols.size(); start += at_once) {
            const std::size_t batch = std::min(at_once, long_cols.size() - start);
            parallel_for(static_cast<std::int64_t>(batch), LoopOptions{batch >= 2, Schedule::Dynamic, 1},
                         [&](std::int64_t b) {
                             const std::int64_t k = long_cols[start + static_cast<std::size_t>(b)];
                             result.cols[k].edges = elbow_edges(waiting[k]);
                             waiting[k] = ElbowChoice{};
                         });
        }
    }
    release_worker_heap();
    return result;
}

}  // namespace tanvor
