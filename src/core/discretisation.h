// Quantile discretisation of numeric columns and the choice of their bin
// count. Edges are ascending, distinct and at least two; codes follow the
// bin-code rule of core/bin_code.h.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/measures.h"

namespace tanvor {

// Quantile edges of the finite values by linear interpolation, and the code of
// every value in input order. A bin count below 1 is taken as one bin.
std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& values, std::int32_t nb);

// Bin count of a column, at least 2: min(B, n_unique - 1) (2 when below 3)
// for a fixed B, or for B = -1 the count in 2 .. 20 whose bins give the
// largest gain (ig_col_cpp) about the labels, the smaller count on ties.
std::int32_t choose_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                           std::int32_t n_classes, std::int32_t B, std::int32_t n_unique);

// The bin count of choose_nb_cpp and, for that count, the codes and edges of
// kbins_cpp, bit for bit, from one ordering of the values (automatic mode
// also reuses the one coding that scored the counts).
struct QuantileCoding {
    std::int32_t chosen_nb = 2;
    std::vector<std::int32_t> codes;
    std::vector<double> edges;
};
QuantileCoding quantile_bins_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                                 std::int32_t n_classes, std::int32_t B, std::int32_t n_unique);

// quantile_bins_cpp with the caller's buffers, for callers that code many
// columns in turn: `finite` holds the finite values of `values` in input
// order on entry and is left reordered; out's vectors are replaced in the
// memory they already hold.
void quantile_bins_into(const std::vector<double>& values, std::vector<double>& finite,
                        const std::vector<std::int32_t>& labels, std::int32_t n_classes, std::int32_t B,
                        std::int32_t n_unique, QuantileCoding& out);

// Elbow rule: walks the candidate counts in the given order and stops when the
// relative gain in label information (bits) falls below stop_ratio. Replaces
// edges_out with the quantile edges of the chosen count and scores_out with
// one score per candidate examined; returns the chosen count. A candidate
// below 1 scores 0 and, if chosen, gets the edges of one bin.
std::int32_t elbow_stop_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                               std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio,
                               std::vector<double>& edges_out, std::vector<double>& scores_out);

// The elbow rule in its two steps, for callers that ask the memory guard
// between them: the chosen count is the caller's candidate, not bounded by
// the data, and so is the size of its edges. The walk scores the candidates
// and keeps the column's finite values ascending; elbow_edges reads the
// chosen count's edges from them, as elbow_stop_nb_cpp returns them.
struct ElbowChoice {
    std::int32_t chosen = 2;
    std::vector<double> scores;  // one per candidate examined
    std::vector<double> sorted;  // the finite values, ascending
    // Entries elbow_edges allocates: 2 without a finite value, else
    // max(chosen, 1) + 1 (equal edges are merged afterwards).
    std::int64_t edge_count() const;
};
ElbowChoice elbow_walk(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                       std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio);
std::vector<double> elbow_edges(const ElbowChoice& choice);

}  // namespace tanvor
