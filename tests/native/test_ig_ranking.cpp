#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mining/ig_ranking.h"

namespace {

tanvor::PatternEntry entry(double ig, std::int32_t id) { return tanvor::PatternEntry{1.0, {id}, ig}; }

// NaN gains have no place in a greater-than order: they go after every number
// and the numbers keep their descending order; the cut keeps the first K.
TEST(MergeByIg, NaNGoesLastAndTheCutKeepsTheBest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<tanvor::PatternEntry> ordinary = {entry(0.2, 1), entry(nan, 2), entry(-0.1, 3)};
    const std::vector<tanvor::PatternEntry> relaxed = {entry(nan, 4), entry(0.5, 5), entry(0.2, 6)};
    const auto all = tanvor::merge_by_ig_descending(ordinary, relaxed, 10);
    ASSERT_EQ(all.size(), 6u);
    const std::vector<std::int32_t> order = {5, 1, 6, 3, 2, 4};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all[i].items[0], order[i]) << i;
    const auto cut = tanvor::merge_by_ig_descending(ordinary, relaxed, 2);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].items[0], 5);
    EXPECT_EQ(cut[1].items[0], 1);
    EXPECT_TRUE(tanvor::merge_by_ig_descending({}, {}, 3).empty());
}

}  // namespace
