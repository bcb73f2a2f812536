#include "core/discretisation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/bin_code.h"
#include "core/dense_classes.h"

namespace tanvor {

namespace {

// Edges can be NaN (inf * 0 when neighbouring values straddle about
// +-9e307), so sorting uses a total order with NaN last, and de-duplication
// treats NaNs as equal: at most one NaN survives, as the last edge, and the
// interior edges searched by the bin-code rule are never NaN.
bool edge_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool edge_same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::vector<double> sorted_finite(const std::vector<double>& values) {
    std::vector<double> s;
    s.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) s.push_back(v);
    std::sort(s.begin(), s.end());
    return s;
}

std::vector<std::int32_t> codes_against(const std::vector<double>& values, const std::vector<double>& edges) {
    std::vector<std::int32_t> codes(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = edge_bin_code(edges, values[i]);
    return codes;
}

}  // namespace

// Quantile edges by linear interpolation between sorted values, in the
// defined order of operations (the step is a division, and q is formed
// before the interpolation). A count below 1 is taken as one bin.
static std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, std::int32_t nb) {
    if (sorted.empty()) return {0.0, 1.0};
    const std::int64_t bins = nb < 1 ? 1 : nb;
    const std::int64_t last = static_cast<std::int64_t>(sorted.size()) - 1;
    const double step = 100.0 / static_cast<double>(bins);
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(bins) + 1);
    for (std::int64_t i = 0; i <= bins; ++i) {
        const double q = (static_cast<double>(i) * step) / 100.0 * static_cast<double>(last);
        const std::int64_t lo = std::min(static_cast<std::int64_t>(q), last);
        const std::int64_t hi = std::min(lo + 1, last);
        edges.push_back((sorted[hi] - sorted[lo]) * (q - static_cast<double>(lo)) + sorted[lo]);
    }
    std::sort(edges.begin(), edges.end(), edge_less);
    edges.erase(std::unique(edges.begin(), edges.end(), edge_same), edges.end());
    if (edges.size() <= 1) return {sorted[0], sorted[0] + 1e-9};
    return edges;
}

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& values,
                                                                    std::int32_t nb) {
    std::vector<double> edges = kbins_edges_from_sorted_linear(sorted_finite(values), nb);
    std::vector<std::int32_t> codes = codes_against(values, edges);
    return {std::move(codes), std::move(edges)};
}

std::int32_t choose_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                           std::int32_t n_classes, std::int32_t B, std::int32_t n_unique) {
    const std::int64_t m = static_cast<std::int64_t>(n_unique) - 1;
    auto at_least_two = [](std::int64_t c) { return static_cast<std::int32_t>(c >= 3 ? c : 2); };
    if (B != -1) return at_least_two(std::min<std::int64_t>(B, m));

    // One sort serves every candidate count; a count repeated by the cap
    // gives the same gain again and cannot win a strict comparison, so it is
    // not re-evaluated.
    const std::vector<double> sorted = sorted_finite(values);
    std::int32_t best = 2;
    double best_ig = 0.0;
    std::int32_t evaluated = -1;
    for (std::int32_t i = 2; i <= 20; ++i) {
        const std::int32_t b = at_least_two(std::min<std::int64_t>(i, m));
        if (b == evaluated) continue;
        evaluated = b;
        const double ig = ig_col_cpp(codes_against(values, kbins_edges_from_sorted_linear(sorted, b)), labels,
                                     n_classes);
        // A NaN gain fails the comparison and leaves the best gain unchanged.
        if (ig > best_ig) {
            best = b;
            best_ig = ig;
        }
    }
    return best;
}

namespace {

struct ValueLabel {
    double value;
    std::int32_t label;
};

// Class index of the labels in [0, n_classes) among the pairs: their dense
// classes (same sums, bounded tables).
struct ElbowClasses {
    std::vector<std::int64_t> of_pair;  // -1: outside [0, n_classes)
    std::size_t n_classes = 0;
};

ElbowClasses elbow_classes(const std::vector<ValueLabel>& pairs, std::int32_t n_classes) {
    std::vector<std::int32_t> labels(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) labels[i] = pairs[i].label;
    const DenseClasses classes(labels.data(), labels.size(), n_classes);
    ElbowClasses out;
    out.of_pair.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) out.of_pair[i] = classes(labels[i]);
    out.n_classes = classes.n_classes();
    return out;
}

// Entropy in bits of the counts, each probability a count times the
// reciprocal of the total, with the 1e-12 guard inside the logarithm.
double bits_entropy(const std::vector<double>& counts, const std::vector<std::size_t>& classes_in_order,
                    double total) {
    const double inv = 1.0 / total;
    double h = 0.0;
    for (std::size_t c : classes_in_order) {
        const double p = counts[c] * inv;
        h -= p * std::log2(p + 1e-12);
    }
    return h;
}

// Order statistics of the sorted values at the candidate's positions, rounded
// half to even. The positions never decrease with i, so the next distinct
// position is found by binary search and equal neighbours are dropped as they
// come: the same edges as sorting and de-duplicating all c + 1 of them, in
// time and memory bounded by the number of values even for a huge candidate.
std::vector<double> order_statistic_edges(const std::vector<double>& xs, std::int64_t c) {
    const std::int64_t last = static_cast<std::int64_t>(xs.size()) - 1;
    auto position = [&](std::int64_t i) {
        const double pos = std::nearbyint((static_cast<double>(i) / static_cast<double>(c)) * static_cast<double>(last));
        return std::min(static_cast<std::int64_t>(pos), last);
    };
    std::vector<double> edges{xs[static_cast<std::size_t>(position(0))]};
    std::int64_t i = 0;
    std::int64_t t = position(0);
    // position(c) is the last index, so a later position exists while t < last.
    while (t < last) {
        std::int64_t lo = i + 1;
        std::int64_t hi = c;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (position(mid) > t) hi = mid;
            else lo = mid + 1;
        }
        i = lo;
        t = position(i);
        const double e = xs[static_cast<std::size_t>(t)];
        if (e != edges.back()) edges.push_back(e);
    }
    if (edges.size() <= 1) return {xs[0], xs[0] + 1e-9};
    return edges;
}

// Label information (bits) kept by the candidate's bins: H(Y) minus the
// weighted entropy of the bins, never below 0. The pairs are sorted, so each
// bin is a run of pairs and one class table serves all bins in turn.
double elbow_score(const std::vector<ValueLabel>& pairs, const ElbowClasses& classes, const std::vector<double>& xs,
                   std::int64_t c, double h_y) {
    const std::vector<double> edges = order_statistic_edges(xs, c);
    const std::size_t n_bins = edges.size() - 1;
    const double total = static_cast<double>(pairs.size());
    std::vector<double> counts(classes.n_classes, 0.0);
    std::vector<std::size_t> touched;
    double cond = 0.0;
    double bin_rows = 0.0;
    auto close_bin = [&]() {
        if (bin_rows > 0) {
            std::sort(touched.begin(), touched.end());
            const double h_bin = bits_entropy(counts, touched, bin_rows);
            cond += (bin_rows / total) * std::max(h_bin, 0.0);
        }
        for (std::size_t k : touched) counts[k] = 0.0;
        touched.clear();
        bin_rows = 0.0;
    };
    std::size_t bin = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The bin-code rule, advanced incrementally over ascending values.
        while (bin + 1 < n_bins && pairs[i].value >= edges[bin + 1]) {
            close_bin();
            ++bin;
        }
        const std::int64_t k = classes.of_pair[i];
        if (k < 0) continue;
        if (counts[static_cast<std::size_t>(k)] == 0.0) touched.push_back(static_cast<std::size_t>(k));
        counts[static_cast<std::size_t>(k)] += 1.0;
        bin_rows += 1.0;
    }
    close_bin();
    return std::max(h_y - cond, 0.0);
}

}  // namespace

std::int32_t elbow_stop_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                               std::int32_t n_classes, const std::vector<std::int32_t>& candidates,
                               double stop_ratio, std::vector<double>& edges_out, std::vector<double>& scores_out) {
    std::vector<ValueLabel> pairs;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i])) pairs.push_back({values[i], labels[i]});
    const std::size_t k = candidates.size();

    if (pairs.size() < 10 || k == 0) {
        const std::int32_t chosen = k == 0 ? 2 : candidates[k / 2];
        scores_out.assign(k, 0.0);
        if (pairs.empty()) {
            edges_out = {0.0, 1.0};
        } else {
            std::vector<double> xs;
            xs.reserve(pairs.size());
            for (const ValueLabel& pr : pairs) xs.push_back(pr.value);
            std::sort(xs.begin(), xs.end());
            edges_out = kbins_edges_from_sorted_linear(xs, chosen);
        }
        return chosen;
    }

    // Equal values may end in any order: nothing depends on it.
    std::sort(pairs.begin(), pairs.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
    std::vector<double> xs;
    xs.reserve(pairs.size());
    for (const ValueLabel& pr : pairs) xs.push_back(pr.value);

    if (n_classes < 0) throw std::length_error("elbow_stop_nb_cpp: negative class count");
    const ElbowClasses classes = elbow_classes(pairs, n_classes);
    std::vector<double> class_rows(classes.n_classes, 0.0);
    std::vector<std::size_t> all_classes;
    for (std::int64_t c : classes.of_pair)
        if (c >= 0) class_rows[static_cast<std::size_t>(c)] += 1.0;
    for (std::size_t c = 0; c < classes.n_classes; ++c)
        if (class_rows[c] > 0) all_classes.push_back(c);
    const double h_y = std::max(bits_entropy(class_rows, all_classes, static_cast<double>(pairs.size())), 0.0);

    std::int32_t chosen = candidates[0];
    scores_out.clear();
    double prev = 0.0;
    for (std::int32_t c : candidates) {
        const double g = c >= 1 ? elbow_score(pairs, classes, xs, c, h_y) : 0.0;
        scores_out.push_back(g);
        if (prev > 0 && (g - prev) / (prev + 1e-9) < stop_ratio) break;
        chosen = c;
        prev = g;
    }
    // The final edges interpolate, unlike the order statistics that scored.
    edges_out = kbins_edges_from_sorted_linear(xs, chosen);
    return chosen;
}

}  // namespace tanvor
