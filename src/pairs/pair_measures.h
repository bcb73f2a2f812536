// Information measures of the pair component, all in bits. Every logarithm
// carries 1e-15 inside it, so a one-class distribution has an entropy of about
// -1.6e-15 rather than 0; gains of pure bins therefore sit slightly above the
// label entropy, and callers depend on that.
//
// Labels are dense class numbers (dense_class_labels) and K their count, so
// every table below is bounded by the row count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tanvor {

// Labels recoded to dense classes by the one recoding (core/dense_classes.h):
// the distinct non-negative labels present, numbered 0..D-1 in ascending
// order; a negative label becomes -1 and belongs to no class.
struct DenseLabels {
    std::vector<std::int64_t> classes;  // one per row, -1 for no class
    std::int64_t n_classes = 1;         // at least 1, as the raw rule gives
};

DenseLabels dense_class_labels(const std::int64_t* labels, std::int64_t n);

// The class count of the raw labels, max(largest label + 1, 1) with the largest
// label floored at 0, saturating at INT64_MAX instead of overflowing. Only for
// decisions that depend on the count itself; tables use dense_class_labels.
std::int64_t saturating_class_count(const std::int64_t* labels, std::int64_t n);

// Count vectors of the measures below. A caller that measures many times in a
// parallel loop keeps one per thread, reserved on the calling thread: assign()
// within the reserved capacity reuses it, so the workers allocate nothing.
struct MeasureCounts {
    std::vector<std::int64_t> classes;
    std::vector<std::int64_t> joint;
    std::vector<std::int64_t> totals;

    void reserve(std::int64_t ncodes, std::int64_t K);
};

// A row of a derived column: its value and its label.
using ValueLabel = std::pair<double, std::int64_t>;

// Entropy of the labels in [0, K); the probabilities divide by all n rows,
// including those whose label is in no class. 0 when n <= 0 or K <= 0.
double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K, MeasureCounts& counts);
double entropy_labels(const ValueLabel* rows, std::int64_t n, std::int64_t K, MeasureCounts& counts);
double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K);

// Sum over the rows r with T[r] > 0, in ascending r, of (T[r] / total) * H_r.
double conditional_entropy_from_table(const std::vector<std::int64_t>& joint, const std::vector<std::int64_t>& totals,
                                      std::int64_t K, std::int64_t total);

// Gain of the codes about the labels, given the caller's label entropy; a
// missing code (-1) counts as code 0. The code weights divide by all n rows,
// so rows in no class make them sum to less than 1. Not clamped.
double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K, double H_y,
                   MeasureCounts& counts);
double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K, double H_y);

// Gain over the valid rows only (0 <= code < ncodes and label in [0, K)),
// clamped at 0; fewer than three valid rows or a one-class sample give 0.
// Defined for int8_t and int32_t codes.
template <class Code>
double marginal_ig_skip_missing(const Code* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                                std::int64_t ncodes, MeasureCounts& counts);
template <class Code>
double marginal_ig_skip_missing(const Code* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                                std::int64_t ncodes);

// Puts cuts in counting order. A value's code is the number of cuts less than
// or equal to it (a value equal to a cut goes to the upper bin); interpolated
// cuts can come out of order by an ulp, and the count does not depend on their
// order, so out-of-order cuts are sorted before the binary search.
void order_cuts_for_counting(std::vector<double>& cuts);

inline std::int32_t code_by_cuts(const std::vector<double>& counting_cuts, double v) {
    return static_cast<std::int32_t>(std::upper_bound(counting_cuts.begin(), counting_cuts.end(), v) -
                                     counting_cuts.begin());
}

// The gain of the codes that counting cuts give rows sorted ascending by value:
// the codes rise along the rows, so one sweep counts them without a code
// vector or a search per row.
double ascending_rows_ig(const ValueLabel* rows, std::int64_t n, const std::vector<double>& counting_cuts,
                         std::int64_t K, double H_y, MeasureCounts& counts);

// Working vectors of the quantile coding, kept per thread like MeasureCounts:
// the sorted finite values (at most n) and the cuts (fewer than nb).
struct FixedQuantileScratch {
    std::vector<double> sorted;
    std::vector<double> cuts;

    void reserve(std::int64_t n, std::int32_t nb);
};

// Fixed-count quantile codes of one column, values[i * stride] for i in
// [0, n), into codes[0..n), -1 for a non-finite value. With no more distinct
// values than bins a value's code is its rank among the distinct values;
// otherwise nb - 1 cuts are interpolated over the sorted finite values with
// their repetitions, (j / nb) formed first. Codes lie in [-1, nb), so Code
// needs room for nb - 1. Defined for int8_t and int32_t codes.
template <class Code>
void continuous_to_quantile_codes_fixed(const double* values, std::int64_t stride, std::int64_t n, std::int32_t nb,
                                        FixedQuantileScratch& scratch, Code* codes);

std::vector<std::int32_t> continuous_to_quantile_codes_fixed(const double* values, std::int64_t n, std::int32_t nb);

}  // namespace tanvor
