// The column rules that transaction preparation and the fused fits share: the
// scaling of a column, its distinct-value count, its quantile bins with their
// weights and correlation, the bin count of a pre-coded column, the categories
// of a categorical one, the utility of each bin and the bins' labels. Each
// path builds its own descriptor (ColDesc, L1ColDesc, FixedNumColDesc) from
// what these return and passes in only what its rules say differs; the items
// go into the record through core/item_catalogue.h, and rows are coded with
// core/column_coder.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/bin_code.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/parallel.h"

namespace tanvor {

// Item label names. With exactly p names given they are used unchanged;
// otherwise preparation names every column "col<j>" (ReplaceAll) and the
// fused fits cut or pad the list to p and name only the empty ones
// (FillEmpty).
enum class NameRule { ReplaceAll, FillEmpty };
std::vector<std::string> item_column_names(std::vector<std::string> given, std::int64_t p, NameRule rule);

// Min-max scaling of a column from its finite values: col_min 0.0 when there
// is none, col_range 1.0 unless min < max.
struct ColumnScale {
    bool any_finite = false;
    double col_min = 0.0;
    double col_range = 1.0;
};

// The scaling taken one value at a time, in the column's order (of two
// zeros of different sign the first one seen stays the minimum): lo and hi
// start at kEmptyRangeLo and kEmptyRangeHi, and a column has a finite value
// once lo <= hi.
constexpr double kEmptyRangeLo = std::numeric_limits<double>::max();
constexpr double kEmptyRangeHi = -std::numeric_limits<double>::max();
inline void extend_finite_range(double x, double& lo, double& hi) {
    // x - x is 0 exactly for a finite x and NaN otherwise; the form lets
    // loops over several ranges run as vector operations.
    const bool finite = x - x == 0.0;
    lo = finite && x < lo ? x : lo;
    hi = finite && hi < x ? x : hi;
}
ColumnScale finite_range_scale(double lo, double hi);

// Reads an n-row column, value_of(i) for row i, into `column` (within the
// room reserved for it unless may_grow), taking its scaling as it is read;
// false when the room does not hold n values.
template <class ValueOf>
bool read_scaled_column(std::int64_t n, ValueOf value_of, std::vector<double>& column, bool may_grow,
                        ColumnScale& scale) {
    if (!fit_reserved(column, static_cast<std::size_t>(n), may_grow)) return false;
    double lo = kEmptyRangeLo;
    double hi = kEmptyRangeHi;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = value_of(i);
        column[static_cast<std::size_t>(i)] = v;
        extend_finite_range(v, lo, hi);
    }
    scale = finite_range_scale(lo, hi);
    return true;
}

// The value a quantile column bins x on: NaN for a non-finite x (unless
// keep_infinities, which passes +-infinity through as values), x itself for
// an integer column and the scaled value otherwise.
inline double binning_value(double x, bool is_integer, const ColumnScale& scale, bool keep_infinities) {
    if (!std::isfinite(x)) return keep_infinities && !std::isnan(x) ? x : std::numeric_limits<double>::quiet_NaN();
    return is_integer ? x : scaled_value(x, scale.col_min, scale.col_range);
}

// The most distinct values choose_nb_cpp can tell apart for this B, and the
// number of distinct non-NaN values of a column counted up to cap (-0.0
// counts as 0.0).
std::int64_t distinct_count_cap(std::int32_t B);
std::int64_t distinct_values_capped(const std::vector<double>& values, std::int64_t cap);

// The room of one quantile column's work, held by a thread and used column
// after column: the column's binning values (`values`, filled by the
// caller), their finite ones (then the codes as doubles, for the
// correlation of a column of too many bins for a byte), the bins' codes,
// also as bytes, and edges, and one weight per bin.
struct QuantileRoom {
    std::vector<double> values;
    std::vector<double> finite;
    QuantileScratch quantile;
    QuantileCoding coding;
    std::vector<std::uint8_t> code_bytes;
    std::vector<double> weights;

    // Room for columns of n rows, the bin count B (-1 automatic) and
    // n_classes dense classes, for a thread that may not allocate: nothing
    // grows afterwards, and a column that needs more is refused.
    void reserve(std::size_t n, std::int32_t B, std::size_t n_classes, const QuantileLabels* labels);
    bool may_grow() const { return quantile.may_grow; }
    std::int64_t n_bins() const { return static_cast<std::int64_t>(coding.edges.size()) - 1; }
};

// The edges (B -1 automatic, else at least 2 bins) a column's bins can have.
std::size_t most_quantile_edges(std::int32_t B);

// The quantile bins of room.values: the bin count chosen for B, the kbins_cpp
// codes and edges (room.coding), one weight per bin (room.weights) and the
// correlation of the codes with the labels (label_side: pearson_side of all
// of label_d). n_unique is distinct_values_capped(values,
// distinct_count_cap(B)). False when the room may not grow and the column
// needs more.
bool quantile_bins(QuantileRoom& room, std::int64_t n_unique, const std::vector<std::int32_t>& class_of_row,
                   std::int32_t n_classes, std::int32_t B, const std::vector<double>& label_d,
                   const PearsonSide& label_side, double& corr);

// A bin's weight is its upper edge over the largest edge, the largest taken
// ignoring NaN (edges overflowed near the double range sort a NaN last) and
// replaced by 1.0 unless positive.
bool largest_edge_weights(const std::vector<double>& edges, std::vector<double>& weights, bool may_grow);
std::vector<double> largest_edge_weights(const std::vector<double>& edges);

// A pre-coded column: its bin count (the largest truncation inside the
// 32-bit range of a finite value, at least 0, plus one) and the correlation
// of its values (non-finite ones read as 0.0) with the labels.
struct PrecodedBins {
    std::int64_t n_bins = 1;
    double corr = 0.0;
};
// `values` is room for the correlation's input, one per row.
bool precoded_bins(const std::vector<double>& column, const std::vector<double>& label_d, std::vector<double>& values,
                   bool may_grow, PrecodedBins& bins);
PrecodedBins precoded_bins(const std::vector<double>& column, const std::vector<double>& label_d);

// 0.0, 1.0, ..., nb.
std::vector<double> identity_edges(std::int64_t nb);

// The utility of bin b (1-based) of nb: the bins share the column's strength,
// weighted per bin; a negative correlation reverses the weights so that the
// low bins carry the association.
inline double numeric_bin_utility(const std::vector<double>& weights, std::int64_t b, double corr, double strength) {
    const auto nb = static_cast<std::int64_t>(weights.size());
    return weights[static_cast<std::size_t>(corr < 0.0 ? nb - b : b - 1)] * strength;
}

// A categorical column: the distinct strings of its present rows, sorted by
// their bytes, and each row's index among them (-1 when absent). A row is
// present when the column has both strings and flags and its flag is set.
// Per category: its row count and the sum of its rows' labels; and the sum of
// all n labels, absent rows included.
struct CategoricalCodes {
    std::vector<std::string> categories;
    std::vector<std::int32_t> codes;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> label_totals;
    std::int64_t label_sum = 0;

    // A category whose mean label is not above the overall mean label keeps
    // a twentieth of its association: n x ysum > cnt x ysum_all, exactly.
    double factor(std::int64_t c) const;
};
CategoricalCodes categorical_codes(const std::vector<std::string>& strs, const std::vector<bool>& valid,
                                   const std::vector<std::int32_t>& labels);

// Item label bounds. Integer columns print their edges truncated toward zero
// as 64-bit integers, saturated at the int64 range (timestamps stay
// readable); the others print three decimals in fixed notation, whatever the
// process locale.
std::string integer_bound_text(double edge);
std::string fixed3_text(double value);
std::string interval_label(const std::string& name, const std::string& lo, const std::string& hi);
// name=[lo,hi] with three decimals.
std::string bin_label(const std::string& name, double lo, double hi);

// Refuses column j (named `name`) before anything is sized by its n_bins bins
// or categories: its largest bin key n_bins x stride + j must stay a positive
// 32-bit value. Throws std::invalid_argument naming the column.
void check_bin_keys_fit(std::int64_t n_bins, std::int64_t j, std::int32_t stride, const std::string& name);

}  // namespace tanvor
