// Quantile discretisation of numeric columns and the choice of their bin
// count. Edges are ascending, distinct and at least two; codes follow the
// bin-code rule of core/bin_code.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/dense_classes.h"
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

// The labels' dense classes (over the first n) and entropy, which automatic
// mode reads for every column of a call.
struct QuantileLabels {
    QuantileLabels(const std::vector<std::int32_t>& labels, std::size_t n);
    DenseClasses classes;
    double entropy;
};

// Room for quantile_bins_into. Grown as needed by default; a thread that may
// not allocate gets one reserve()d on the calling thread with may_grow then
// set false, and quantile_bins_into returns false for a column that needs
// more than that (a count above B, or more classes than automatic mode's
// table was reserved for). `labels`, when set, must be the QuantileLabels of
// the call's labels; without it automatic mode works them out, allocating.
struct QuantileScratch {
    bool may_grow = true;
    const QuantileLabels* labels = nullptr;
    std::vector<double> sorted;
    std::vector<std::int64_t> ranks;
    // Automatic mode: the counts scored, their edges, the union of their
    // interior edges, the gains, and the table of cells by classes.
    std::vector<std::int32_t> counts;
    std::vector<std::vector<double>> count_edges;
    std::vector<double> cut;
    std::vector<double> gains;
    std::size_t best = 0;
    bool cells_coded = false;
    std::vector<std::int64_t> cell_rows;
    std::vector<std::int64_t> cell_class;
    std::vector<std::uint8_t> cell_of_value;
    std::vector<std::int64_t> bin_class;
    std::vector<std::int32_t> code_of_cell;

    // Room for columns of n_values values, the bin count B and n_classes
    // dense classes.
    void reserve(std::size_t n_values, std::int32_t B, std::size_t n_classes);
};

// quantile_bins_cpp with the caller's buffers, for callers that code many
// columns in turn: `finite` holds the finite values of `values` in input
// order on entry and is left reordered; out's vectors are replaced in the
// memory they already hold. False (out unfinished) only when the scratch may
// not grow and the column needs more.
bool quantile_bins_into(const std::vector<double>& values, std::vector<double>& finite,
                        const std::vector<std::int32_t>& labels, std::int32_t n_classes, std::int32_t B,
                        std::int32_t n_unique, QuantileScratch& scratch, QuantileCoding& out);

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

// The walk in the caller's room, for a thread that may not allocate: labels
// already numbered as classes in [0, n_classes) (others count in no class),
// the choice left in room.choice. reserve() sizes it for samples of n_values
// values, n_classes classes and n_candidates candidates and forbids growth;
// a walk that needs more (a negative class count among it) returns false.
struct ElbowPair {
    double value;
    std::int32_t label;  // class, -1 for none
};
struct ElbowRoom {
    bool may_grow = true;
    std::vector<ElbowPair> pairs;
    std::vector<double> stat_edges;
    std::vector<double> counts;
    std::vector<std::size_t> touched;
    std::vector<double> class_rows;
    std::vector<std::size_t> all_classes;
    ElbowChoice choice;
    void reserve(std::size_t n_values, std::size_t n_classes, std::size_t n_candidates);
};
bool elbow_walk(const std::vector<double>& values, const std::vector<std::int32_t>& class_labels,
                std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio,
                ElbowRoom& room);
// The finite values ascending in room.choice.sorted, as elbow_walk orders
// them for n_candidates candidates.
bool sorted_finite_values(const std::vector<double>& values, const std::vector<std::int32_t>& class_labels,
                          std::int32_t n_classes, std::size_t n_candidates, ElbowRoom& room);
// elbow_edges into edges; false when they need more room and it may not grow.
bool elbow_edges(const ElbowChoice& choice, std::vector<double>& edges, bool may_grow);

}  // namespace tanvor
