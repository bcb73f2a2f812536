/*
 * Computes the pair component's entropies and gains in bits, and the fixed-count quantile coding
 * that feeds them. Two private templates do the counting: entropy_of_labels fills a class vector,
 * and gain_of_codes fills a code-by-class joint table with per-code totals that
 * conditional_entropy_from_table turns into a weighted entropy subtracted from the caller's label
 * entropy. The public gains differ only in how they produce (code, label) pairs: a code array, one
 * ascending sweep of sorted rows against counting cuts, or a filtered pass that skips missing
 * codes. Every count lands in a MeasureCounts, the caller's or a fresh one per call, so repeated
 * calls on one object reuse its vectors.
 */
#include "pairs/pair_measures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/dense_classes.h"
#include "core/entropy.h"

namespace tanvor {

namespace {

// label_at(i) is row i's label.
template <class LabelAt>
double entropy_of_labels(std::int64_t n, std::int64_t K, MeasureCounts& counts, LabelAt&& label_at) {
    // Returns before touching counts, so counts.classes keeps whatever it held before.
    if (n <= 0 || K <= 0) return 0.0;
    counts.classes.assign(static_cast<std::size_t>(K), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t label = label_at(i);
        // Labels outside [0, K), -1 among them, are skipped, but the entropy still divides by all
        // n rows: labels 0, 0, 1, -1 give probabilities 0.5 and 0.25.
        if (label >= 0 && label < K) ++counts.classes[label];
    }
    return entropy_bits_eps15(counts.classes.data(), K, n);
}

// Gain about the labels, given the caller's label entropy, of the codes that
// fill(count) reports by calling count(code, label) once per row, with
// 0 <= code < ncodes. A code no row holds adds nothing, so ncodes may exceed
// the largest code.
template <class Fill>
double gain_of_codes(std::int64_t ncodes, std::int64_t n, std::int64_t K, double H_y, MeasureCounts& counts,
                     Fill&& fill) {
    // Cell (code, label) sits at code * K + label; flooring K at 0 keeps a negative K from
    // producing a negative size.
    counts.joint.assign(static_cast<std::size_t>(ncodes * std::max<std::int64_t>(K, 0)), 0);
    counts.totals.assign(static_cast<std::size_t>(ncodes), 0);
    fill([&](std::int64_t code, std::int64_t label) {
        // A row in no class enters neither joint nor totals, yet the conditional entropy still
        // weights by n, so the code weights can sum to less than 1.
        if (label < 0 || label >= K) return;
        ++counts.joint[code * K + label];
        ++counts.totals[code];
    });
    return H_y - conditional_entropy_from_table(counts.joint, counts.totals, K, n);
}

}  // namespace

// With n <= 0 the classes are empty, and the floor at 1 keeps K positive even when no label is
// non-negative.
DenseLabels dense_class_labels(const std::int64_t* labels, std::int64_t n) {
    const std::size_t rows = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    const DenseClasses recoding(labels, rows);
    DenseLabels out;
    out.classes.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) out.classes[i] = recoding(labels[i]);
    out.n_classes = std::max<std::int64_t>(static_cast<std::int64_t>(recoding.n_classes()), 1);
    return out;
}

// Starting largest at 0 makes all-negative labels, or n <= 0, give 1; labels 2, 5, -1 give 6.
std::int64_t saturating_class_count(const std::int64_t* labels, std::int64_t n) {
    std::int64_t largest = 0;
    for (std::int64_t i = 0; i < n; ++i) largest = std::max(largest, labels[i]);
    // Returning INT64_MAX itself avoids the overflow that adding 1 would cause.
    if (largest == std::numeric_limits<std::int64_t>::max()) return largest;
    return largest + 1;
}

// Sizes the buffers for ncodes codes by K classes, so later assign() calls up to these sizes reuse
// them.
void MeasureCounts::reserve(std::int64_t ncodes, std::int64_t K) {
    classes.reserve(static_cast<std::size_t>(K));
    joint.reserve(static_cast<std::size_t>(ncodes * K));
    totals.reserve(static_cast<std::size_t>(ncodes));
}

double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K, MeasureCounts& counts) {
    return entropy_of_labels(n, K, counts, [labels](std::int64_t i) { return labels[i]; });
}

double entropy_labels(const ValueLabel* rows, std::int64_t n, std::int64_t K, MeasureCounts& counts) {
    return entropy_of_labels(n, K, counts, [rows](std::int64_t i) { return rows[i].second; });
}

double entropy_labels(const std::int64_t* labels, std::int64_t n, std::int64_t K) {
    MeasureCounts counts;
    return entropy_labels(labels, n, K, counts);
}

// joint must hold totals.size() * K cells; each code's entropy is over its own total, and its
// weight divides by total: totals 3 and 1 with total 4 give 0.75 * H0 + 0.25 * H1.
double conditional_entropy_from_table(const std::vector<std::int64_t>& joint, const std::vector<std::int64_t>& totals,
                                      std::int64_t K, std::int64_t total) {
    double cond = 0.0;
    for (std::size_t r = 0; r < totals.size(); ++r) {
        // Empty codes are skipped, which also keeps a zero total out of the per-code entropy.
        if (totals[r] <= 0) continue;
        const double weight = static_cast<double>(totals[r]) / static_cast<double>(total);
        cond += weight * entropy_bits_eps15(joint.data() + static_cast<std::int64_t>(r) * K, K, totals[r]);
    }
    return cond;
}

double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K, double H_y,
                   MeasureCounts& counts) {
    // No rows give 0 whatever H_y is.
    if (n <= 0) return 0.0;
    std::int64_t largest = 0;
    // Starting at 0 gives at least one code even when every code is missing.
    for (std::int64_t i = 0; i < n; ++i) largest = std::max<std::int64_t>(largest, codes[i]);
    return gain_of_codes(largest + 1, n, K, H_y, counts, [&](auto&& count) {
        // Missing codes fold into code 0: codes -1, 0, 2 count as 0, 0, 2 in a three-code table.
        for (std::int64_t i = 0; i < n; ++i) count(std::max<std::int64_t>(codes[i], 0), labels[i]);
    });
}

double discrete_ig(const std::int32_t* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K, double H_y) {
    MeasureCounts counts;
    return discrete_ig(codes, labels, n, K, H_y, counts);
}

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
        // A row counts only when both its code and its label are valid, so all three vectors
        // describe the same rows and every division uses valid rather than n.
        if (code < 0 || code >= ncodes || labels[i] < 0 || labels[i] >= K) continue;
        ++counts.classes[labels[i]];
        ++counts.joint[code * K + labels[i]];
        ++counts.totals[code];
        ++valid;
    }
    if (valid < 3) return 0.0;
    const double h = entropy_bits_eps15(counts.classes.data(), K, valid);
    // A one-class sample has an entropy of about -1.6e-15, not 0, and this test catches it.
    if (h <= 0.0) return 0.0;
    return std::max(h - conditional_entropy_from_table(counts.joint, counts.totals, K, valid), 0.0);
}

template <class Code>
double marginal_ig_skip_missing(const Code* codes, const std::int64_t* labels, std::int64_t n, std::int64_t K,
                                std::int64_t ncodes) {
    MeasureCounts counts;
    return marginal_ig_skip_missing(codes, labels, n, K, ncodes, counts);
}

// Explicit instantiations for the two code types other files may use, since the template bodies
// exist only in this file.
template double marginal_ig_skip_missing(const std::int8_t*, const std::int64_t*, std::int64_t, std::int64_t,
                                         std::int64_t, MeasureCounts&);
template double marginal_ig_skip_missing(const std::int32_t*, const std::int64_t*, std::int64_t, std::int64_t,
                                         std::int64_t, MeasureCounts&);
template double marginal_ig_skip_missing(const std::int8_t*, const std::int64_t*, std::int64_t, std::int64_t,
                                         std::int64_t);
template double marginal_ig_skip_missing(const std::int32_t*, const std::int64_t*, std::int64_t, std::int64_t,
                                         std::int64_t);

void order_cuts_for_counting(std::vector<double>& cuts) {
    if (!std::is_sorted(cuts.begin(), cuts.end())) std::sort(cuts.begin(), cuts.end());
}

// rows must be ascending by value, since the sweep's code only moves forward.
double ascending_rows_ig(const ValueLabel* rows, std::int64_t n, const std::vector<double>& counting_cuts,
                         std::int64_t K, double H_y, MeasureCounts& counts) {
    if (n <= 0) return 0.0;
    // k cuts give k + 1 codes: cuts 1.0 and 2.0 give codes 0, 1 and 2.
    const std::int64_t ncodes = static_cast<std::int64_t>(counting_cuts.size()) + 1;
    return gain_of_codes(ncodes, n, K, H_y, counts, [&](auto&& count) {
        // Advancing past every cut less than or equal to the value gives the same count as
        // code_by_cuts: with cuts 1 and 2, values 0.5, 1 and 3 get codes 0, 1 and 2.
        std::size_t code = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            while (code < counting_cuts.size() && counting_cuts[code] <= rows[i].first) ++code;
            count(static_cast<std::int64_t>(code), rows[i].second);
        }
    });
}

void FixedQuantileScratch::reserve(std::int64_t n, std::int32_t nb) {
    // The cuts never exceed nb or n, so the clamp bounds the reservation both ways.
    sorted.reserve(static_cast<std::size_t>(n));
    cuts.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(nb, 0, n)));
}

template <class Code>
void continuous_to_quantile_codes_fixed(const double* values, std::int64_t stride, std::int64_t n, std::int32_t nb,
                                        FixedQuantileScratch& scratch, Code* codes) {
    // Starting every code at -1 leaves non-finite values missing on every return path.
    std::fill(codes, codes + std::max<std::int64_t>(n, 0), Code{-1});
    std::vector<double>& sorted = scratch.sorted;
    sorted.clear();
    for (std::int64_t i = 0; i < n; ++i)
        if (std::isfinite(values[i * stride])) sorted.push_back(values[i * stride]);
    // No finite value leaves every code at -1.
    if (sorted.empty()) return;
    std::sort(sorted.begin(), sorted.end());

    // An nb below 2 is treated as a single bin.
    const std::int64_t bins = nb >= 2 ? nb : 1;
    // Only whether the distinct values exceed the bins matters, so the count
    // stops there.
    std::int64_t distinct = 1;
    for (std::size_t i = 1; i < sorted.size() && distinct <= bins; ++i) distinct += sorted[i] != sorted[i - 1];
    // Values 3, 1, 3, 7 with nb 4 have 3 distinct values, so they become 1, 3, 7 and the codes are
    // 1, 0, 1, 2.
    if (distinct <= bins) {
        // The values with repetitions are needed only for cuts, so the
        // distinct values replace them in place.
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        // Every finite value is among the distinct values, so lower_bound finds its exact rank.
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(values[i * stride]))
                codes[i] = static_cast<Code>(std::lower_bound(sorted.begin(), sorted.end(), values[i * stride]) -
                                             sorted.begin());
        return;
    }
    // Below two bins, any finite value gets code 0.
    if (nb < 2) {
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(values[i * stride])) codes[i] = 0;
        return;
    }

    // Each cut interpolates linearly between neighbours at position (j / nb) * last: ten values
    // 0..9 with nb 4 give j = 1 at 2.25, so cut 0.75 * 2 + 0.25 * 3 = 2.25.
    const double last = static_cast<double>(sorted.size() - 1);
    std::vector<double>& cuts = scratch.cuts;
    cuts.clear();
    for (std::int32_t j = 1; j < nb; ++j) {
        const double pos = (static_cast<double>(j) / static_cast<double>(nb)) * last;
        const double lo = std::floor(pos);
        const double hi = std::ceil(pos);
        const double f = pos - lo;
        const double cut = (1.0 - f) * sorted[static_cast<std::size_t>(lo)] + f * sorted[static_cast<std::size_t>(hi)];
        // A cut equal to the previous one, as runs of repeated values give, is kept once, so fewer
        // than nb bins can result.
        if (cuts.empty() || cut != cuts.back()) cuts.push_back(cut);
    }
    order_cuts_for_counting(cuts);
    // A code counts the cuts less than or equal to the value, so it lies in [0, cuts.size()],
    // inside [0, nb).
    for (std::int64_t i = 0; i < n; ++i)
        if (std::isfinite(values[i * stride])) codes[i] = static_cast<Code>(code_by_cuts(cuts, values[i * stride]));
}

template void continuous_to_quantile_codes_fixed(const double*, std::int64_t, std::int64_t, std::int32_t,
                                                 FixedQuantileScratch&, std::int8_t*);
template void continuous_to_quantile_codes_fixed(const double*, std::int64_t, std::int64_t, std::int32_t,
                                                 FixedQuantileScratch&, std::int32_t*);

// Stride 1 and a scratch of its own, allocated per call.
std::vector<std::int32_t> continuous_to_quantile_codes_fixed(const double* values, std::int64_t n, std::int32_t nb) {
    std::vector<std::int32_t> codes(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    FixedQuantileScratch scratch;
    continuous_to_quantile_codes_fixed(values, 1, n, nb, scratch, codes.data());
    return codes;
}

}  // namespace tanvor
