// Information measures of a feature about the class labels: entropy and the
// gain of a coded column (natural logarithms), Pearson correlation and the
// normalised mutual information of a discrete feature. All are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/entropy.h"

namespace tanvor {

// Entropy of a label vector, natural logarithm, >= 0. A negative label counts
// in the row count but in no class. The int32 argument is not read.
double entropy_vec(const std::vector<std::int32_t>& labels, std::int32_t unused_n_classes);

// Information gain of a coded column about the labels (natural logarithm),
// not clamped. labels must hold at least as many entries as codes; the class
// count only sizes the table of groups.
double ig_col_cpp(const std::vector<std::int32_t>& codes, const std::vector<std::int32_t>& labels,
                  std::int32_t n_classes);

// Pearson correlation of a and b (b at least as long as a); 0 when it is
// undefined (empty, constant, or not finite).
double pearson_cpp(const std::vector<double>& a, const std::vector<double>& b);

// What pearson_cpp reads of its second argument over the first n entries:
// each entry, their mean and the sum of their squared deviations, so that
// many columns can be correlated with one label vector without summing it
// again for each.
struct PearsonSide {
    const double* values = nullptr;
    std::size_t n = 0;
    double mean = 0.0;
    double squares = 0.0;
};
PearsonSide pearson_side(const std::vector<double>& b, std::size_t n);

// pearson_cpp of each of n_columns code columns, read as doubles, against
// side.values, into r: the same bits, with the codes summed exactly as
// integers and several columns correlated in one pass.
void pearson_codes(const std::uint8_t* const* codes, std::size_t n_columns, const PearsonSide& side, double* r);

// Normalised mutual information of a discrete feature with the labels, in
// [0, 1]; labels at least as long as the feature. The int32 is not read.
double nmi_binary_cpp(const std::vector<std::int32_t>& feature, const std::vector<std::int32_t>& labels,
                      std::int32_t unused_n_classes);

}  // namespace tanvor
