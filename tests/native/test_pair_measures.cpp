// The bits-based measures and quantile coding of the pair component are not
// reachable from Python on their own; their rules are pinned here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pairs/pair_measures.h"

namespace {

using namespace tanvor;

using Codes = std::vector<std::int32_t>;
using Labels = std::vector<std::int64_t>;

// entropy_labels adds 1e-15 inside each log2, so one class gives -log2(1 + 1e-15), just below
// zero, and two halves give just below 1.
TEST(PairEntropy, OneClassIsSlightlyNegativeAndBalancedIsBelowOne) {
    const Labels one{2, 2, 2};
    EXPECT_EQ(entropy_labels(one.data(), 3, 3), -std::log2(1.0 + 1e-15));
    EXPECT_LT(entropy_labels(one.data(), 3, 3), 0.0);
    const Labels balanced{0, 1, 1, 0};
    EXPECT_EQ(entropy_labels(balanced.data(), 4, 2), 0.9999999999999971);
}

// Labels outside [0, n_classes) are not counted, yet every row still divides, so {0, -1} gives
// class 0 a probability of 1/2; no rows or no classes give 0.
TEST(PairEntropy, LabelsOutsideTheClassesDivideButDoNotCount) {
    const Labels outside{-1, 5, 7};
    EXPECT_EQ(entropy_labels(outside.data(), 3, 2), 0.0);
    EXPECT_EQ(entropy_labels(outside.data(), 0, 2), 0.0);
    EXPECT_EQ(entropy_labels(outside.data(), 3, 0), 0.0);
    const Labels half{0, -1};  // p = 1 * (1 / 2) for the only counted cell
    EXPECT_EQ(entropy_labels(half.data(), 2, 1), -0.5 * std::log2(0.5 + 1e-15));
}

// With zero rows the gain is 0.
TEST(PairDiscreteIg, MissingCodeCountsAsCodeZero) {
    const Labels y{0, 1};
    const Codes missing{-1, 0};
    const Codes zero{0, 0};
    const double h = entropy_labels(y.data(), 2, 2);
    EXPECT_EQ(discrete_ig(missing.data(), y.data(), 2, 2, h), discrete_ig(zero.data(), y.data(), 2, 2, h));
    EXPECT_EQ(discrete_ig(zero.data(), y.data(), 0, 2, h), 0.0);
}

TEST(PairDiscreteIg, WeightsDivideByAllRows) {
    // Two pure bins of one row each, and one row in no class: weights 1/3 + 1/3.
    const Labels y{0, 1, -1};
    const Codes codes{0, 1, 1};
    const double pure = -std::log2(1.0 + 1e-15);
    const double cond = (1.0 / 3.0) * pure + (1.0 / 3.0) * pure;
    // h is taken as given: 0.5 is not the labels' entropy, and the result is simply 0.5 minus the
    // conditional entropy.
    EXPECT_EQ(discrete_ig(codes.data(), y.data(), 3, 2, 0.5), 0.5 - cond);
}

TEST(PairDiscreteIg, SweepOfAscendingRowsGivesTheGainOfTheirCodes) {
    // Ties across a cut, a label in no class, and a cut no value reaches.
    const std::vector<ValueLabel> rows{{-1.0, 0}, {0.5, 1}, {0.5, 0}, {2.0, -1}, {2.0, 1}, {3.0, 1}, {3.0, 0}};
    const std::vector<double> cuts{0.5, 2.0, 9.0};
    Labels y;
    Codes codes;
    for (const ValueLabel& row : rows) {
        y.push_back(row.second);
        codes.push_back(code_by_cuts(cuts, row.first));
    }
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    MeasureCounts counts;
    // This overload fills counts, and the sweep below reads the same counts object, so the entropy
    // call has to come first.
    const double h = entropy_labels(rows.data(), n, 2, counts);
    EXPECT_EQ(h, entropy_labels(y.data(), n, 2));
    EXPECT_EQ(ascending_rows_ig(rows.data(), n, cuts, 2, h, counts), discrete_ig(codes.data(), y.data(), n, 2, h));
}

// The table holds one row of class counts per code: code 1's row totals 0 and is skipped, so no
// 0/0 enters the sum, while the others are weighted 2/5 and 3/5.
TEST(PairConditionalEntropy, SkipsEmptyRows) {
    const std::vector<std::int64_t> joint{1, 1, 0, 0, 3, 0};
    const std::vector<std::int64_t> totals{2, 0, 3};
    const double h0 = -(0.5 * std::log2(0.5 + 1e-15)) - 0.5 * std::log2(0.5 + 1e-15);
    const double h2 = -(1.0 * std::log2(1.0 + 1e-15));
    EXPECT_EQ(conditional_entropy_from_table(joint, totals, 2, 5), 0.0 + (2.0 / 5.0) * h0 + (3.0 / 5.0) * h2);
}

// Only rows 0 and 1 count here, fewer than three, so the gain is 0; one class, or zero classes,
// also gives 0.
TEST(PairMarginalIg, NeedsThreeValidRowsAndTwoClasses) {
    const Labels y{0, 1, 0, 1};
    const Codes two_valid{0, 1, -1, 5};
    EXPECT_EQ(marginal_ig_skip_missing(two_valid.data(), y.data(), 4, 2, 2), 0.0);
    const Labels one_class{1, 1, 1, 1};
    const Codes codes{0, 1, 0, 1};
    EXPECT_EQ(marginal_ig_skip_missing(codes.data(), one_class.data(), 4, 2, 2), 0.0);
    EXPECT_EQ(marginal_ig_skip_missing(codes.data(), y.data(), 4, 2, 0), 0.0);
    // Codes that separate the classes gain the whole entropy (less the pure-bin offset).
    const Codes separating{0, 1, 0, 1};
    const double h = entropy_labels(y.data(), 4, 2);
    const double pure = -std::log2(1.0 + 1e-15);
    EXPECT_EQ(marginal_ig_skip_missing(separating.data(), y.data(), 4, 2, 2), h - (0.0 + 0.5 * pure + 0.5 * pure));
}

// Row 3 (code -1) and row 4 (label -1) are dropped, leaving codes and labels 0, 1, 0, 1.
TEST(PairMarginalIg, SkipsRowsWithMissingCodesOrForeignLabels) {
    const Labels y{0, 1, 0, 1, -1, 1};
    const Codes codes{0, 1, 0, -1, 1, 1};
    const Labels kept_y{0, 1, 0, 1};
    const Codes kept_codes{0, 1, 0, 1};
    EXPECT_EQ(marginal_ig_skip_missing(codes.data(), y.data(), 6, 2, 2),
              marginal_ig_skip_missing(kept_codes.data(), kept_y.data(), 4, 2, 2));
}

Codes quantile_codes(const std::vector<double>& v, std::int32_t nb) {
    return continuous_to_quantile_codes_fixed(v.data(), static_cast<std::int64_t>(v.size()), nb);
}

// Cuts interpolate over sorted positions (n - 1) * k / nb: for 1 to 8 with nb 4 these are 1.75,
// 3.5 and 5.25, giving cuts 2.75, 4.5 and 6.25, so codes pair up 0, 0, 1, 1, 2, 2, 3, 3. In the
// second call only the finite values 5, 5, 6, 7, 9 count, and position 2 gives the cut 6.0.
TEST(PairQuantileCodes, CutsInterpolateOverAllSortedValues) {
    EXPECT_EQ(quantile_codes({8, 7, 6, 5, 4, 3, 2, 1}, 4), (Codes{3, 3, 2, 2, 1, 1, 0, 0}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One cut at 6.0; a value equal to a cut goes to the upper bin.
    EXPECT_EQ(quantile_codes({5, nan, 5, 7, inf, 9, 6}, 2), (Codes{0, -1, 0, 1, -1, 1, 1}));
}

TEST(PairQuantileCodes, FewDistinctValuesGetTheirRanks) {
    EXPECT_EQ(quantile_codes({1, 1, 1, 2}, 4), (Codes{0, 0, 0, 1}));
    EXPECT_EQ(quantile_codes({3, 3}, 0), (Codes{0, 0}));  // one distinct value, one bin
}

TEST(PairQuantileCodes, FewerThanTwoBinsGiveCodeZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Finite values get code 0 and NaN keeps -1 for any nb below 2.
    for (std::int32_t nb : {-3, 0, 1}) EXPECT_EQ(quantile_codes({4, nan, 1, 9}, nb), (Codes{0, -1, 0, 0}));
}

TEST(PairQuantileCodes, NoFiniteValueLeavesAllMissing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(quantile_codes({nan, -std::numeric_limits<double>::infinity()}, 3), (Codes{-1, -1}));
    EXPECT_EQ(quantile_codes({}, 3), Codes{});
}

// Sorted positions 3 and 6 both hold 1.
TEST(PairQuantileCodes, RepeatedCutsCollapse) {
    // |S| - 1 = 9, nb = 3: both cuts are 1, kept once, so every value sits in bin 1.
    EXPECT_EQ(quantile_codes({1, 1, 1, 1, 1, 1, 1, 2, 3, 4}, 3), Codes(10, 1));
}

// The strided overload reads every second double starting at the column, needs scratch reserved
// for n and nb before the call, and writes narrow int8 codes.
TEST(PairQuantileCodes, StridedNarrowCodesEqualTheContiguousOnes) {
    // Column 1 of a row-major 9 x 2 matrix, coded by cuts (nb 3) and by rank (nb 8).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> column{4, 1, nan, 1, 7, 2, 9, 2, 5};
    std::vector<double> matrix;
    for (const double v : column) matrix.insert(matrix.end(), {0.0, v});
    for (std::int32_t nb : {3, 8}) {
        FixedQuantileScratch scratch;
        scratch.reserve(9, nb);
        std::vector<std::int8_t> narrow(9);
        continuous_to_quantile_codes_fixed(matrix.data() + 1, 2, 9, nb, scratch, narrow.data());
        EXPECT_EQ(Codes(narrow.begin(), narrow.end()), quantile_codes(column, nb)) << nb;
    }
}

// Negative labels become -1; the distinct non-negative ones are numbered in ascending order, 7,
// then 2^62, then the maximum. saturating_class_count is the largest label plus one, held at the
// int64 maximum instead of overflowing, and 1 when all labels are negative.
TEST(PairDenseLabels, RecodesPresentClassesInOrder) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const Labels y{big, -4, 1LL << 62, 7, big, 7};
    const DenseLabels dense = dense_class_labels(y.data(), 6);
    EXPECT_EQ(dense.classes, (Labels{2, -1, 1, 0, 2, 0}));
    EXPECT_EQ(dense.n_classes, 3);
    EXPECT_EQ(saturating_class_count(y.data(), 6), big);
    const Labels negative{-1, -2};
    EXPECT_EQ(dense_class_labels(negative.data(), 2).n_classes, 1);
    EXPECT_EQ(saturating_class_count(negative.data(), 2), 1);
    EXPECT_EQ(saturating_class_count(y.data() + 3, 1), 8);
}

}  // namespace
