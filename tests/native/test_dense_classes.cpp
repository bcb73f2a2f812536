/*
 * Tests DenseClasses, which numbers labels as dense classes, against a reference that ranks the
 * distinct in-range labels in ascending order. Each case builds the classes with or without an
 * upper bound, then checks the class count and the class of every input label. A second test
 * checks that labels never seen get -1, for both small and large labels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "core/dense_classes.h"

namespace {

using Labels = std::vector<std::int64_t>;

// A label is in range when it is non-negative and, given a bound, strictly below it; the bound is
// exclusive, so an upper of 0 excludes every label.
bool in_range(std::int64_t label, std::optional<std::int64_t> upper) {
    return label >= 0 && (!upper || label < *upper);
}

// Reference: the rank of each label among the distinct labels in range.
Labels ranks(const Labels& labels, std::optional<std::int64_t> upper) {
    // The map keeps distinct labels sorted, so numbering its entries in order gives each label its
    // rank; e.g. {3,1,3,0,7} gives 0→0, 1→1, 3→2, 7→3.
    std::map<std::int64_t, std::int64_t> rank;
    for (std::int64_t l : labels)
        if (in_range(l, upper)) rank[l] = 0;
    std::int64_t next = 0;
    for (auto& entry : rank) entry.second = next++;
    Labels out;
    // Out-of-range labels get -1, the same value DenseClasses is expected to return for a label
    // with no class.
    for (std::int64_t l : labels) out.push_back(in_range(l, upper) ? rank[l] : -1);
    return out;
}

struct Case {
    Labels labels;
    std::optional<std::int64_t> upper;
};

// Small labels go through the table by value, large ones through the sorted
// list: both number the classes the same way.
TEST(DenseClasses, RanksLabelsInRangeInAscendingOrder) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases{
        {{3, 1, 3, 0, 7}, std::nullopt},
        {{3, 1, 3, 0, 7}, 3},  // 3 and 7 are out of range
        {{2000000000, 0, 5, 2000000000, -4}, std::nullopt},
        {{2000000000, 0, 5, 2000000000, -4}, 2147483647},
        {{big, 9, -1, std::int64_t{1} << 40, big}, std::nullopt},
        {{-1, -2}, std::nullopt},
        {{4, 1}, 0},
        {{}, 2},
    };
    for (const Case& c : cases) {
        const tanvor::DenseClasses classes = c.upper ? tanvor::DenseClasses(c.labels.data(), c.labels.size(), *c.upper)
                                                     : tanvor::DenseClasses(c.labels.data(), c.labels.size());
        const Labels expected = ranks(c.labels, c.upper);
        std::int64_t n_expected = 0;
        // The expected class count is one past the largest rank, so it stays 0 when the input is
        // empty or every label is out of range.
        for (std::int64_t r : expected) n_expected = std::max(n_expected, r + 1);
        EXPECT_EQ(classes.n_classes(), static_cast<std::size_t>(n_expected));
        for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(classes(c.labels[i]), expected[i]) << i;
    }
}

TEST(DenseClasses, UnseenLabelsHaveNoClass) {
    const std::vector<std::int32_t> small{4, 2};
    const tanvor::DenseClasses by_value(small.data(), small.size());
    // 3 lies between the seen labels and 5 lies above them, so neither has a class.
    EXPECT_EQ(by_value(3), -1);
    EXPECT_EQ(by_value(5), -1);
    EXPECT_EQ(by_value(4), 1);
    const std::vector<std::int32_t> large{2000000000, 2};
    const tanvor::DenseClasses sorted(large.data(), large.size());
    EXPECT_EQ(sorted(1999999999), -1);
    EXPECT_EQ(sorted(2000000000), 1);
}

}  // namespace
