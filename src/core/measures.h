// Information measures of a feature about the class labels: entropy and the
// gain of a coded column (natural logarithms), Pearson correlation and the
// normalised mutual information of a discrete feature. All are pure.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tanvor {

// Entropy of a label vector, natural logarithm, >= 0. A negative label counts
// in the row count but in no class. The int32 argument is not read.
double entropy_vec(const std::vector<std::int32_t>& labels, std::int32_t unused_n_classes);

// Information gain of a coded column about the labels (natural logarithm),
// not clamped. labels must hold at least as many entries as codes; the class
// count only sizes the table of groups.
double ig_col_cpp(const std::vector<std::int32_t>& codes, const std::vector<std::int32_t>& labels,
                  std::int32_t n_classes);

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

    void add_class_count(double count) {
        const double p = count / group_rows_;
        group_h_ -= p * std::log(p);
    }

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

// Pearson correlation of a and b (b at least as long as a); 0 when it is
// undefined (empty, constant, or not finite).
double pearson_cpp(const std::vector<double>& a, const std::vector<double>& b);

// Normalised mutual information of a discrete feature with the labels, in
// [0, 1]; labels at least as long as the feature. The int32 is not read.
double nmi_binary_cpp(const std::vector<std::int32_t>& feature, const std::vector<std::int32_t>& labels,
                      std::int32_t unused_n_classes);

}  // namespace tanvor
