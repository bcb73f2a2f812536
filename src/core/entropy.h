// Every entropy rule of the module, side by side. They agree to rounding but
// not in their last bits, and each caller's results are defined by its own
// rule, so they must stay apart: pick the one a component already uses, never
// the nearest-looking one.
//
//   rule                        log  probability       guard             users
//   entropy_nats_dividing       ln   count / n         clamped at 0      column measures of preparation
//   ConditionalEntropy          ln   count / group     each group at 0   gains of coded columns, automatic
//                                                                       bin-count choice
//   entropy_nats_by_reciprocal  ln   count * (1 / n)   clamped at 0      miners, fused single-item scoring
//   entropy_bits_eps12          log2 count * (1 / n)   +1e-12 in log     elbow rule of adaptive bin counts
//   entropy_bits_eps15          log2 count * (1 / n)   +1e-15 in log     pair component
//   entropy_nats_skip_tiny      ln   count / n         p <= 1e-15 adds 0 normalised mutual information
//
// Subtracting each term from +0.0 gives the same bits as negating the sum,
// without a negative zero.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tanvor {

// p ln p with p = count / n, the term of both dividing rules.
inline double nats_term_dividing(double count, double n) {
    const double p = count / n;
    return p * std::log(p);
}

// -sum p ln p over the positive counts in class order, p = count / n, never
// below 0.
inline double entropy_nats_dividing(const double* counts, std::size_t n_classes, double n) {
    double h = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c)
        if (counts[c] > 0) h -= nats_term_dividing(counts[c], n);
    return h < 0 ? 0.0 : h;
}

// The conditional entropy that a gain subtracts from H(Y). Groups arrive in
// ascending order and, within a group, its positive class counts in ascending
// class order; a group adds (its rows / all labels) times its entropy
// -sum p ln p (p = count / its rows), clamped at 0. ig_col_cpp and the
// automatic bin-count choice both sum through it, so equal counts give
// equal bits.
class ConditionalEntropy {
  public:
    explicit ConditionalEntropy(double n_labels) : n_labels_(n_labels) {}

    void open_group(double group_rows) {
        close_group();
        group_rows_ = group_rows;
        group_h_ = 0.0;
        open_ = true;
    }

    void add_class_count(double count) { group_h_ -= nats_term_dividing(count, group_rows_); }

    double total() {
        close_group();
        return sum_;
    }

  private:
    void close_group() {
        if (!open_) return;
        sum_ += (group_rows_ / n_labels_) * (group_h_ < 0 ? 0.0 : group_h_);
        open_ = false;
    }

    double n_labels_;
    double sum_ = 0.0;
    double group_rows_ = 0.0;
    double group_h_ = 0.0;
    bool open_ = false;
};

// -sum p ln p over the positive counts in class order, p = count * (1 / n)
// with the reciprocal formed once; n >= 1. Labels outside the class range are
// not counted, so the probabilities may sum to less than 1. Clamped at 0; a
// NaN stays NaN.
template <class Count>
double entropy_nats_by_reciprocal(const Count* counts, std::size_t n_classes, std::int64_t n) {
    const double inv = 1.0 / static_cast<double>(n);
    double h = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
        if (counts[k] > 0) {
            const double p = static_cast<double>(counts[k]) * inv;
            h = h - std::log(p) * p;
        }
    }
    if (h < 0.0) h = 0.0;
    return h;
}

// The one information-gain rule of the miners and the fused single-item
// scoring, from the entropies of the parent, the child and the rest:
// IG = H(parent) - (n_child / n_parent * H(child) + n_rest / n_parent * H(rest)),
// not clamped; callers have already handled the 0.0 and NaN cases.
inline double information_gain_from_entropies(double h_parent, double h_child, double h_rest, std::int64_t n_child,
                                              std::int64_t n_rest, std::int64_t n_parent) {
    const double w_child = static_cast<double>(n_child) / static_cast<double>(n_parent);
    const double w_rest = static_cast<double>(n_rest) / static_cast<double>(n_parent);
    return h_parent - (w_child * h_child + w_rest * h_rest);
}

// -sum p log2(p + 1e-12) over the listed classes in the given order,
// p = count * (1 / total). Not clamped: a one-class distribution gives a tiny
// negative value, which callers clamp themselves.
inline double entropy_bits_eps12(const std::vector<double>& counts, const std::vector<std::size_t>& classes_in_order,
                                 double total) {
    const double inv = 1.0 / total;
    double h = 0.0;
    for (std::size_t c : classes_in_order) {
        const double p = counts[c] * inv;
        h -= p * std::log2(p + 1e-12);
    }
    return h;
}

// -sum p log2(p + 1e-15) over the positive cells in ascending order,
// p = count * (1 / total). Not clamped: a one-class distribution gives about
// -1.6e-15, and the pair component depends on that.
inline double entropy_bits_eps15(const std::int64_t* counts, std::int64_t ncells, std::int64_t total) {
    const double inv = 1.0 / static_cast<double>(total);
    double h = 0.0;
    for (std::int64_t c = 0; c < ncells; ++c) {
        if (counts[c] <= 0) continue;
        const double p = static_cast<double>(counts[c]) * inv;
        h -= p * std::log2(p + 1e-15);
    }
    return h;
}

// -sum p ln p over the positive counts in order, p = count / n, where a
// p <= 1e-15 adds nothing rather than a rounding-noise logarithm. Not clamped.
inline double entropy_nats_skip_tiny(const std::vector<double>& counts, double n) {
    double h = 0.0;
    for (double count : counts) {
        if (count > 0) {
            const double p = count / n;
            if (p > 1e-15) h -= p * std::log(p);
        }
    }
    return h;
}

}  // namespace tanvor
