// Preparation, the plain fused fit and the fixed-bin-count fit share one set
// of column rules, so on the same table they must agree on every column
// statistic and on the item catalogue. The intended differences, which the
// tables below avoid or account for:
// - preparation rounds normalised utilities to six decimals, the fused paths
//   keep them unrounded;
// - preparation gives integer columns col_min 0 and col_range 1 (so does the
//   fixed path), the plain fused fit their real minimum and range;
// - preparation counts +-infinity of an integer column as values and bins
//   them, the fused paths treat them as missing: integer columns here hold
//   NaN but no infinity;
// - preparation labels integer bins with truncated integers, the fused paths
//   with three decimals; names are replaced (preparation) or padded (fused);
// - the fixed path has no categorical or pre-coded columns and needs B >= 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/column_coder.h"
#include "core/column_rules.h"
#include "core/discretisation.h"
#include "core/prepare_columns.h"
#include "core/prepare_transactions.h"
#include "fused_l1/l1_fit.h"
#include "fused_l1/l1_fixed_numeric.h"

namespace {

using tanvor::FlagView;
using tanvor::L1FitResult;
using tanvor::LabelView;
using tanvor::RowMajorView;
using tanvor::TransactionDataCpp;

enum Kind : std::uint8_t { kContinuous, kInteger, kCategorical, kPrecoded };

struct Table {
    std::int64_t n = 0;
    std::vector<Kind> kinds;
    std::vector<double> X;  // row-major
    std::vector<std::int64_t> y;
    std::vector<std::uint8_t> is_cat, is_int;
    std::vector<bool> is_precoded;
    std::vector<std::vector<std::string>> cat_strs;
    std::vector<std::vector<bool>> cat_valid;

    std::int64_t p() const { return static_cast<std::int64_t>(kinds.size()); }
    RowMajorView<double> view() const { return {X.data(), n, p()}; }
    LabelView labels() const { return {y.data(), n}; }
    FlagView cat_flags() const { return {is_cat.data(), p(), 1}; }
    FlagView int_flags() const { return {is_int.data(), p(), 1}; }
};

// Columns carry the label with noise, some against it, so items of every kind
// and both signs of correlation appear.
Table random_table(std::uint64_t seed, const std::vector<Kind>& kinds, std::int64_t n) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Table t;
    t.n = n;
    t.kinds = kinds;
    const auto p = static_cast<std::size_t>(t.p());
    t.y.resize(static_cast<std::size_t>(n));
    for (auto& label : t.y) label = static_cast<std::int64_t>(rng() % 3);
    t.X.assign(static_cast<std::size_t>(n) * p, 0.0);
    t.is_cat.assign(p, 0);
    t.is_int.assign(p, 0);
    t.is_precoded.assign(p, false);
    t.cat_strs.assign(p, {});
    t.cat_valid.assign(p, {});
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const char* const kColours[] = {"red", "green", "blue", "grey", "teal"};
    for (std::size_t j = 0; j < p; ++j) {
        const double sign = j % 2 == 0 ? 1.0 : -1.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double label = static_cast<double>(t.y[i]);
            double& x = t.X[static_cast<std::size_t>(i) * p + j];
            switch (kinds[j]) {
                case kContinuous: {
                    x = sign * label * 3.0 + noise(rng) * 2.0;
                    const double u = unit(rng);
                    if (u < 0.04)
                        x = nan;
                    else if (u < 0.06)
                        x = inf;
                    else if (u < 0.08)
                        x = -inf;
                    break;
                }
                case kInteger:
                    x = std::floor(sign * label * 2.0 + noise(rng) * 3.0);
                    if (unit(rng) < 0.05) x = nan;
                    break;
                case kPrecoded:
                    x = std::floor(label + unit(rng) * 3.0);
                    if (unit(rng) < 0.05) x = nan;
                    break;
                case kCategorical: {
                    const auto c = (static_cast<std::size_t>(label) + rng() % 3) % 5;
                    t.cat_strs[j].push_back(kColours[c]);
                    t.cat_valid[j].push_back(unit(rng) >= 0.1);
                    break;
                }
            }
        }
        t.is_cat[j] = kinds[j] == kCategorical;
        t.is_int[j] = kinds[j] == kInteger;
        t.is_precoded[j] = kinds[j] == kPrecoded;
    }
    return t;
}

TransactionDataCpp prepared(const Table& t, std::int32_t B) {
    return tanvor::prepare_transactions_cpp(t.view(), t.labels(), B, {}, t.cat_flags(), t.int_flags(), t.is_precoded,
                                            t.cat_strs, t.cat_valid, nullptr, nullptr);
}

L1FitResult fused(const Table& t, std::int32_t B) {
    tanvor::L1FitInput<double> in;
    in.X = t.view();
    in.y = t.labels();
    in.B = B;
    in.is_cat = t.cat_flags();
    in.is_int = t.int_flags();
    in.is_precoded = t.is_precoded;
    in.cat_raw_strs = t.cat_strs;
    in.cat_raw_valid = t.cat_valid;
    in.K = 1000;
    in.G = -1.0;
    return tanvor::prepare_and_mine_l1_cpp(std::move(in));
}

L1FitResult fixed(const Table& t, std::int32_t B) {
    tanvor::L1FixedNumericInput<double> in;
    in.X = t.view();
    in.y = t.labels();
    in.B = B;
    in.is_int = t.int_flags();
    in.K = 1000;
    in.G = -1.0;
    return tanvor::prepare_and_mine_l1_fixed_numeric_cpp(in);
}

// Everything the column rules decide, compared member by member. Utilities
// are compared after the rounding the first record applies, if any.
void expect_same_columns(const TransactionDataCpp& a, const TransactionDataCpp& b, bool a_rounds,
                         const std::vector<Kind>& kinds) {
    ASSERT_EQ(a.nb_col, b.nb_col);
    ASSERT_EQ(a.all_edges.size(), b.all_edges.size());
    for (std::size_t j = 0; j < kinds.size(); ++j) {
        SCOPED_TRACE("column " + std::to_string(j));
        ASSERT_EQ(a.all_edges[j].size(), b.all_edges[j].size());
        for (std::size_t e = 0; e < a.all_edges[j].size(); ++e)
            EXPECT_EQ(std::signbit(a.all_edges[j][e]), std::signbit(b.all_edges[j][e]));
        EXPECT_EQ(a.all_edges[j], b.all_edges[j]);
        EXPECT_EQ(a.bin_weights[j], b.bin_weights[j]);
        EXPECT_EQ(a.col_corr[j], b.col_corr[j]);
        EXPECT_EQ(a.cat_categories[j], b.cat_categories[j]);
        if (kinds[j] == kContinuous) {
            EXPECT_EQ(a.col_min[j], b.col_min[j]);
            EXPECT_EQ(a.col_range[j], b.col_range[j]);
        }
    }
    EXPECT_EQ(a.bn2id, b.bn2id);
    EXPECT_EQ(a.item_col, b.item_col);
    ASSERT_EQ(a.item_iu.size(), b.item_iu.size());
    for (std::size_t k = 0; k < a.item_iu.size(); ++k) {
        const double expected = a_rounds ? std::round(b.item_iu[k] * 1e6) / 1e6 : b.item_iu[k];
        EXPECT_EQ(a.item_iu[k], expected) << "item " << k + 1;
    }
}

struct AgreementCase {
    std::vector<Kind> kinds;
    std::int64_t n;
};

class ColumnAgreement : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(ColumnAgreement, PreparationAndBothFusedFitsShareTheColumnRules) {
    const std::int32_t B = GetParam();
    const std::vector<AgreementCase> cases = {
        {{kContinuous, kInteger, kCategorical, kPrecoded, kContinuous, kInteger}, 400},
        {{kCategorical, kPrecoded, kContinuous}, 37},
        {{kInteger, kContinuous, kInteger, kContinuous}, 1500},
    };
    for (std::uint64_t seed = 1; seed <= 4; ++seed)
        for (const AgreementCase& c : cases) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(c.kinds.size()) + " columns");
            const Table t = random_table(seed * 7919 + static_cast<std::uint64_t>(B + 1), c.kinds, c.n);
            const TransactionDataCpp prep = prepared(t, B);
            const L1FitResult plain = fused(t, B);
            expect_same_columns(prep, plain.td, true, c.kinds);

            bool numeric_only = true;
            for (Kind k : c.kinds) numeric_only = numeric_only && (k == kContinuous || k == kInteger);
            if (!numeric_only || B < 2) continue;
            const L1FitResult fixed_fit = fixed(t, B);
            expect_same_columns(fixed_fit.td, plain.td, false, c.kinds);
            // Same items, utilities and gains: the same patterns.
            ASSERT_EQ(fixed_fit.patterns.size(), plain.patterns.size());
            for (std::size_t k = 0; k < plain.patterns.size(); ++k) {
                EXPECT_EQ(fixed_fit.patterns[k].items, plain.patterns[k].items);
                EXPECT_DOUBLE_EQ(fixed_fit.patterns[k].utility, plain.patterns[k].utility);
                EXPECT_EQ(fixed_fit.patterns[k].ig, plain.patterns[k].ig);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(BinCounts, ColumnAgreement, ::testing::Values(-1, 2, 3, 5, 8));

// A column of -0.0 and +0.0 has a single value, so its edges are that value
// and the value + 1e-9; which zero comes first is the one the sort of the
// finite values puts first, and every path keeps that zero's sign.
TEST(SignedZeroColumn, FirstEdgeIsTheZeroTheSortPutsFirst) {
    std::mt19937_64 rng(2024);
    for (std::int64_t n : {5, 16, 17, 100, 3000}) {
        for (int trial = 0; trial < 5; ++trial) {
            Table t = random_table(rng(), {kInteger, kContinuous}, n);
            t.y[0] = 0;
            t.y[1] = 1;
            const double negative_share = static_cast<double>(trial) / 4.0;
            std::vector<double> column(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
                const double zero = static_cast<double>(rng() % 1000) < negative_share * 1000.0 ? -0.0 : 0.0;
                t.X[static_cast<std::size_t>(i) * 2] = zero;
                column[i] = zero;
            }
            std::vector<double> sorted = column;
            std::sort(sorted.begin(), sorted.end());
            const bool negative = std::signbit(sorted.front());
            SCOPED_TRACE("n " + std::to_string(n) + ", trial " + std::to_string(trial));
            const auto edges = tanvor::kbins_cpp(column, 2).second;
            ASSERT_EQ(edges.size(), 2u);
            EXPECT_EQ(std::signbit(edges[0]), negative);
            EXPECT_EQ(edges[1], 1e-9);
            EXPECT_EQ(std::signbit(prepared(t, 2).all_edges[0][0]), negative);
            EXPECT_EQ(std::signbit(fused(t, 2).td.all_edges[0][0]), negative);
            EXPECT_EQ(std::signbit(fixed(t, 2).td.all_edges[0][0]), negative);
        }
    }
}

}  // namespace

namespace {

// Values a column may meet: its training values, values between and beyond
// them, the edges themselves, and every non-finite value.
std::vector<double> probe_values(const std::vector<double>& column, const std::vector<double>& edges,
                                 std::mt19937_64& rng) {
    std::vector<double> out;
    std::normal_distribution<double> noise(0.0, 1.0);
    for (double x : column) {
        out.push_back(x);
        if (std::isfinite(x)) out.push_back(x + noise(rng));
    }
    for (double e : edges) out.insert(out.end(), {e, std::nextafter(e, -INFINITY), std::nextafter(e, INFINITY)});
    out.insert(out.end(), {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e300, -1e300, 0.0, -0.0});
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// Every row coder of the system is the record's column coder, in its scalar
// or its block form: the two must agree on every value, at every stride,
// whatever the rule and on both sides of the linear/binary-search switch.
TEST(ColumnCoder, BlockFormEqualsTheScalarCode) {
    std::mt19937_64 rng(77);
    for (std::int32_t B : {2, 8, 40, 100}) {
        const Table t = random_table(1000 + static_cast<std::uint64_t>(B),
                                     {kContinuous, kInteger, kCategorical, kPrecoded, kContinuous}, 700);
        const TransactionDataCpp td = prepared(t, B);
        for (std::size_t j = 0; j < t.kinds.size() + 1; ++j) {
            SCOPED_TRACE("B " + std::to_string(B) + ", column " + std::to_string(j));
            const tanvor::ColumnCoder coder = tanvor::record_column_coder(td, j);
            if (j == t.kinds.size()) {
                EXPECT_EQ(coder.rule, tanvor::CodeRule::None);
                continue;
            }
            std::vector<double> column(static_cast<std::size_t>(t.n));
            for (std::int64_t i = 0; i < t.n; ++i) column[i] = t.X[static_cast<std::size_t>(i) * t.kinds.size() + j];
            const std::vector<double> values = probe_values(column, td.all_edges[j], rng);
            const auto n = static_cast<std::int64_t>(values.size());
            for (std::int64_t step : {1, 3}) {
                std::vector<double> strided(static_cast<std::size_t>(n * step), 7.0);
                for (std::int64_t i = 0; i < n; ++i) strided[i * step] = values[i];
                std::vector<std::int32_t> block(static_cast<std::size_t>(n * 2), -7);
                const std::int64_t rows = t.kinds[j] == kCategorical ? t.n : n;
                coder.code_rows(strided.data(), step, 0, rows, t.cat_strs[j], t.cat_valid[j],
                                [&](std::int64_t k, std::int32_t code) { block[k * 2] = code; });
                for (std::int64_t i = 0; i < rows; ++i) {
                    const std::int32_t scalar = t.kinds[j] == kCategorical
                                                    ? coder.category_code(t.cat_strs[j], t.cat_valid[j], i)
                                                    : coder.code(values[i]);
                    ASSERT_EQ(block[i * 2], scalar) << "value " << values[i];
                    ASSERT_GE(scalar, -1);
                    ASSERT_LT(scalar, coder.n_bins);
                    if (t.kinds[j] != kCategorical) {
                        ASSERT_EQ(scalar < 0, !std::isfinite(values[i]));
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// A column read one value at a time, with its scaling, as a single-column
// reader takes them.
template <class T>
std::pair<std::vector<double>, tanvor::ColumnScale> column_alone(const RowMajorView<T>& X, std::int64_t j) {
    std::vector<double> column;
    tanvor::ColumnScale scale;
    tanvor::read_scaled_column(
        X.rows, [&](std::int64_t i) { return static_cast<double>(X.at(i, j)); }, column, true, scale);
    return {column, scale};
}

template <class T>
void expect_tiles_read_columns_alone() {
    std::mt19937_64 rng(7);
    const std::int64_t n = 300;
    const std::int64_t p = 11;
    std::vector<T> values(static_cast<std::size_t>(n * p));
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity(), T(-0.0), T(0.0)};
    for (T& v : values)
        v = rng() % 7 == 0 ? specials[rng() % 5] : static_cast<T>(std::ldexp(double(rng() % 2001) - 1000, -4));
    // Column 3 holds only zeros of both signs, -0.0 first; column 5 nothing finite.
    for (std::int64_t i = 0; i < n; ++i) {
        values[static_cast<std::size_t>(i * p + 3)] = i % 2 == 0 ? T(-0.0) : T(0.0);
        values[static_cast<std::size_t>(i * p + 5)] = specials[i % 3];
    }
    const RowMajorView<T> X{values.data(), n, p};
    for (std::int64_t first : {0, 2, 7})
        for (std::int64_t width : {1, 3, 4}) {
            tanvor::ColumnTile tile;
            ASSERT_TRUE(tile.read(X, first, width, true));
            for (std::int64_t c = 0; c < width; ++c) {
                const auto [column, scale] = column_alone(X, first + c);
                ASSERT_EQ(tile.column(c).size(), column.size());
                for (std::size_t i = 0; i < column.size(); ++i)
                    ASSERT_EQ(std::memcmp(&tile.column(c)[i], &column[i], sizeof(double)), 0) << first + c << ' ' << i;
                const tanvor::ColumnScale got = tile.scale(c);
                EXPECT_EQ(got.any_finite, scale.any_finite);
                EXPECT_EQ(std::signbit(got.col_min), std::signbit(scale.col_min)) << first + c;
                EXPECT_EQ(got.col_min, scale.col_min);
                EXPECT_EQ(got.col_range, scale.col_range);
            }
        }
}

}  // namespace

TEST(ColumnTile, ReadsEachColumnAsAColumnReadAloneWould) {
    expect_tiles_read_columns_alone<double>();
    expect_tiles_read_columns_alone<float>();
}

TEST(ColumnTile, StaysWithinItsRoomUnlessItMayGrow) {
    std::vector<double> values(40 * 6, 1.5);
    const RowMajorView<double> X{values.data(), 40, 6};
    tanvor::ColumnTile tile;
    tile.reserve(3, 40);
    ASSERT_TRUE(tile.read(X, 0, 3, false));
    const double* held = tile.column(2).data();
    ASSERT_TRUE(tile.read(X, 3, 3, false));
    EXPECT_EQ(tile.column(2).data(), held);  // the room is kept, not made again
    EXPECT_FALSE(tile.read(X, 0, 4, false));
    const std::vector<double> longer(80 * 6, 2.0);
    EXPECT_FALSE(tile.read(RowMajorView<double>{longer.data(), 80, 6}, 0, 2, false));
    EXPECT_TRUE(tile.read(RowMajorView<double>{longer.data(), 80, 6}, 0, 4, true));
    EXPECT_EQ(tile.column(3), std::vector<double>(80, 2.0));
}
