// Labels, information gains and top-K bookkeeping of the fused single-item
// fit. Every gain follows the miners' rule (core/entropy.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/input_views.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// The labels of one fit. Count tables are indexed by `cls`, the rank of a
// label among the non-negative labels present (ascending, so every entropy
// sums its terms in label order and stays bit-identical), which bounds them by
// the row count whatever the label values. Correlations and the categorical
// sign test read the label values themselves (`raw`).
struct L1Labels {
    std::vector<std::int32_t> raw;           // low 32 bits of each y, as a signed value
    std::vector<std::int32_t> cls;           // class index, -1 for a negative label
    std::int64_t n_cls = 1;                  // max(0, largest label) + 1
    std::vector<std::int32_t> class_counts;  // rows per present class
};

// Reads the first n labels of y (the caller guarantees them).
L1Labels make_l1_labels(const LabelView& y, std::int64_t n);

// Gain of one item from the scan's counts: all n rows are the parent, the
// item's rows the child; NaN when the item covers every row. Not clamped.
// scratch receives the out-of-item counts.
double l1_ig_scratch(const std::vector<std::int32_t>& class_counts, const std::int32_t* in_counts, std::int32_t support,
                     std::int32_t n, std::vector<std::int32_t>& scratch);

// Gain of a 0/1 row indicator, clamped below at 0 (NaN gives 0).
double l1_ig_binary_indicator(const L1Labels& labels, const std::vector<std::uint8_t>& indicator);

// Gain of a per-row code vector (-1 = no code), clamped below at 0.
double l1_ig_multicodes(const std::vector<std::int32_t>& codes, const L1Labels& labels);

// The same gain in the caller's room for its rows per code and joint counts
// (codes up to `codes` x the labels' classes); false, with no gain, when the
// codes need more room and it may not grow.
struct CodeGainRoom {
    std::vector<std::int64_t> rows;
    std::vector<std::int32_t> joint;
    void reserve(std::size_t codes, std::size_t n_classes) {
        rows.reserve(codes);
        joint.reserve(codes * n_classes);
    }
};
bool l1_ig_multicodes(const std::vector<std::int32_t>& codes, const L1Labels& labels, CodeGainRoom& room, bool may_grow,
                      double& gain);

std::string l1_dummy_name(const std::string& column_name, const std::string& category);

// Offers {utility, [item], ig} to the K-bounded utility heap (the shared
// tie-free rule) and keeps threshold at the root once the heap is full.
void l1_save(std::vector<PatternEntry>& heap, double& threshold, std::int32_t K, std::int32_t item, double utility,
             double ig);

// riu_thresh's rule on the fit's own utilities: the K-th largest, the
// smallest when K exceeds the items, 0.0 for K < 1 or no items.
double l1_initial_threshold(const std::vector<double>& riu, std::int32_t K);

// Item indices by larger RIU first, the larger index first on ties.
std::vector<std::int32_t> riu_descending_order(const std::vector<double>& riu);

// Final pattern order: larger utility first, the lexicographically smaller
// item list first on ties.
void sort_utility_descending(std::vector<PatternEntry>& patterns);

// Each item's utility over its rows: its bin utility added once per row, as a
// row-by-row scan adds it, so the sum does not depend on how the rows were
// split between threads.
std::vector<double> item_utility_sums(const std::vector<double>& item_utility,
                                      const std::vector<std::int32_t>& support);

// Per-item sums of one scan: support, real utility, class counts (row-major,
// class_counts.size() per item).
struct L1ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<double> riu;
    std::vector<std::int32_t> class_counts;
};

// The top K items by utility whose gain over all n rows exceeds G, in the
// final pattern order. Items are visited by descending utility from the K-th
// largest down, so the heap never replaces an entry and nothing below the
// initial threshold is considered, even when stronger items fail the gate.
std::vector<PatternEntry> select_l1_patterns(const L1ItemCounts& items, const std::vector<std::int32_t>& class_counts,
                                             std::int32_t n, std::int32_t K, double G);

}  // namespace tanvor
