#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "mining/utility_bound.h"
#include "mining/utility_list.h"

namespace {

using tanvor::information_gain_from_child_parent_counts;
using tanvor::UL;

UL list_of(const std::vector<std::int32_t>& tids) {
    UL ul(1);
    for (std::int32_t t : tids) ul.add(t, 1.0, 0.5);
    ul.seal();
    return ul;
}

// -p ln p written out term by term, the reference for the cases below.
double plogp(double p) { return -std::log(p) * p; }

struct CountsCase {
    std::vector<std::int32_t> child;
    std::int32_t n_child;
    std::vector<std::int32_t> parent;
    std::int32_t n_parent;
    double expected;  // NaN: expect NaN
};

void PrintTo(const CountsCase& c, std::ostream* os) { *os << "n_child " << c.n_child << " of n_parent " << c.n_parent; }

class CountsGain : public ::testing::TestWithParam<CountsCase> {};

TEST_P(CountsGain, MatchesTheRule) {
    const CountsCase& c = GetParam();
    const double ig = information_gain_from_child_parent_counts(c.child, c.n_child, c.parent, c.n_parent);
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(ig));
    } else {
        EXPECT_DOUBLE_EQ(ig, c.expected);
    }
}

const double kNaN = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    UtilityList, CountsGain,
    ::testing::Values(
        // A child that separates two classes perfectly gains ln 2.
        CountsCase{{1, 0}, 1, {1, 1}, 2, std::log(2.0)}, CountsCase{{0, 0}, 0, {1, 1}, 2, 0.0},  // no child rows
        CountsCase{{1, 1}, 3, {1, 1}, 2, 0.0},   // child larger than parent
        CountsCase{{1, 1}, 2, {1, 1}, 0, 0.0},   // no parent rows
        CountsCase{{0, 2}, 2, {1, 1}, 2, kNaN},  // whole parent, even with other counts
        // A parent of one class has nothing to gain.
        CountsCase{{2, 0}, 2, {5, 0}, 5, 0.0},
        // Child entries past the parent vector are ignored; missing ones count 0.
        CountsCase{{1, 0, 9}, 1, {1, 1}, 2, std::log(2.0)}, CountsCase{{1}, 1, {1, 1}, 2, std::log(2.0)},
        // 2 of 4 rows, classes (1,1) in the child and (2,0) in the rest:
        // H_parent over (3,1), H_child ln 2, H_rest 0.
        CountsCase{{1, 1}, 2, {3, 1}, 4, (plogp(3 * 0.25) + plogp(1 * 0.25)) - (0.5 * std::log(2.0) + 0.5 * 0.0)}));

TEST(UtilityList, ComputeIgGuardsAndNaN) {
    const std::vector<std::int32_t> labels{0, 1, 0, 1};
    UL empty(1);
    empty.seal();
    UL all = list_of({0, 1, 2, 3});
    empty.compute_ig(&all, labels, 2);
    EXPECT_EQ(empty.ig, 0.0);
    UL no_parent_rows(2);
    no_parent_rows.seal();
    UL child = list_of({0});
    child.compute_ig(&no_parent_rows, labels, 2);
    EXPECT_EQ(child.ig, 0.0);
    child.compute_ig(nullptr, {}, 2);  // no labels: no parent population
    EXPECT_EQ(child.ig, 0.0);

    // An item in every labelled row, and a pair covering all of its parent list.
    all.compute_ig(nullptr, labels, 2);
    EXPECT_TRUE(std::isnan(all.ig));
    UL parent = list_of({1, 3});
    UL pair = list_of({1, 3});
    pair.compute_ig(&parent, labels, 2);
    EXPECT_TRUE(std::isnan(pair.ig));

    UL half = list_of({0, 2});
    half.compute_ig(nullptr, labels, 2);
    EXPECT_DOUBLE_EQ(half.ig, std::log(2.0));
}

// A label equal to n_cls, and a row id past the labels, count as rows but in
// no class, so the class probabilities of such a population sum below 1.
TEST(UtilityList, RowsWithoutValidLabelCountOnlyAsRows) {
    const std::vector<std::int32_t> labels{0, 1, 2};
    UL child = list_of({0, 2});
    child.compute_ig(nullptr, labels, 2);
    const double third = 1.0 / 3.0;
    const double h_parent = plogp(1 * third) + plogp(1 * third);
    const double h_child = plogp(1 * 0.5);
    const double h_rest = 0.0;  // row 1 alone, one class
    EXPECT_DOUBLE_EQ(child.ig, h_parent - (2.0 / 3.0 * h_child + 1.0 / 3.0 * h_rest));

    UL parent = list_of({0, 1, 5});
    UL beyond = list_of({0, 5});
    beyond.compute_ig(&parent, labels, 2);
    EXPECT_DOUBLE_EQ(beyond.ig, h_parent - (2.0 / 3.0 * h_child + 1.0 / 3.0 * h_rest));
}

TEST(UtilityList, PureParentGainsNothing) {
    const std::vector<std::int32_t> labels{1, 1, 1, 1, 1};
    UL child = list_of({1, 3});
    child.compute_ig(nullptr, labels, 2);
    EXPECT_LE(child.ig, 0.0);
    EXPECT_GT(child.ig, -1e-12);
}

TEST(UtilityList, Lifecycle) {
    UL ul(7);
    ul.add(2, 1.5, 4.0);
    ul.add(5, 2.5, 1.0);
    EXPECT_EQ(ul.sum_iu, 4.0);
    EXPECT_EQ(ul.sum_ru, 5.0);
    EXPECT_FALSE(ul.sealed);
    EXPECT_TRUE(ul.tids.empty());
    ul.seal();
    ASSERT_TRUE(ul.sealed);
    EXPECT_EQ(ul.tids, (std::vector<std::int32_t>{2, 5}));
    EXPECT_EQ(ul.iu, (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(ul.ru, (std::vector<double>{4.0, 1.0}));

    // A second seal changes nothing, even after more rows were appended.
    ul.add(9, 1.0, 1.0);
    ul.seal();
    EXPECT_EQ(ul.tids.size(), 2u);

    ul.seal_from_arrays({1, 4, 6}, {0.5, 0.25, 0.25}, {3.0, 2.0, 1.0});
    EXPECT_EQ(ul.sum_iu, 1.0);
    EXPECT_EQ(ul.sum_ru, 6.0);
    ASSERT_EQ(ul.els.size(), 3u);
    EXPECT_EQ(ul.els[1].tid, 4);
    EXPECT_EQ(ul.els[1].iu, 0.25);
    EXPECT_EQ(ul.els[1].ru, 2.0);

    ul.seal_from_arrays({}, {}, {});
    EXPECT_EQ(ul.sum_iu, 0.0);
    EXPECT_EQ(ul.sum_ru, 0.0);
    EXPECT_TRUE(ul.els.empty());
    EXPECT_TRUE(ul.sealed);
    EXPECT_EQ(ul.item, 7);
}

}  // namespace

namespace {

// The exactness rule by frexp and ldexp: the lowest set bit of each utility
// as a double, the total checked against 2^50 of the smallest.
bool exact_by_frexp(const std::vector<double>& values) {
    double lowest = std::numeric_limits<double>::infinity();
    double total = 0.0;
    for (const double u : values) {
        if (u == 0.0) continue;
        if (!std::isfinite(u)) return false;
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(u), &exponent);
        const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        lowest = std::min(lowest, std::ldexp(static_cast<double>(mantissa & (~mantissa + 1)), exponent - 53));
        total += std::fabs(u);
    }
    return total <= std::ldexp(lowest, 50);
}

}  // namespace

// The check reads the bits of each utility; on random values of every
// magnitude, subnormals, grids near the 2^50 bound and non-finite values it
// decides as the frexp form does.
TEST(ExactSumCheck, AgreesWithTheFrexpRule) {
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> exponent(-1074, 1023);
    std::uniform_int_distribution<int> count(1, 6);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<std::uint64_t> bits;
    int exact_cases = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<double> values;
        const int grid = exponent(rng);
        for (int i = count(rng); i > 0; --i) {
            double u = 0.0;
            switch (kind(rng)) {
                case 0: {  // any bit pattern
                    const std::uint64_t b = bits(rng);
                    std::memcpy(&u, &b, sizeof u);
                    break;
                }
                case 1:  // a multiple of one grid
                case 2:
                    u = std::ldexp(static_cast<double>(bits(rng) >> (11 + trial % 40)), std::clamp(grid, -1074, 960));
                    break;
                case 3:
                    u = std::ldexp(1.0, exponent(rng));
                    break;
                case 4:
                    u = -static_cast<double>(bits(rng) >> 14);
                    break;
                default:
                    u = trial % 97 == 0 ? std::numeric_limits<double>::denorm_min() : 0.0;
            }
            values.push_back(u);
        }
        tanvor::ExactSumCheck check;
        for (const double v : values) check.add(v);
        const bool expected = exact_by_frexp(values);
        exact_cases += expected ? 1 : 0;
        ASSERT_EQ(check.exact(), expected) << ::testing::PrintToString(values);
    }
    EXPECT_GT(exact_cases, 1000);
    // At the bound and one grid step over it, for every grid, subnormal ones
    // included.
    for (int q = -1074; q <= 960; ++q) {
        const double step = std::ldexp(1.0, q);
        for (const std::vector<double>& values : {std::vector<double>{step, std::ldexp(1.0, q + 50) - step},
                                                  std::vector<double>{step, std::ldexp(1.0, q + 50)}}) {
            tanvor::ExactSumCheck check;
            for (const double v : values) check.add(v);
            ASSERT_EQ(check.exact(), exact_by_frexp(values)) << q;
        }
    }
}
