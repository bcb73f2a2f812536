#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mining/miner_common.h"
#include "mining/row_joins.h"

namespace {

TEST(L2Gain, SupportAboveRowCountTakesRestEntropyAsZero) {
    // Counts {2, 1} over 4 rows (one row counted twice) against 3 labelled rows.
    const std::vector<std::int32_t> totals{2, 1};
    const std::vector<std::int32_t> counts{2, 1};
    std::vector<std::int32_t> rest(2);
    const double h_all = -(std::log(2.0 / 3.0) * (2.0 / 3.0)) - std::log(1.0 / 3.0) * (1.0 / 3.0);
    const double h_child = -(std::log(0.5) * 0.5) - std::log(0.25) * 0.25;
    const double ig = tanvor::ig_against_all(counts.data(), 4, totals, 3, h_all, rest.data());
    EXPECT_DOUBLE_EQ(ig, h_all - (4.0 / 3.0 * h_child + (-1.0 / 3.0) * 0.0));
    EXPECT_TRUE(std::isnan(tanvor::ig_against_all(counts.data(), 3, totals, 3, h_all, rest.data())));
    const std::vector<std::int32_t> none{0, 0};
    EXPECT_EQ(tanvor::ig_against_all(none.data(), 0, totals, 3, h_all, rest.data()), 0.0);
}

// Classes are the labels of ytrain in [0, n_cls), in ascending order; the
// totals count labels past the last transaction too.
TEST(LabelSummary, CountsDenseClassesOfLabelsInRange) {
    const tanvor::LabelSummary s = tanvor::summarize_labels({2000000000, 0, -1, 7, 0, 2000000000}, 4, 2147483647);
    EXPECT_EQ(s.width, 3u);
    EXPECT_EQ(s.row_class, (std::vector<std::int32_t>{2, 0, -1, 1}));
    EXPECT_EQ(s.totals, (std::vector<std::int32_t>{2, 1, 2}));
    EXPECT_EQ(s.n, 6);
    const tanvor::LabelSummary out_of_range = tanvor::summarize_labels({1, 2, -1}, 4, 2);
    EXPECT_EQ(out_of_range.width, 1u);
    EXPECT_EQ(out_of_range.row_class, (std::vector<std::int32_t>{0, -1, -1, -1}));
    EXPECT_EQ(tanvor::summarize_labels({-3, 9}, 2, 2).width, 0u);
}

TEST(CoverHash, IsFnv1aOverLittleEndianRowIds) {
    EXPECT_EQ(tanvor::cover_hash({}), 0xcbf29ce484222325ull);
    // The row id whose little-endian bytes spell "abcd": the FNV-1a test vector.
    EXPECT_EQ(tanvor::cover_hash({0x64636261}), 0xfc179f83ee0724ddull);
    EXPECT_EQ(tanvor::cover_hash({1, -1}), 0xf92ed8f4ce1c3300ull);
}

TEST(IntersectRows, RepeatedRowMatchesOncePerPair) {
    std::vector<std::int32_t> out{42};
    tanvor::intersect_rows({1, 3, 3, 5, 8}, {3, 5, 5, 9}, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{3, 5}));
    tanvor::intersect_rows({}, {1}, out);
    EXPECT_TRUE(out.empty());
}

// Marked rows of random ascending lists, one list after another on the same
// bitmap: membership and positions as the list gives them, and the marked
// walk of a partner finds the common rows the merge finds, at the same
// positions on both sides.
TEST(FirstItemRows, MarkedWalkMatchesTheMerge) {
    std::mt19937 gen(9);
    const std::size_t n_rows = 5000;
    tanvor::FirstItemRows marked;
    marked.reset(n_rows);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    auto random_rows = [&](double density) {
        std::vector<std::int32_t> rows;
        for (std::size_t t = 0; t < n_rows; ++t) {
            if (uniform(gen) < density) rows.push_back(static_cast<std::int32_t>(t));
        }
        return rows;
    };
    for (const double density : {0.0, 0.001, 0.05, 0.5, 1.0}) {
        const std::vector<std::int32_t> a = random_rows(density);
        const std::vector<std::int32_t> b = random_rows(0.3);
        marked.mark(a);
        for (std::size_t x = 0; x < a.size(); ++x) {
            ASSERT_TRUE(marked.contains(a[x]));
            ASSERT_EQ(marked.position(a[x]), x);
        }
        std::vector<std::pair<std::size_t, std::size_t>> walked, merged;
        tanvor::for_each_common_row(a, b, &marked, [&](std::size_t x, std::size_t y) { walked.emplace_back(x, y); });
        tanvor::for_each_common_row(a, b, nullptr, [&](std::size_t x, std::size_t y) { merged.emplace_back(x, y); });
        EXPECT_EQ(walked, merged) << density;
        marked.unmark(a);
        for (std::size_t t = 0; t < n_rows; ++t) ASSERT_FALSE(marked.contains(static_cast<std::int32_t>(t)));
    }
}

}  // namespace
