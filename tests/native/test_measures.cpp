/*
 * Checks the core measures (entropy, column information gain, Pearson correlation and binary
 * normalized mutual information) against exact values and against references written out from
 * their definitions. In these checks a negative label forms no class but still counts in the row
 * total, labels are counted by rank so their size and gaps do not matter, and constant inputs, a
 * NaN or empty vectors give 0.0. Exact equalities demand the same bits; only the randomized gain
 * check allows a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/measures.h"

namespace {

using Labels = std::vector<std::int32_t>;
using Values = std::vector<double>;

// Used to show that a NaN input makes pearson_cpp return 0.0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Independent references, written out from the definitions with std::map
// (labels ascending) instead of count tables.
double ref_entropy(const Labels& l) {
    // An empty list has entropy 0.0 instead of a division by zero.
    if (l.empty()) return 0.0;
    std::map<std::int32_t, double> counts;
    for (std::int32_t v : l)
        if (v >= 0) counts[v] += 1.0;
    double h = 0.0;
    for (const auto& [label, c] : counts)
        h -= (c / static_cast<double>(l.size())) * std::log(c / static_cast<double>(l.size()));
    return h < 0 ? 0.0 : h;
}

double ref_ig(const Labels& codes, const Labels& y) {
    std::map<std::int32_t, Labels> groups;
    // Only the first codes.size() labels join a group, while the weights divide by y.size() and
    // the parent entropy uses all of y.
    for (std::size_t i = 0; i < codes.size(); ++i) groups[codes[i]].push_back(y[i]);
    double cond = 0.0;
    for (const auto& [code, g] : groups)
        cond += (static_cast<double>(g.size()) / static_cast<double>(y.size())) * ref_entropy(g);
    return ref_entropy(y) - cond;
}

TEST(EntropyVec, NaturalLogarithmAndNegativeLabelsCountOnlyInN) {
    // Two equal classes give ln 2, compared bit for bit.
    EXPECT_EQ(tanvor::entropy_vec({0, 0, 1, 1}, 2), 0.6931471805599453);
    // The -1 row counts in n only: -(1/2) ln(1/2) = ln(2)/2.
    EXPECT_EQ(tanvor::entropy_vec({0, -1}, 2), 0.34657359027997264);
    EXPECT_EQ(tanvor::entropy_vec({}, 2), 0.0);
    // A single class must give +0.0, not -0.0, which the sign check below tells apart.
    EXPECT_EQ(tanvor::entropy_vec({3, 3, 3}, 2), 0.0);
    EXPECT_FALSE(std::signbit(tanvor::entropy_vec({3, 3, 3}, 2)));
    // Gaps between labels add nothing: 0, 2 and 7 behave like 0, 1, 2.
    EXPECT_EQ(tanvor::entropy_vec({0, 2, 7, 7, 2, 2}, 0), tanvor::entropy_vec({0, 1, 2, 2, 1, 1}, 0));
}

// A label near 2^31 or of 10^9 must neither overflow nor allocate a table of
// that size, and gives the same bits as a small label of the same rank.
TEST(EntropyVec, HugeLabelsAreCountedByRank) {
    const Labels huge{2147483647, 1000000000, 2147483647, 5, -3};
    const Labels small{2, 1, 2, 0, -3};
    // Ranks match: 5 → 0, 10^9 → 1, 2147483647 → 2 in huge, as 0, 1, 2 in small, and -3 stays
    // outside both.
    EXPECT_EQ(tanvor::entropy_vec(huge, 0), tanvor::entropy_vec(small, 0));
    EXPECT_EQ(tanvor::entropy_vec(huge, 0), ref_entropy(huge));
    // The class counts passed differ (2147483647 against 3), so only the ranked labels decide the
    // gain.
    EXPECT_EQ(tanvor::ig_col_cpp({0, 1, 0, 1, 1}, huge, 2147483647), tanvor::ig_col_cpp({0, 1, 0, 1, 1}, small, 3));
    EXPECT_EQ(tanvor::nmi_binary_cpp({0, 1, 0, 1, 1}, huge, 0), tanvor::nmi_binary_cpp({0, 1, 0, 1, 1}, small, 0));
}

TEST(IgCol, PerfectSeparationConstantCodeAndReference) {
    EXPECT_EQ(tanvor::ig_col_cpp({0, 0, 1, 1}, {0, 0, 1, 1}, 2), std::log(2.0));
    EXPECT_EQ(tanvor::ig_col_cpp({4, 4, 4, 4}, {0, 1, 0, 1}, 2), 0.0);

    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 50);
        Labels codes(n), y(n);
        const bool wide = trial % 3 == 0;
        for (int i = 0; i < n; ++i) {
            // Every third trial uses full 32-bit codes, so groups are keyed by values far apart;
            // otherwise codes lie in [-2, 3].
            codes[i] = wide ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(rng() % 6) - 2;
            // Every fourth trial shifts labels to [-1, 2], bringing in unlabelled rows; otherwise
            // they lie in [0, 3].
            y[i] = static_cast<std::int32_t>(rng() % 4) - (trial % 4 == 0 ? 1 : 0);
        }
        // Group order is free, so the last bits may differ from the reference.
        EXPECT_NEAR(tanvor::ig_col_cpp(codes, y, 4), ref_ig(codes, y), 1e-12);
    }
}

TEST(IgCol, LabelsLongerThanCodesEnterOnlyTheParentEntropy) {
    const Labels codes{0, 1};
    const Labels y{0, 1, 1, 1};
    // Rows 0 and 1 each form a group of one with entropy 0, so the gain equals the parent entropy
    // of all four labels, -(1/4) ln(1/4) - (3/4) ln(3/4).
    EXPECT_EQ(tanvor::ig_col_cpp(codes, y, 2), ref_ig(codes, y));
}

TEST(Pearson, DefinedAndUndefinedCases) {
    EXPECT_EQ(tanvor::pearson_cpp({1, 2, 3}, {2, 4, 6}), 1.0);
    EXPECT_EQ(tanvor::pearson_cpp({1, 2, 3}, {3, 2, 1}), -1.0);
    // A constant input has no variance, and the result is 0.0 on either side.
    EXPECT_EQ(tanvor::pearson_cpp({5, 5, 5}, {1, 2, 3}), 0.0);
    EXPECT_EQ(tanvor::pearson_cpp({1, 2, 3}, {7, 7, 7}), 0.0);
    // A NaN input also yields 0.0 rather than NaN.
    EXPECT_EQ(tanvor::pearson_cpp({1, kNaN, 3}, {1, 2, 3}), 0.0);
    EXPECT_EQ(tanvor::pearson_cpp({}, {}), 0.0);

    const Values a{0.5, -1.25, 3.0, 2.0, 8.5};
    const Values b{1.0, 0.0, 1.0, 0.0, 1.0};
    // The reference is the two-pass formula: means first, then centred sums, and the result must
    // match bit for bit.
    double ma = 0, mb = 0;
    for (int i = 0; i < 5; ++i) ma += a[i], mb += b[i];
    ma /= 5, mb /= 5;
    double sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < 5; ++i) {
        sxx += (a[i] - ma) * (a[i] - ma);
        syy += (b[i] - mb) * (b[i] - mb);
        sxy += (a[i] - ma) * (b[i] - mb);
    }
    EXPECT_EQ(tanvor::pearson_cpp(a, b), sxy / std::sqrt(sxx * syy));
}

TEST(NmiBinary, TableOfCases) {
    // A perfect match gives exactly 1.0.
    EXPECT_EQ(tanvor::nmi_binary_cpp({0, 1, 0, 1}, {0, 1, 0, 1}, 2), 1.0);
    EXPECT_EQ(tanvor::nmi_binary_cpp({1, 1, 1, 1}, {0, 1, 0, 1}, 2), 0.0);
    // The indicators are independent: each x value meets each y value on two rows, so the mutual
    // information is 0.
    EXPECT_EQ(tanvor::nmi_binary_cpp({0, 1, 0, 1}, {0, 0, 1, 1}, 2), 0.0);
    // A constant y has zero entropy, and the result is 0.0 rather than NaN.
    EXPECT_EQ(tanvor::nmi_binary_cpp({0, 1, 0, 1}, {1, 1, 1, 1}, 2), 0.0);
    EXPECT_EQ(tanvor::nmi_binary_cpp({}, {}, 2), 0.0);
}

// MI / sqrt(H_X H_Y) written out for an indicator against three classes,
// one row of which has a negative label.
TEST(NmiBinary, MatchesTheDefinitionWrittenOut) {
    const Labels x{1, 1, 0, 0, 0, 1, 0, 0};
    const Labels y{2, 2, 0, 1, 0, 2, -1, 1};
    // n is 8 with the unlabelled row 6 included, so the class probabilities sum to 7/8 and the
    // joint cells cover seven rows.
    const double n = 8;
    // x = 0 on five rows, x = 1 on three, the unlabelled row among the zeros.
    const double px[2] = {5 / n, 3 / n};
    const double py[3] = {2 / n, 2 / n, 3 / n};
    const double h_x = -(px[0] * std::log(px[0]) + px[1] * std::log(px[1]));
    const double h_y = -(py[0] * std::log(py[0]) + py[1] * std::log(py[1]) + py[2] * std::log(py[2]));
    // joint: x=0 with classes 0 (2 rows) and 1 (2 rows); x=1 with class 2 (3 rows).
    const double mi = (2 / n) * std::log((2 / n) / (py[0] * px[0])) + (2 / n) * std::log((2 / n) / (py[1] * px[0])) +
                      (3 / n) * std::log((3 / n) / (py[2] * px[1]));
    // Compared within 1e-15 rather than bit for bit.
    EXPECT_NEAR(tanvor::nmi_binary_cpp(x, y, 3), mi / std::sqrt(h_x * h_y), 1e-15);
}

}  // namespace
