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
#include "core/team.h"
#include "core/thread_slots.h"
#include "fused_l1/adaptive_bins.h"

namespace tanvor {

// The bins of a chosen count: a count below 1 is one bin.
inline std::int64_t bins_of_count(std::int32_t chosen) { return chosen < 1 ? 1 : chosen; }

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

    // One team for the columns, and for the long edges, which are some of them.
    const Team team(m >= 2);
    AdaptiveBinResult result;
    result.n_rows = static_cast<std::int32_t>(X.rows);
    result.n_num_cols = m;
    result.cols.resize(static_cast<std::size_t>(m));
    result.num_col_indices.resize(static_cast<std::size_t>(m));
    // Edges no longer than a column's sample buffer are built in the loop,
    // which holds that much per column already. Longer ones are sized by the
    // caller's candidates alone: their columns wait until the memory guard
    // has been asked for them.
    const std::int64_t loop_edge_count = static_cast<std::int64_t>(sample.size()) + 1;
    std::int64_t most_edges = 2;
    for (std::int32_t c : candidates) most_edges = std::max<std::int64_t>(most_edges, bins_of_count(c) + 1);
    const std::size_t n_values = sample.size();
    const std::size_t n_classes = static_cast<std::size_t>(std::max(elbow.n_cls, 0));
    std::vector<std::uint8_t> long_edges(static_cast<std::size_t>(m), 0);  // bytes: written by different threads
    struct ElbowSlot {
        std::vector<double> values;  // the column's sampled values
        ElbowRoom room;
    };
    // Gathers column k's sample into the slot; true when its values are read.
    auto gather = [&](std::int64_t k, ElbowSlot& slot) {
        const std::int32_t col = numeric[k];
        if (!fit_reserved(slot.values, n_values, slot.room.may_grow)) return false;
        for (std::size_t s = 0; s < n_values; ++s) slot.values[s] = static_cast<double>(X.at(sample[s], col));
        return true;
    };
    {
        // Every buffer a worker fills is reserved here; a column that needs
        // more is chosen again on this thread after the loop.
        ThreadSlots<ElbowSlot> slots(team, m);
        for (ElbowSlot& slot : slots) {
            slot.values.reserve(n_values);
            if (team.parallel()) slot.room.reserve(n_values, n_classes, candidates.size());
        }
        if (team.parallel())
            for (ColAdaptResult& out : result.cols) {
                out.ig_scores.reserve(candidates.size());
                out.edges.reserve(static_cast<std::size_t>(std::min(most_edges, loop_edge_count)));
            }
        auto choose = [&](std::int64_t k, ElbowSlot& slot) {
            const bool grow = slot.room.may_grow;
            if (!gather(k, slot) || !elbow_walk(slot.values, elbow.labels, elbow.n_cls, candidates, ratio, slot.room))
                return false;
            const ElbowChoice& choice = slot.room.choice;
            ColAdaptResult& out = result.cols[k];
            if (!fit_reserved(out.ig_scores, choice.scores.size(), grow)) return false;
            std::copy(choice.scores.begin(), choice.scores.end(), out.ig_scores.begin());
            out.chosen_b = choice.chosen;
            long_edges[k] = choice.edge_count() > loop_edge_count;
            if (!long_edges[k] && !elbow_edges(choice, out.edges, grow)) return false;
            result.num_col_indices[k] = numeric[k];
            return true;
        };
        WorkerReturns returns(m);
        team.run(m, Schedule::NonmonotonicDynamic, 1, [&](std::int64_t k) {
            if (!choose(k, slots.local())) returns.hand_back(k);
        });
        returns.for_each_handed_back([&](std::int64_t k) {
            ElbowSlot& own = slots[0];
            own.room.may_grow = true;
            (void)choose(k, own);
        });
    }

    std::vector<std::int64_t> long_cols;
    std::int64_t largest = 0;
    for (std::int64_t k = 0; k < m; ++k)
        if (long_edges[k]) {
            long_cols.push_back(k);
            largest = std::max(largest, bins_of_count(result.cols[k].chosen_b) + 1);
        }
    if (!long_cols.empty()) {
        const std::size_t at_once = ensure_long_edges_fit(largest, long_cols.size(), team);
        for (std::size_t start = 0; start < long_cols.size(); start += at_once) {
            const std::size_t batch = std::min(at_once, long_cols.size() - start);
            // The edges the guard admitted, and each column's sorted values
            // again, in room made here.
            for (std::size_t b = 0; b < batch; ++b) {
                ColAdaptResult& out = result.cols[long_cols[start + b]];
                out.edges.reserve(static_cast<std::size_t>(bins_of_count(out.chosen_b) + 1));
            }
            ThreadSlots<ElbowSlot> slots(team, static_cast<std::int64_t>(batch));
            for (ElbowSlot& slot : slots) {
                slot.values.reserve(n_values);
                if (team.parallel()) slot.room.reserve(n_values, 0, 0);
            }
            auto edges_of = [&](std::int64_t k, ElbowSlot& slot) {
                ElbowChoice& choice = slot.room.choice;
                if (!gather(k, slot) ||
                    !sorted_finite_values(slot.values, elbow.labels, elbow.n_cls, candidates.size(), slot.room))
                    return false;
                choice.chosen = result.cols[k].chosen_b;
                return elbow_edges(choice, result.cols[k].edges, slot.room.may_grow);
            };
            WorkerReturns returns(static_cast<std::int64_t>(batch));
            team.run(static_cast<std::int64_t>(batch), Schedule::Dynamic, 1, [&](std::int64_t b) {
                if (!edges_of(long_cols[start + static_cast<std::size_t>(b)], slots.local())) returns.hand_back(b);
            });
            ElbowSlot& own = slots[0];
            own.room.may_grow = true;
            returns.for_each_handed_back(
                [&](std::int64_t b) { (void)edges_of(long_cols[start + static_cast<std::size_t>(b)], own); });
        }
    }
    return result;
}

}  // namespace tanvor
