#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/environment.h"
#include "mining/eucs.h"
#include "test_support.h"

namespace {

const char* const kEucsVars[] = {"TANVOR_EUCS_ENABLE",    "TANVOR_EUCS_ENABLED",     "TANVOR_EUCS_MIN_ITEMS",
                                 "TANVOR_EUCS_MAX_CELLS", "TANVOR_EUCS_MAX_DENSITY", "TANVOR_L3_PAIR_CACHE_MAX_TIDS"};

// Every test starts from an environment without the EUCS variables and gives
// back the one it found.
class EucsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kEucsVars) env_.set(name, nullptr);
    }
    void set(const char* name, const char* value) { env_.set(name, value); }

  private:
    ScopedEnv env_;
};

struct SwitchCase {
    const char* enable;   // nullptr: unset
    const char* enabled;  // nullptr: unset
    bool on;
};

TEST_F(EucsEnv, SwitchIsOnUnlessAnOffWord) {
    const SwitchCase cases[] = {
        {nullptr, nullptr, true},  {nullptr, "OFF", false},      {"", "0", true},           {" off", nullptr, true},
        {"off ", nullptr, true},   {"Disabled", nullptr, false}, {"0", "1", false},         {"no", nullptr, false},
        {"FALSE", nullptr, false}, {"disable", nullptr, false},  {"1", "off", true},        {"true", nullptr, true},
        {"yes", nullptr, true},    {"on", nullptr, true},        {"enable", nullptr, true}, {"00", nullptr, true},
    };
    for (const auto& c : cases) {
        set("TANVOR_EUCS_ENABLE", c.enable);
        set("TANVOR_EUCS_ENABLED", c.enabled);
        EXPECT_EQ(tanvor::eucs_switch_on(), c.on)
            << (c.enable ? c.enable : "<unset>") << " / " << (c.enabled ? c.enabled : "<unset>");
    }
}

TEST(EnvSwitch, SharedParseOfAnyNamedSwitch) {
    EXPECT_TRUE(tanvor::env_switch_value_on(nullptr));
    EXPECT_TRUE(tanvor::env_switch_value_on(""));
    EXPECT_FALSE(tanvor::env_switch_value_on("oFf"));
    EXPECT_TRUE(tanvor::env_switch_value_on("offf"));
    EXPECT_EQ(tanvor::env_lower_case("AbC-1 Z"), "abc-1 z");
}

struct MinItemsCase {
    const char* value;
    std::int32_t expected;
};

TEST_F(EucsEnv, MinItemsParsesWholeNonNegativeInt32) {
    const MinItemsCase cases[] = {
        {nullptr, 32},      {"", 32},
        {"40", 40},         {" 40", 40},
        {"+40", 40},        {"40abc", 32},
        {"40 ", 32},        {"-5", 32},
        {"0", 0},           {"2147483647", 2147483647},
        {"2147483648", 32}, {"99999999999999999999999", 32},
        {"abc", 32},        {" ", 32},
    };
    for (const auto& c : cases) {
        set("TANVOR_EUCS_MIN_ITEMS", c.value);
        EXPECT_EQ(tanvor::eucs_min_items(), c.expected) << (c.value ? c.value : "<unset>");
    }
}

struct SizeCase {
    const char* value;
    std::uint64_t expected;
};

TEST_F(EucsEnv, SizesParseWholeUnsignedDecimal) {
    const SizeCase cases[] = {
        {nullptr, 6000000}, {"", 6000000},
        {"6e6", 6000000},   {"100", 100},
        {" 7", 7},          {"-1", std::numeric_limits<std::uint64_t>::max()},
        {"12x", 6000000},   {"99999999999999999999999", 6000000},
        {"+5", 5},          {"x", 6000000},
    };
    for (const auto& c : cases) {
        set("TANVOR_EUCS_MAX_CELLS", c.value);
        EXPECT_EQ(tanvor::env_size("TANVOR_EUCS_MAX_CELLS", 6000000), c.expected) << (c.value ? c.value : "<unset>");
    }
    set("TANVOR_L3_PAIR_CACHE_MAX_TIDS", "123");
    EXPECT_EQ(tanvor::env_size("TANVOR_L3_PAIR_CACHE_MAX_TIDS", 8000000), 123u);
}

TEST_F(EucsEnv, DensityParsesWholeNonNegativeDecimal) {
    struct Case {
        const char* value;
        double expected;  // NaN: expect NaN
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {nullptr, 0.2}, {"", 0.2},      {"0.5", 0.5}, {"-0.5", 0.2}, {"0.5x", 0.2}, {"inf", inf},
        {"nan", NAN},   {"1e999", 0.2}, {"0", 0.0},   {" 1", 1.0},   {"-0", -0.0},
    };
    for (const auto& c : cases) {
        set("TANVOR_EUCS_MAX_DENSITY", c.value);
        const double got = tanvor::eucs_max_density(0.2);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.value;
        } else {
            EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
        }
    }
    set("TANVOR_EUCS_MAX_DENSITY", "-0.5");
    EXPECT_EQ(tanvor::eucs_max_density(0.1), 0.1);  // the three-item path's own default
}

TEST(EucsCells, TriangularIndexRowByRow) {
    const std::int32_t m = 5;
    std::vector<int> hits(tanvor::eucs_cell_count(m), 0);
    std::int64_t expected = 0;
    for (std::int32_t r = 0; r < m; ++r) {
        for (std::int32_t s = r + 1; s < m; ++s) {
            EXPECT_EQ(tanvor::eucs_cell(r, s, m), expected);
            EXPECT_EQ(tanvor::eucs_cell(s, r, m), expected);
            ++hits[tanvor::eucs_cell(r, s, m)];
            ++expected;
        }
    }
    for (int h : hits) EXPECT_EQ(h, 1);
    EXPECT_EQ(tanvor::eucs_cell_count(3464), 5997916u);
    EXPECT_EQ(tanvor::eucs_cell_count(3465), 6001380u);
    EXPECT_EQ(tanvor::eucs_cell_count(65536), 2147450880u);  // past 32 bits of product
}

// m candidates (ids 1..m, rank id - 1), every transaction holding two of them:
// density 2 / m.
struct Sparse {
    std::vector<std::vector<std::int32_t>> transactions;
    std::vector<std::int32_t> rank;
};

Sparse sparse_candidates(std::int32_t m) {
    Sparse s;
    s.rank.assign(static_cast<std::size_t>(m) + 1, -1);
    for (std::int32_t id = 1; id <= m; ++id) s.rank[id] = id - 1;
    for (std::int32_t id = 1; id + 1 <= m; id += 2) s.transactions.push_back({id, id + 1});
    s.transactions.push_back({-1});
    return s;
}

bool builds(const Sparse& s, tanvor::EucsDensityTest test) {
    return tanvor::eucs_should_build(s.transactions, s.rank, static_cast<std::int32_t>(s.rank.size() - 1), 0.2, test);
}

TEST_F(EucsEnv, BuildNeedsMoreCandidatesThanMinItems) {
    EXPECT_FALSE(builds(sparse_candidates(32), tanvor::EucsDensityTest::NotAbove));
    EXPECT_TRUE(builds(sparse_candidates(33), tanvor::EucsDensityTest::NotAbove));
    EXPECT_TRUE(builds(sparse_candidates(33), tanvor::EucsDensityTest::AtMost));
    set("TANVOR_EUCS_MIN_ITEMS", "1");
    set("TANVOR_EUCS_MAX_DENSITY", "inf");  // two candidates in one row: density 1
    EXPECT_TRUE(builds(sparse_candidates(2), tanvor::EucsDensityTest::NotAbove));
    set("TANVOR_EUCS_MIN_ITEMS", "0");
    EXPECT_FALSE(builds(sparse_candidates(1), tanvor::EucsDensityTest::NotAbove));  // m >= 2 always
    set("TANVOR_EUCS_ENABLED", "off");
    EXPECT_FALSE(builds(sparse_candidates(40), tanvor::EucsDensityTest::NotAbove));
}

TEST_F(EucsEnv, BuildRespectsMaxCells) {
    EXPECT_TRUE(builds(sparse_candidates(3464), tanvor::EucsDensityTest::NotAbove));
    EXPECT_FALSE(builds(sparse_candidates(3465), tanvor::EucsDensityTest::NotAbove));
    set("TANVOR_EUCS_MAX_CELLS", "-1");
    EXPECT_TRUE(builds(sparse_candidates(3465), tanvor::EucsDensityTest::NotAbove));
}

TEST_F(EucsEnv, DensityLimitAndNanLimitPerMiner) {
    const Sparse s = sparse_candidates(40);
    EXPECT_DOUBLE_EQ(tanvor::eucs_candidate_density(s.transactions, s.rank, 40), 2.0 / 40.0);
    set("TANVOR_EUCS_MAX_DENSITY", "0.04");
    EXPECT_FALSE(builds(s, tanvor::EucsDensityTest::NotAbove));
    set("TANVOR_EUCS_MAX_DENSITY", "0.05");
    EXPECT_TRUE(builds(s, tanvor::EucsDensityTest::AtMost));
    set("TANVOR_EUCS_MAX_DENSITY", "nan");
    EXPECT_TRUE(builds(s, tanvor::EucsDensityTest::NotAbove));
    EXPECT_FALSE(builds(s, tanvor::EucsDensityTest::AtMost));
    // No transaction holds a candidate: density 1.0, refused by the default.
    set("TANVOR_EUCS_MAX_DENSITY", nullptr);
    Sparse none = s;
    none.transactions = {{-1}, {}, {41, 0}};
    EXPECT_EQ(tanvor::eucs_candidate_density(none.transactions, none.rank, 40), 1.0);
    EXPECT_FALSE(builds(none, tanvor::EucsDensityTest::NotAbove));
    set("TANVOR_EUCS_MAX_DENSITY", "inf");
    EXPECT_TRUE(builds(none, tanvor::EucsDensityTest::AtMost));
}

TEST_F(EucsEnv, ConfigureSizesOrEmptiesBothTables) {
    const Sparse s = sparse_candidates(40);
    std::vector<double> twu{1.0};
    std::vector<double> util{2.0, 3.0};
    int asked = 0;
    auto density = [&] {
        ++asked;
        return tanvor::eucs_candidate_density(s.transactions, s.rank, 40);
    };
    EXPECT_TRUE(tanvor::l2_configure_eucs(40, density, true, twu, util));
    EXPECT_EQ(twu, std::vector<double>(780, 0.0));
    EXPECT_EQ(util, std::vector<double>(780, 0.0));
    EXPECT_EQ(asked, 1);
    // Without the TWU table only the utility table is sized.
    EXPECT_TRUE(tanvor::l2_configure_eucs(40, density, false, twu, util));
    EXPECT_TRUE(twu.empty());
    EXPECT_EQ(util, std::vector<double>(780, 0.0));
    EXPECT_EQ(asked, 2);
    // The density is not measured when the switch already decides.
    set("TANVOR_EUCS_ENABLE", "0");
    EXPECT_FALSE(tanvor::l2_configure_eucs(40, density, true, twu, util));
    EXPECT_TRUE(twu.empty() && util.empty());
    EXPECT_EQ(asked, 2);
}

TEST(EucsUpdate, TwoItemFamilyPairRule) {
    // Ranks: item id - 1. Items 1 and 2 share column 0; item 4 has column -1;
    // item 5 lies beyond item_col (column -1 too).
    const std::int32_t m = 5;
    const std::vector<std::int32_t> ranks{0, 1, 2, 3, 4};
    const std::vector<std::int32_t> cols{0, 0, 1, -1, -1};
    const std::vector<double> utils{1.0, 2.0, 4.0, 8.0, 16.0};
    std::vector<double> twu(tanvor::eucs_cell_count(m), 0.0);
    std::vector<double> util(twu.size(), 0.0);
    const double T = 31.0;
    tanvor::update_pair_cells(
        ranks.data(), [&](std::int32_t j) { return cols[j]; }, [&](std::int32_t j) { return utils[j]; }, 5, T, 0, m, m,
        twu.data(), util.data());
    auto cell = [&](std::int32_t a, std::int32_t b) {
        return static_cast<std::size_t>(tanvor::eucs_cell(a - 1, b - 1, m));
    };
    EXPECT_EQ(twu[cell(1, 2)], 0.0);  // one source column
    EXPECT_EQ(twu[cell(1, 3)], T);
    EXPECT_EQ(util[cell(1, 3)], 5.0);
    EXPECT_EQ(twu[cell(4, 5)], T);  // unknown columns pair with anything
    EXPECT_EQ(util[cell(4, 5)], 24.0);
    EXPECT_EQ(twu[cell(3, 4)], T);
}

// Threads own disjoint ranges of the lower rank: the ranges together must add
// exactly what one full-range update adds, cell by cell and bit by bit, with
// only the TWU table when no utility table is given.
TEST(EucsUpdate, RankRangesSplitTheCellsByTheLowerRank) {
    const std::int32_t m = 9;
    const std::vector<std::int32_t> ranks{0, 1, 1, 3, 4, 6, 7, 8};  // rank 1 twice: one item, never a pair
    const std::vector<std::int32_t> cols{0, 1, 1, 2, 2, -1, -1, 5};
    const std::vector<double> utils{0.1, 0.7, 0.3, 1e-17, 2.5, 0.2, 3.3, 0.9};
    double total = 0.0;
    for (double u : utils) total += u;
    auto col = [&](std::int32_t j) { return cols[j]; };
    auto util = [&](std::int32_t j) { return utils[j]; };
    const std::size_t cells = tanvor::eucs_cell_count(m);
    std::vector<double> whole_twu(cells, 0.25), whole_util(cells, 0.5);
    tanvor::update_pair_cells(ranks.data(), col, util, 8, total, 0, m, m, whole_twu.data(), whole_util.data());
    const std::vector<std::vector<std::int32_t>> splits{{0, 1, 4, 9}, {0, 2, 3, 7, 9}, {0, 9}};
    for (const auto& bounds : splits) {
        std::vector<double> twu(cells, 0.25), util_cells(cells, 0.5), twu_only(cells, 0.25);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
            tanvor::update_pair_cells(ranks.data(), col, util, 8, total, bounds[k], bounds[k + 1], m, twu.data(),
                                      util_cells.data());
            tanvor::update_pair_cells(ranks.data(), col, util, 8, total, bounds[k], bounds[k + 1], m, twu_only.data(),
                                      nullptr);
        }
        EXPECT_EQ(twu, whole_twu);
        EXPECT_EQ(util_cells, whole_util);
        EXPECT_EQ(twu_only, whole_twu);
    }
    // Against the rule: the item of rank 1, twice in the row, pairs with rank 0
    // twice and never with itself; ranks 3 and 4 (one column) add nothing;
    // ranks 6 and 7 (no known column) do.
    EXPECT_EQ(whole_twu[tanvor::eucs_cell(3, 4, m)], 0.25);
    EXPECT_EQ(whole_twu[tanvor::eucs_cell(6, 7, m)], 0.25 + total);
    EXPECT_EQ(whole_util[tanvor::eucs_cell(6, 7, m)], 0.5 + (0.2 + 3.3));
    EXPECT_EQ(whole_twu[tanvor::eucs_cell(0, 1, m)], 0.25 + total + total);
}

// Random rank-sorted rows of distinct items with per-item utilities (some
// items of one column, some of none): the counted update, turned into
// utilities, gives bit for bit what the full rule adds to the utility table,
// for every first-position cut, and with no utility below zero every TWU cell
// is at least its utility cell, which is what lets the two-item scan skip the
// TWU table.
TEST(EucsUpdate, UtilityOnlyUpdateMatchesTheFullRule) {
    const std::int32_t m = 60;
    std::mt19937 gen(11);
    std::vector<std::int32_t> rank_col(m);
    std::vector<double> rank_util(m);
    for (std::int32_t r = 0; r < m; ++r) {
        rank_col[r] = r % 7 == 0 ? -1 : static_cast<std::int32_t>(gen() % 20);
        rank_util[r] =
            r % 11 == 0 ? 0.0 : std::ldexp(static_cast<double>(gen() % 100000), -static_cast<int>(gen() % 40));
    }
    const std::size_t cells = tanvor::eucs_cell_count(m);
    std::vector<double> twu(cells, 0.0), full_util(cells, 0.0), counted(cells, 0.0);
    std::vector<std::int32_t> ranks(m);
    for (int row = 0; row < 400; ++row) {
        std::iota(ranks.begin(), ranks.end(), 0);
        std::shuffle(ranks.begin(), ranks.end(), gen);
        const std::int32_t n = static_cast<std::int32_t>(gen() % 25);
        std::sort(ranks.begin(), ranks.begin() + n);
        double total = 0.0;
        for (std::int32_t j = 0; j < n; ++j) total += rank_util[ranks[j]];
        const std::int32_t cut = n == 0 ? 0 : static_cast<std::int32_t>(gen() % (n + 1));
        const std::int32_t cut_rank = cut < n ? ranks[cut] : m;
        auto col = [&](std::int32_t j) { return rank_col[ranks[j]]; };
        auto util = [&](std::int32_t j) { return rank_util[ranks[j]]; };
        // The cut splits the row's pairs by the lower rank, as two rank ranges would.
        tanvor::update_pair_cells(ranks.data(), col, util, n, total, 0, cut_rank, m, twu.data(), full_util.data());
        tanvor::update_pair_cells(ranks.data(), col, util, n, total, cut_rank, m, m, twu.data(), full_util.data());
        tanvor::count_distinct_pairs<true>(ranks.data(), cut, n, rank_col.data(), m, counted.data());
        tanvor::count_distinct_pairs<true>(ranks.data() + cut, n - cut, n - cut, rank_col.data(), m, counted.data());
    }
    tanvor::pair_counts_to_utilities(rank_util.data(), 0, 25, m, counted.data());
    tanvor::pair_counts_to_utilities(rank_util.data(), 25, m, m, counted.data());
    EXPECT_EQ(counted, full_util);
    std::size_t filled = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        EXPECT_GE(twu[c], full_util[c]) << c;
        filled += full_util[c] > 0.0 ? 1 : 0;
    }
    EXPECT_GT(filled, cells / 2);
}

// The stepped sum against the additions themselves, at every count up to a
// few thousand and at spread counts beyond: values of every magnitude, exact
// ties at the half unit (both parities of the step), values whose step rounds
// to nothing, subnormals, values that overflow, negatives, zeros and
// non-finite values.
TEST(EucsUpdate, RepeatedSumIsTheLoopOfAdditions) {
    std::mt19937_64 gen(5);
    std::vector<double> values{0.0,
                               -0.0,
                               1.0,
                               0.1,
                               0.3,
                               1e-17,
                               3.0,
                               7.25,
                               1e300,
                               1.7e308,
                               -0.7,
                               -1e-310,
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (int k = 0; k < 60; ++k) {
        const double mantissa = 1.0 + static_cast<double>(gen() % (std::uint64_t{1} << 52)) * 0x1p-52;
        values.push_back(std::ldexp(mantissa, static_cast<int>(gen() % 80) - 40));
        // (odd or even) + 1/2 units of a sum of 2^k units: a tie at every step there.
        values.push_back(std::ldexp(static_cast<double>(gen() % 64) + 0.5, -52 + static_cast<int>(gen() % 6)));
        values.push_back(std::ldexp(mantissa, -1074 + static_cast<int>(gen() % 60)));
    }
    for (const double c : values) {
        double s = 0.0;
        std::uint64_t next_check = 1;
        for (std::uint64_t n = 1; n <= 300000; ++n) {
            s += c;
            if (n < 3000 || n == next_check) {
                const double got = tanvor::sum_of_repeated_additions(c, n);
                if (std::isnan(s)) {
                    ASSERT_TRUE(std::isnan(got)) << c << " " << n;
                } else {
                    ASSERT_EQ(std::signbit(got), std::signbit(s)) << c << " " << n;
                    ASSERT_EQ(got, s) << std::hexfloat << c << " " << n;
                }
            }
            if (n == next_check) next_check = n + 1 + gen() % 997;
        }
    }
    EXPECT_EQ(tanvor::sum_of_repeated_additions(2.5, 0), 0.0);
}

}  // namespace
