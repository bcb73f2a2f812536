// The utility list of the recursive miner and the gains from class counts
// that the miners share (the rule itself: core/entropy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/entropy.h"

namespace tanvor {

// The gain from class counts the caller already has: 0.0 unless
// 1 <= n_child <= n_parent, NaN when the child is the whole parent.
double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                                 const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent);
// The same with the rest counts in `rest` (room for the parent's classes), for
// loops that must not allocate.
double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                                 const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent,
                                                 std::int32_t* rest);

// The gain UL::compute_ig gives a child of n_child rows with these class
// counts against a parent population of n_parent rows: 0.0 without rows on
// either side, NaN when the child is the whole parent.
double information_gain_of_child(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                 const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent);

// Adds the class counts of a population of row ids to counts (one entry per
// class); rows without a label in [0, counts.size()) count in no class.
void add_class_counts(const std::vector<std::int32_t>& row_ids, const std::vector<std::int32_t>& labels,
                      std::vector<std::int32_t>& counts);

struct El {
    std::int32_t tid;
    double iu;
    double ru;
};

class UL {
  public:
    std::int32_t item = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    double ig = 0.0;
    std::vector<El> els;
    std::vector<std::int32_t> tids;
    std::vector<double> iu;
    std::vector<double> ru;
    bool sealed = false;

    UL() = default;
    explicit UL(std::int32_t item_id) : item(item_id) {}

    // Rows must be added in increasing tid.
    void add(std::int32_t tid, double row_iu, double row_ru);
    void seal();
    void seal_from_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_iu,
                          std::vector<double>&& new_ru);
    // seal_from_arrays for a caller that summed new_iu and new_ru front to
    // back while filling them; no element list is built.
    void seal_summed(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_iu, std::vector<double>&& new_ru,
                     double new_sum_iu, double new_sum_ru);
    // Gain of this list's rows against the parent list's rows, or against every
    // labelled row when parent is null.
    void compute_ig(const UL* parent, const std::vector<std::int32_t>& labels, std::int32_t n_cls);
};

}  // namespace tanvor
