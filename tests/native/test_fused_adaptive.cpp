#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "fused_l1/adaptive_bins.h"

namespace {

using tanvor::stratified_adaptive_rows;

TEST(FusedStratifiedSample, SplitsClassesAndSamplesEachStratumOwnEngine) {
    EXPECT_EQ(stratified_adaptive_rows({0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 2, 0.5, 42),
              (std::vector<std::int32_t>{0, 1, 6, 7, 8}));
    // Rows labelled -1 and 5 share the rest stratum, seeded with index 2.
    EXPECT_EQ(stratified_adaptive_rows({0, 1, 0, 1, 0, 1, 0, 1, -1, 5}, 2, 0.5, 42),
              (std::vector<std::int32_t>{0, 2, 3, 7, 9}));
}

TEST(FusedStratifiedSample, FractionOutsideOpenUnitIntervalTakesEveryRow) {
    const std::vector<std::int32_t> labels{1, 0, 1, 1, 0, 2};
    const std::vector<std::int32_t> all{0, 1, 2, 3, 4, 5};
    for (double f : {1.0, 1.5, 0.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(stratified_adaptive_rows(labels, 3, f, 7), all) << f;
    EXPECT_TRUE(stratified_adaptive_rows({}, 2, 0.5, 42).empty());
}

TEST(FusedStratifiedSample, EveryNonEmptyStratumKeepsCeilOfItsShare) {
    // Strata of 3, 1 and 5 rows at 0.5 keep 2, 1 and 3.
    const std::vector<std::int32_t> labels{0, 2, 0, 0, 2, 2, 2, 1, 2};
    const auto sample = stratified_adaptive_rows(labels, 3, 0.5, 11);
    std::map<std::int32_t, int> kept;
    for (std::size_t s = 0; s < sample.size(); ++s) {
        if (s > 0) {
            EXPECT_LT(sample[s - 1], sample[s]);
        }
        ++kept[labels[static_cast<std::size_t>(sample[s])]];
    }
    EXPECT_EQ(kept[0], 2);
    EXPECT_EQ(kept[1], 1);
    EXPECT_EQ(kept[2], 3);
    // A tiny fraction still keeps one row of each stratum.
    EXPECT_EQ(stratified_adaptive_rows(labels, 3, 1e-9, 11).size(), 3u);
}

TEST(FusedStratifiedSample, HugeClassCountBuildsOnlyPresentStrata) {
    // Class strata keep their seeds whatever n_cls is; only the rest stratum's
    // index (n_cls) changes, so with no rest rows the samples agree.
    std::vector<std::int32_t> labels;
    for (int i = 0; i < 40; ++i) labels.push_back(i % 3 == 0 ? 1 : 0);
    const auto small = stratified_adaptive_rows(labels, 2, 0.3, 5);
    const auto huge = stratified_adaptive_rows(labels, std::numeric_limits<std::int32_t>::max(), 0.3, 5);
    EXPECT_EQ(small, huge);
    // n_cls of 0 or 1: a single class stratum for label 0, the rest for others.
    EXPECT_EQ(stratified_adaptive_rows({0, 0, 1, 1}, 0, 0.5, 3), stratified_adaptive_rows({0, 0, 1, 1}, 1, 0.5, 3));
}

TEST(FusedElbowLabels, RanksLabelsInRangeAndCountsOnlyThosePresent) {
    const auto big = tanvor::elbow_labels({0, 1000000000, 7, -1, 7}, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(big.labels, (std::vector<std::int32_t>{0, 2, 1, -1, 1}));
    EXPECT_EQ(big.n_cls, 3);
    // Labels at or above n_cls are out of range, as the rule would count them.
    const auto two = tanvor::elbow_labels({0, 3, 1, 2}, 2);
    EXPECT_EQ(two.labels, (std::vector<std::int32_t>{0, -1, 1, -1}));
    EXPECT_EQ(two.n_cls, 2);
    EXPECT_EQ(tanvor::elbow_labels({-1, -2}, 5).n_cls, 0);
    const auto negative = tanvor::elbow_labels({0, 1}, -3);  // left for the elbow rule to refuse
    EXPECT_EQ(negative.n_cls, -3);
    EXPECT_EQ(negative.labels, (std::vector<std::int32_t>{0, 1}));
}

}  // namespace
