/*
 * Checks the first-level scoring pieces: how raw labels become ranked classes, how information
 * gain comes from ranked class counts and is clamped in the per-feature scorers, how the initial
 * threshold, the descending orders and the bounded heap settle ties, and when a deadline check
 * throws. Every L1Labels here is built through labels_of from a whole vector, with that vector's
 * length as the row count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/entropy.h"
#include "core/timeout.h"
#include "fused_l1/l1_fit.h"
#include "fused_l1/l1_scoring.h"

namespace {

using tanvor::L1Labels;

// Passes the vector's size both as the view's length and as the row count, so every row given is a
// counted row.
L1Labels labels_of(const std::vector<std::int64_t>& y) {
    return tanvor::make_l1_labels(tanvor::LabelView{y.data(), static_cast<std::int64_t>(y.size())},
                                  static_cast<std::int64_t>(y.size()));
}

TEST(FusedLabels, RanksPresentLabelsAndKeepsRawValues) {
    const std::int64_t big = 2147483647;
    // The last value, 2^32 + 1, does not fit in 32 bits and is kept as its low word, 1; -3 is
    // negative and gets no class.
    const L1Labels l = labels_of({5, 1000000000, -3, 5, big, (std::int64_t{1} << 32) + 1});
    EXPECT_EQ(l.raw, (std::vector<std::int32_t>{5, 1000000000, -3, 5, 2147483647, 1}));
    // n_cls is the largest raw label plus one, here 2147483647 + 1 = 2^31, a value that needs 64
    // bits.
    EXPECT_EQ(l.n_cls, std::int64_t{1} << 31);  // no 32-bit overflow
    // Present non-negative raw labels are ranked ascending: 1 → 0, 5 → 1, 10^9 → 2, 2147483647 →
    // 3, and class_counts is indexed by that rank.
    EXPECT_EQ(l.cls, (std::vector<std::int32_t>{1, 2, -1, 1, 3, 0}));
    EXPECT_EQ(l.class_counts, (std::vector<std::int32_t>{1, 2, 1, 1}));
    // Small labels take the table path with the same ranking rule.
    const L1Labels s = labels_of({3, 0, 3, 7, -1});
    // Again the largest label, 7, plus one, although only three ranks exist.
    EXPECT_EQ(s.n_cls, 8);
    EXPECT_EQ(s.cls, (std::vector<std::int32_t>{1, 0, 1, 2, -1}));
    EXPECT_EQ(s.class_counts, (std::vector<std::int32_t>{1, 2, 1}));
}

TEST(FusedItemGain, RankedCountsGiveTheSameBitsAsLabelIndexedCounts) {
    // Labels 0, 3, 7 over 10 rows; the item covers rows 0..3.
    const std::vector<std::int64_t> y{0, 3, 7, 7, 3, 0, 0, 7, -1, 3};
    const L1Labels l = labels_of(y);
    const std::vector<std::int32_t> in_ranked{1, 1, 2};
    std::vector<std::int32_t> scratch(3);
    // Labels 0, 3 and 7 occur three times each, so class_counts is {3, 3, 3}; rows 0..3 hold 0, 3,
    // 7, 7, giving in_ranked {1, 1, 2}, and scratch receives the outside counts.
    const double ranked = tanvor::l1_ig_scratch(l.class_counts, in_ranked.data(), 4, 10, scratch);
    EXPECT_EQ(scratch, (std::vector<std::int32_t>{2, 2, 1}));

    std::vector<std::int32_t> all(8, 0), in(8, 0), out(8, 0);
    all[0] = 3;
    all[3] = 3;
    all[7] = 3;
    in[0] = 1;
    in[3] = 1;
    in[7] = 2;
    for (int k = 0; k < 8; ++k) out[k] = all[k] - in[k];
    // Row 8 is unlabelled, so these counts sum to 9 while n stays 10, as in the ranked call.
    const double h_parent = tanvor::entropy_nats_by_reciprocal(all.data(), 8, 10);
    const double h_in = tanvor::entropy_nats_by_reciprocal(in.data(), 8, 4);
    const double h_out = tanvor::entropy_nats_by_reciprocal(out.data(), 8, 6);
    // Exact equality: the ranked form must give the same bits as entropies over the label-indexed
    // tables.
    EXPECT_EQ(ranked, h_parent - (4.0 / 10.0 * h_in + 6.0 / 10.0 * h_out));
    // With the item covering all 10 rows nothing is left outside, and the raw gain is NaN.
    EXPECT_TRUE(std::isnan(tanvor::l1_ig_scratch(l.class_counts, in_ranked.data(), 10, 10, scratch)));
}

TEST(FusedOriginalScores, GainsAreClampedAndNeedTwoClasses) {
    const L1Labels two = labels_of({0, 0, 1, 1});
    EXPECT_DOUBLE_EQ(tanvor::l1_ig_binary_indicator(two, {1, 1, 0, 0}), std::log(2.0));
    // Unlike l1_ig_scratch, this scorer gives 0.0 rather than NaN when the indicator covers every
    // row.
    EXPECT_EQ(tanvor::l1_ig_binary_indicator(two, {1, 1, 1, 1}), 0.0);  // j = n
    EXPECT_DOUBLE_EQ(tanvor::l1_ig_multicodes({0, 0, 1, 1}, two), std::log(2.0));
    EXPECT_EQ(tanvor::l1_ig_multicodes({-1, -1, -1, -1}, two), 0.0);
    EXPECT_EQ(tanvor::l1_ig_multicodes({0, 1, 0, 1}, labels_of({0, -1, 0, -1})), 0.0);  // n_cls = 1
    // Labels {-1, 3}: n_cls is 4 although one class is present, so the
    // parent entropy counts only the labelled rows.
    const L1Labels sparse = labels_of({-1, 3, 3, -1});
    EXPECT_GT(tanvor::l1_ig_multicodes({0, 0, 1, 1}, sparse), 0.0);
}

TEST(FusedSelection, ThresholdAndOrdersFollowTheTieRules) {
    // The threshold is the K-th largest utility.
    EXPECT_EQ(tanvor::l1_initial_threshold({0.9, 0.5, 0.5}, 2), 0.5);
    // With fewer utilities than K the smallest one is used; an empty list gives 0.0.
    EXPECT_EQ(tanvor::l1_initial_threshold({0.9, 0.5, 0.2}, 10), 0.2);
    EXPECT_EQ(tanvor::l1_initial_threshold({}, 3), 0.0);
    // Indices by descending value; the two equal 0.5 values come out index 2 before index 0.
    EXPECT_EQ(tanvor::riu_descending_order({0.5, 0.9, 0.5}), (std::vector<std::int32_t>{1, 2, 0}));

    std::vector<tanvor::PatternEntry> heap;
    double thr = 0.5;
    // Capacity 2 and threshold 0.5: item 2 (0.9) enters, and item 3 enters too although its 0.5
    // equals the threshold, because the heap still has room.
    for (int id : {2, 3, 1}) tanvor::l1_save(heap, thr, 2, id, id == 2 ? 0.9 : 0.5, 0.1);
    ASSERT_EQ(heap.size(), 2u);  // item 1 ties with the full heap's root and stays out
    tanvor::sort_utility_descending(heap);
    EXPECT_EQ(heap[0].items, std::vector<std::int32_t>{2});
    EXPECT_EQ(heap[1].items, std::vector<std::int32_t>{3});

    std::vector<tanvor::PatternEntry> tied(2);
    tied[0].utility = tied[1].utility = 1.0;
    tied[0].items = {7};
    tied[1].items = {4};
    // Equal utilities are ordered by ascending items, so {4} moves ahead of {7}.
    tanvor::sort_utility_descending(tied);
    EXPECT_EQ(tied[0].items, std::vector<std::int32_t>{4});
}

TEST(FusedDeadline, ThrowsOnlyOnceAnActiveDeadlinePassed) {
    // A default Deadline does not throw.
    tanvor::check_timeout_deadline(tanvor::Deadline{}, "stage");
    // Marked active with time point 0, this deadline has already passed.
    tanvor::Deadline past{true, 0};
    try {
        tanvor::check_timeout_deadline(past, "prepare_and_mine_l1 scan");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tanvor_timeout: prepare_and_mine_l1 scan exceeded timeout_s");
    }
}

}  // namespace
