// Information measures of the pair component, all in bits. Every logarithm
// carries 1e-15 inside it, so a one-class distribution has an entropy of about
// -1.6e-15 rather than 0; gains of pure bins therefore sit slightly above the
// label entropy, and callers depend on that.
//
// Internal linkage, like the rest of the pair component: included by
// pairs_bind.cpp and by the C++ tests of these measures.
// Labels are dense class numbers (dense_class_labels) and K their count, so
// every table below is bounded by the row count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/dense_classes.h"
#include "core/entropy.h"

namespace {

// Labels recoded to dense classes by the one recoding (core/dense_classes.h):
// the distinct non-negative labels present, numbered 0..D-1 in ascending
// order; a negative label becomes -1 and belongs to no class.
struct DenseLabels {
    std::vector<std::int64_t> classes;  // one per row, -1 for no class
    std::int64_t n_classes = 1;         // at least 1, as the raw rule gives
};

inline DenseLabels dense_class_labels(const std::int64_t* labels, std::int64_t n) {
    const std::size_t rows = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    const tanvor::DenseClasses recoding(labels, rows);
    DenseLabels out;
    out.classes.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) out.classes[i] = recoding(labels[i]);
    out.n_classes = std::max<std::int64_t>(static_cast<std::int64_t>(recoding.n_classes()), 1);
    return out;
}

// The class count of the raw labels, max(largest label + 1, 1) with the largest
// label floored at 0, saturating at INT64_MAX instead of overflowing. Only for
// decisions that depend on the count itself; tables use dense_class_labels.
inline std::int64_t saturating_class_count(const std::int64_t* labels, std::int64_t n) {
    std::int64_t largest = 0;
    for (std::int64_t i = 0; i < n; ++i) largest = std::max(largest, labels[i]);
    if (largest == std::numeric_limits<std::int64_t>::max()) return largest;
    return largest + 1;
}

// Count vectors of the measures below. A caller that measures many times in a
// parallel loop keeps one per thread, reserved on the calling thread: assign()
// within the reserved capacity reuses it, so the workers allocate nothing.
struct MeasureCounts {
    std::vector<std::int64_t> classes;
    std::vector<std::int64_t> joint;
    std::vector<std::int64_t> totals;

    void reserve(std::int64_t ncodes, std::int64_t K) {
        classes.reserve(static_cast<std::size_t>(K));
        joint.reserve(static_cast<std::size_t>(ncodes * K));
        totals.reserve(static_cast<std::size_t>(ncodes));
    }
};

// A row of a derived column: its value and its label.
using ValueLabel = std::pair<double, std::int64_t>;

// Entropy of the labels in [0, K), label_at(i) being row i's; the
// probabilities divide by all n rows, including those whose label is in no
// class.
template <class LabelAt>
double entropy_of_labels(std::int64_t n, std::int64_t K, MeasureCounts& counts, LabelAt&& label_at) {
    if (n <= 0 || K <= 0) return 0.0;
    counts.classes.assign(static_cast<std::size_t>(K), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t label = label_at(i);
        if (label >= 0 && label < K) ++counts.classes[label];
    }
    return tanvor::entropy_bits_eps15(counts.classes.data(), K, n);
}

inline double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K, MeasureCounts& counts) {
    return entropy_of_labels(n, K, counts, [labels](std::int64_t i) { return labels[i]; });
}

inline double entropy_labels(const ValueLabel* rows, std::int64_t n, std::int64_t K, MeasureCounts& counts) {
    return entropy_of_labels(n, K, counts, [rows](std::int64_t i) { return rows[i].second; });
}

inline double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K) {
    MeasureCounts counts;
    return entropy_labels(labels, n, K, counts);
}

// Sum over the rows r with T[r] > 0, in ascending r, of (T[r] / total) * H_r.
inline double conditional_entropy_from_table(const std::vector<std::int64_t>& joint,
                                             const std::vector<std::int64_t>& totals, std::int64_t K,
                                             std::int64_t total) {
    double cond = 0.0;
    for (std::size_t r = 0; r < totals.size(); ++r) {
        if (totals[r] <= 0) continue;
        const double weight = static_cast<double>(totals[r]) / static_cast<double>(total);
        cond += weight * tanvor::entropy_bits_eps15(joint.data() + static_cast<std::int64_t>(r) * K, K, totals[r]);
    }
    return cond;
}

// Gain about the labels, given the caller's label entropy, of the codes that
// fill(count) reports by calling count(code, label) once per row, with
// 0 <= code < ncodes. The code weights divide by all n rows, so rows in no
// class make them sum to less than 1. Not clamped. A code no row holds adds
// nothing, so ncodes may exceed the largest code.
template <class Fill>
double gain_of_codes(std::int64_t ncodes, std::int64_t n, std::int64_t K, double H_y, MeasureCounts& counts,
                     Fill&& fill) {
    counts.joint.assign(static_cast<std::size_t>(ncodes * std::max<std::int64_t>(K, 0)), 0);
    counts.totals.assign(static_cast<std::size_t>(ncodes), 0);
    fill([&](std::int64_t code, std::int64_t label) {
        if (label < 0 || label >= K) return;
        ++counts.joint[code * K + label];
        ++counts.totals[code];
    });
    return H_y - conditional_entropy_from_table(counts.joint, counts.totals, K, n);
}

// Gain of the codes about the labels; a missing code (-1) counts as code 0.
inline double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                          double H_y, MeasureCounts& counts) {
    if (n <= 0) return 0.0;
    std::int64_t largest = 0;
    for (std::int64_t i = 0; i < n; ++i) largest = std::max<std::int64_t>(largest, codes[i]);
    return gain_of_codes(largest + 1, n, K, H_y, counts, [&](auto&& count) {
        for (std::int64_t i = 0; i < n; ++i) count(std::max<std::int64_t>(codes[i], 0), labels[i]);
    });
}

inline double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                          double H_y) {
    MeasureCounts counts;
    return discrete_ig(codes, labels, n, K, H_y, counts);
}

// Gain over the valid rows only (0 <= code < ncodes and label in [0, K)),
// clamped at 0; fewer than three valid rows or a one-class sample give 0.
template <class Code>
double marginal_ig_skip_missing(const Code* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                                std::int64_t ncodes, MeasureCounts& counts) {
    if (n <= 0 || ncodes <= 0 || K <= 0) return 0.0;
    counts.classes.assign(static_cast<std::size_t>(K), 0);
    counts.joint.assign(static_cast<std::size_t>(ncodes * K), 0);
    counts.totals.assign(static_cast<std::size_t>(ncodes), 0);
    std::int64_t valid = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t code = codes[i];
        if (code < 0 || code >= ncodes || labels[i] < 0 || labels[i] >= K) continue;
        ++counts.classes[labels[i]];
        ++counts.joint[code * K + labels[i]];
        ++counts.totals[code];
        ++valid;
    }
    if (valid < 3) return 0.0;
    const double h = tanvor::entropy_bits_eps15(counts.classes.data(), K, valid);
    if (h <= 0.0) return 0.0;
    return std::max(h - conditional_entropy_from_table(counts.joint, counts.totals, K, valid), 0.0);
}

template <class Code>
double marginal_ig_skip_missing(const Code* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                                std::int64_t ncodes) {
    MeasureCounts counts;
    return marginal_ig_skip_missing(codes, labels, n, K, ncodes, counts);
}

// Puts cuts in counting order. A value's code is the number of cuts less than
// or equal to it (a value equal to a cut goes to the upper bin); interpolated
// cuts can come out of order by an ulp, and the count does not depend on their
// order, so out-of-order cuts are sorted before the binary search.
inline void order_cuts_for_counting(std::vector<double>& cuts) {
    if (!std::is_sorted(cuts.begin(), cuts.end())) std::sort(cuts.begin(), cuts.end());
}

inline std::int32_t code_by_cuts(const std::vector<double>& counting_cuts, double v) {
    return static_cast<std::int32_t>(std::upper_bound(counting_cuts.begin(), counting_cuts.end(), v) -
                                     counting_cuts.begin());
}

// The gain of the codes that counting cuts give rows sorted ascending by value:
// the codes rise along the rows, so one sweep counts them without a code
// vector or a search per row.
inline double ascending_rows_ig(const ValueLabel* rows, std::int64_t n, const std::vector<double>& counting_cuts,
                                std::int64_t K, double H_y, MeasureCounts& counts) {
    if (n <= 0) return 0.0;
    const std::int64_t ncodes = static_cast<std::int64_t>(counting_cuts.size()) + 1;
    return gain_of_codes(ncodes, n, K, H_y, counts, [&](auto&& count) {
        std::size_t code = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            while (code < counting_cuts.size() && counting_cuts[code] <= rows[i].first) ++code;
            count(static_cast<std::int64_t>(code), rows[i].second);
        }
    });
}

// Working vectors of the quantile coding, kept per thread like MeasureCounts:
// the sorted finite values (at most n) and the cuts (fewer than nb).
struct QuantileScratch {
    std::vector<double> sorted;
    std::vector<double> cuts;

    void reserve(std::int64_t n, std::int32_t nb) {
        sorted.reserve(static_cast<std::size_t>(n));
        cuts.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(nb, 0, n)));
    }
};

// Fixed-count quantile codes of one column, values[i * stride] for i in
// [0, n), into codes[0..n), -1 for a non-finite value. With no more distinct
// values than bins a value's code is its rank among the distinct values;
// otherwise nb - 1 cuts are interpolated over the sorted finite values with
// their repetitions, (j / nb) formed first. Codes lie in [-1, nb), so Code
// needs room for nb - 1.
template <class Code>
void continuous_to_quantile_codes_fixed(const double* values, std::int64_t stride, std::int64_t n, std::int32_t nb,
                                        QuantileScratch& scratch, Code* codes) {
    std::fill(codes, codes + std::max<std::int64_t>(n, 0), Code{-1});
    std::vector<double>& sorted = scratch.sorted;
    sorted.clear();
    for (std::int64_t i = 0; i < n; ++i)
        if (std::isfinite(values[i * stride])) sorted.push_back(values[i * stride]);
    if (sorted.empty()) return;
    std::sort(sorted.begin(), sorted.end());

    const std::int64_t bins = nb >= 2 ? nb : 1;
    // Only whether the distinct values exceed the bins matters, so the count
    // stops there.
    std::int64_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size() && distinct <= bins; ++i) distinct += sorted[i] != sorted[i - 1];
    if (distinct <= bins) {
        // The values with repetitions are needed only for cuts, so the
        // distinct values replace them in place.
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(values[i * stride]))
                codes[i] = static_cast<Code>(std::lower_bound(sorted.begin(), sorted.end(), values[i * stride]) -
                                             sorted.begin());
        return;
    }
    if (nb < 2) {
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(values[i * stride])) codes[i] = 0;
        return;
    }

    const double last = static_cast<double>(sorted.size() - 1);
    std::vector<double>& cuts = scratch.cuts;
    cuts.clear();
    for (std::int32_t j = 1; j < nb; ++j) {
        const double pos = (static_cast<double>(j) / static_cast<double>(nb)) * last;
        const double lo = std::floor(pos);
        const double hi = std::ceil(pos);
        const double f = pos - lo;
        const double cut = (1.0 - f) * sorted[static_cast<std::size_t>(lo)] + f * sorted[static_cast<std::size_t>(hi)];
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    order_cuts_for_counting(cuts);
    for (std::int64_t i = 0; i < n; ++i)
        if (std::isfinite(values[i * stride])) codes[i] = static_cast<Code>(code_by_cuts(cuts, values[i * stride]));
}

inline std::vector<std::int32_t> continuous_to_quantile_codes_fixed(const double* values, std::int64_t n,
                                                                    std::int32_t nb) {
    std::vector<std::int32_t> codes(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    QuantileScratch scratch;
    continuous_to_quantile_codes_fixed(values, 1, n, nb, scratch, codes.data());
    return codes;
}

}  // namespace
