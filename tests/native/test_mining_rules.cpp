/*
 * Pins the rules of the miner's building blocks: deadlines and the tick counter that checks them,
 * TWU ordering and selection of candidate items, row projection, the fixed-capacity top-k pool,
 * the utility-list join, the rounding slack used when comparing a bound with a threshold, and the
 * exact-sum check. The last tests run THUIsl itself, checking its item-to-column lookup, the pair
 * table it builds while mining, and what it leaves after a timeout. Items are numbered from 1
 * here, so per-item value vectors such as twu, item_iu and item_col are read at id - 1, while rank
 * vectors are indexed by the id itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/timeout.h"
#include "core/topk_heap.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/recursive_miner.h"
#include "mining/utility_bound.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Deadlines are nanoseconds in a signed 64-bit count: 9.0e9 s is 9.0e18 ns, below the maximum of
// about 9.22e18, while 9.3e9 s is past it and gives no deadline.
TEST(Deadline, OnlyAPositiveBudgetWithinRangeSetsOne) {
    for (double none : {0.0, -0.0, -1.0, kNaN, kInf, 1e300, 9.3e9, -kInf}) {
        EXPECT_FALSE(tanvor::deadline_after(none).active) << none;
    }
    const std::int64_t before = tanvor::monotonic_now_ns();
    const tanvor::Deadline d = tanvor::deadline_after(2.5);
    ASSERT_TRUE(d.active);
    EXPECT_GE(d.ns, before + 2500000000LL);
    EXPECT_FALSE(tanvor::deadline_passed(d));
    EXPECT_TRUE(tanvor::deadline_after(9.0e9).active);  // about 285 years still fits
    // A default Deadline is inactive and never reports as passed.
    EXPECT_FALSE(tanvor::deadline_passed(tanvor::Deadline{}));
}

// The deadline at 0 has already passed, yet only every 256th tick reads the clock: ticks 1 to 255
// return false, the 256th returns true, and the cycle repeats.
TEST(TimeoutTicker, ReadsTheClockEvery256Ticks) {
    tanvor::TimeoutTicker past{tanvor::Deadline{true, 0}};
    for (int i = 1; i < 256; ++i) ASSERT_FALSE(past.tick()) << i;
    EXPECT_TRUE(past.tick());
    for (int i = 1; i < 256; ++i) ASSERT_FALSE(past.tick());
    EXPECT_TRUE(past.tick());

    tanvor::TimeoutTicker none;
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(none.tick());
    EXPECT_EQ(none.ticks, 0u);  // counts only with a deadline

    tanvor::TimeoutTicker wrap{tanvor::Deadline{true, 0}, 0xFFFFFFFFu};
    EXPECT_TRUE(wrap.tick());  // the unsigned counter wraps to 0: a multiple of 256
}

// twu[id - 1] per id: ids 6 (-0.0) and 7 (0.0) compare equal and tie by id, then 3 (1.0), then 1
// and 4 (3.0) by id, then the NaN ids 2 and 5 by id.
TEST(CandidateOrder, TwuAscendingTiesByIdNanLast) {
    const std::vector<double> twu{3.0, kNaN, 1.0, 3.0, kNaN, -0.0, 0.0};
    std::vector<std::int32_t> ids{5, 4, 7, 3, 2, 1, 6};
    tanvor::twu_ascending_order(ids, twu);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{6, 7, 3, 1, 4, 2, 5}));
}

// TWU per id is 5, 1, NaN, 2, NaN: only ids 1 and 4 reach 2.0, so the threshold is inclusive; the
// predicate adds ids 2 and 5, while id 3, NaN and not named, stays out. rank maps each id to its
// place in ids, with -1 for all others and for the unused index 0.
TEST(CandidateOrder, SelectionByThresholdOrRelaxed) {
    const std::vector<double> twu{5.0, 1.0, kNaN, 2.0, kNaN};
    const tanvor::Candidates c =
        tanvor::select_candidates(twu, 2.0, [](std::int32_t id) { return id == 2 || id == 5; });
    EXPECT_EQ(c.ids, (std::vector<std::int32_t>{2, 4, 1, 5}));
    EXPECT_EQ(c.rank, (std::vector<std::int32_t>{-1, 2, 0, -1, 1, 3}));
    const tanvor::Candidates plain = tanvor::select_candidates(twu, 2.0);
    EXPECT_EQ(plain.ids, (std::vector<std::int32_t>{4, 1}));
}

// Ids 2, 9 and -1 are dropped: 2 has rank -1, 9 lies past the rank vector and -1 is negative. For
// row 1, per_row supplies 7.0 and 8.0 to items 4 and 1, and item 3, past its two entries, falls
// back to item_iu[2]; item 4 gets 0.0 whenever item_iu has to answer for it.
TEST(ProjectedRow, UtilitySourcesInOrderAndCandidatesOnly) {
    const std::vector<std::int32_t> rank{-1, 1, -1, 0, 2};
    const std::vector<std::int32_t> txn{4, 1, 2, 3, 9, -1};
    const std::vector<double> item_iu{0.1, 0.2, 0.3};  // item 4 has none
    const std::vector<std::vector<double>> per_row{{}, {7.0, 8.0}};
    tanvor::ProjectedRow row;
    tanvor::project_row(txn, 1, rank, &item_iu, &per_row, row);
    EXPECT_EQ(row, (tanvor::ProjectedRow{{4, 7.0}, {1, 8.0}, {3, 0.3}}));
    tanvor::project_row(txn, 5, rank, &item_iu, &per_row, row);  // no row 5 in per_row
    EXPECT_EQ(row, (tanvor::ProjectedRow{{4, 0.0}, {1, 0.1}, {3, 0.3}}));
    tanvor::project_row(txn, 0, rank, nullptr, nullptr, row);
    EXPECT_EQ(row, (tanvor::ProjectedRow{{4, 0.0}, {1, 0.0}, {3, 0.0}}));
    // rank_order sorts by rank while keeping equal ranks in their earlier order, as the two
    // entries for item 4 show.
    tanvor::rank_order(row, rank);
    EXPECT_EQ(row, (tanvor::ProjectedRow{{3, 0.0}, {1, 0.0}, {4, 0.0}}));
    tanvor::ProjectedRow twice{{4, 1.0}, {1, 2.0}, {4, 3.0}, {3, 4.0}};
    tanvor::rank_order(twice, rank);
    EXPECT_EQ(twice, (tanvor::ProjectedRow{{3, 4.0}, {1, 2.0}, {4, 1.0}, {4, 3.0}}));
}

struct Keyed {
    double key = 0.0;
    int id = -1;
};

struct HeapCase {
    std::size_t capacity;
    std::vector<double> offers;  // offer i carries id i
    std::vector<int> stored_ids;
    double threshold;  // NaN: expect NaN
};

// The stored array is what callers return, so its exact layout matters: an
// equal key never enters a full pool, and the pop is Floyd's.
TEST(TopKHeapRule, OfferSequencesGiveStoredArrayAndThreshold) {
    // First case: the pool fills as ids 1, 0, 2, 3 with threshold 3; id 4 (key 3) is refused as
    // equal; ids 5, 6 and 8 each evict the root, and the last, key 6, evicts id 5 (key 4), leaving
    // id 0's key 5 at the root.
    const HeapCase cases[] = {
        {4, {5, 3, 3, 8, 3, 4, 9, 4, 6}, {0, 8, 3, 6}, 5.0},
        {4, {1, 1, 1, 1, 2, 2, 1, 2}, {2, 4, 5, 7}, 1.0},
        {1, {2, 2, 1, 3, 3, kNaN, 5}, {6}, 5.0},
        {1, {4}, {0}, 4.0},
        {3, {kNaN, 1, 2, 5, 6}, {0, 1, 2}, kNaN},  // a NaN root freezes a full pool
        {3, {7, 6}, {1, 0}, -1.0},                 // not full: threshold untouched
    };
    for (const auto& c : cases) {
        std::vector<Keyed> heap;
        // Starts at -1 so the last case can show that a pool that never fills leaves the threshold
        // unwritten.
        double thr = -1.0;
        for (std::size_t i = 0; i < c.offers.size(); ++i)
            tanvor::topk_offer(heap, thr, c.capacity, Keyed{c.offers[i], static_cast<int>(i)},
                               [](const Keyed& e) { return e.key; });
        std::vector<int> ids;
        for (const auto& e : heap) ids.push_back(e.id);
        EXPECT_EQ(ids, c.stored_ids);
        // NaN never compares equal to itself, so it is checked with isnan.
        if (std::isnan(c.threshold)) {
            EXPECT_TRUE(std::isnan(thr));
        } else {
            EXPECT_EQ(thr, c.threshold);
        }
    }
}

// Builds a list from parallel vectors, which must have the length of tids, and seals it before any
// join uses it.
tanvor::UL sealed_list(std::int32_t item, const std::vector<std::int32_t>& tids, const std::vector<double>& iu,
                       const std::vector<double>& ru) {
    tanvor::UL ul(item);
    for (std::size_t i = 0; i < tids.size(); ++i) ul.add(tids[i], iu[i], ru[i]);
    ul.seal();
    return ul;
}

TEST(RecursiveJoin, SubtractsParentAndAbandonsEarly) {
    tanvor::THUIsl miner(5, 3, 0.0);
    // The parent's iu is 1 on every row, so the child's iu is px.iu + py.iu - 1 on each common
    // row, while ru is taken from py.
    const tanvor::UL parent = sealed_list(1, {0, 1, 2, 3}, {1, 1, 1, 1}, {9, 9, 9, 9});
    const tanvor::UL px = sealed_list(2, {0, 1, 3}, {3, 4, 5}, {2, 2, 2});
    const tanvor::UL py = sealed_list(3, {1, 2, 3}, {6, 6, 6}, {0.5, 0.25, 0});
    const tanvor::UL child = miner.child_ul(&parent, px, py, true);
    EXPECT_EQ(child.item, 3);
    EXPECT_EQ(child.tids, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(child.iu, (std::vector<double>{9.0, 10.0}));  // (4 + 6) - 1, (5 + 6) - 1
    EXPECT_EQ(child.ru, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(child.sum_iu, 19.0);

    // px's unmatched row 0 lowers the bound 18 by 5 to 13: below 14 the join stops.
    miner.minutil = 14.0;
    EXPECT_TRUE(miner.child_ul(&parent, px, py, true).tids.empty());
    // With the last argument false the same join runs to the end, so that flag alone enables early
    // abandoning.
    EXPECT_EQ(miner.child_ul(&parent, px, py, false).tids.size(), 2u);
    miner.minutil = 13.0;
    EXPECT_EQ(miner.child_ul(&parent, px, py, true).tids.size(), 2u);
}

// Only a bound within rounding of the threshold is treated differently from
// a plain threshold > bound.
TEST(RoundingSlack, AbandonsOnlyBelowRounding) {
    // falls_short(threshold, bound, magnitude) abandons only when the bound is below the threshold
    // by more than the rounding allowed for sums of that magnitude; a NaN on either side never
    // abandons, an infinite threshold does abandon a finite bound, and zero slack abandons
    // anything below.
    const tanvor::RoundingSlack slack(100);
    const double one_below = std::nextafter(1.0, 0.0);
    struct Case {
        double threshold, bound, magnitude;
        bool falls_short;
    };
    for (const Case& c : std::vector<Case>{
             {1.0, 0.5, 1.0, true},
             {1.0, one_below, 1.1, false},  // 0.8 + 0.3 - 0.1 against 0.7 + 0.3
             {1.0, one_below, 0.0, true},   // nothing summed, nothing rounded
             {1.0, 1.0, 1.0, false},
             {1.0, 2.0, 2.0, false},
             {1.0, kNaN, 1.0, false},
             {kNaN, 0.5, 1.0, false},
             {kInf, 1e300, 1e300, true},
             {1.0, -kInf, kInf, false},
         }) {
        EXPECT_EQ(slack.falls_short(c.threshold, c.bound, c.magnitude), c.falls_short)
            << c.threshold << " " << c.bound << " " << c.magnitude;
    }
    EXPECT_TRUE(tanvor::RoundingSlack(0).falls_short(1.0, one_below, 1.0));

    // lowest(threshold, magnitude) is the smallest bound still accepted: just under 1.0 for
    // magnitude 1, lower for larger magnitudes, the threshold itself for magnitude 0, and NaN or
    // infinity passed through unchanged.
    EXPECT_LT(slack.lowest(1.0, 1.0), 1.0);
    EXPECT_GT(slack.lowest(1.0, 1.0), 1.0 - 1e-12);
    // A difference of large sums keeps the room of the sums, not of itself.
    EXPECT_LT(slack.lowest(1.0, 1e6), slack.lowest(1.0, 1.0) - 1e-9);
    EXPECT_EQ(slack.lowest(1.0, 0.0), 1.0);
    EXPECT_EQ(slack.lowest(kInf, kInf), kInf);
    EXPECT_TRUE(std::isnan(slack.lowest(kNaN, 1.0)));
}

// Sums are exact when the values share a power-of-two grid and their total
// stays 2^50 grid steps or fewer; one value off the grid, or one step too
// many, or a non-finite value, and they may round.
TEST(ExactSumCheck, GridAndTotal) {
    struct Case {
        std::vector<double> values;
        bool exact;
    };
    // Worked totals: 2^49 + (2^49 - 1) + 1 is exactly 2^50 steps of 1 and stays exact, while one
    // more gives 2^50 + 1; 2^29 is 2^49 steps of this 2^-20 grid, so adding one step stays exact,
    // while 2^30 is already 2^50 steps and tips over.
    const double step = std::ldexp(1.0, -20);
    for (const Case& c : std::vector<Case>{
             {{}, true},
             {{0.0, -0.0}, true},
             {{1e13 + 2, 3e13 + 1, -2e13 - 1}, true},
             {{0.5, 0.25, -0.75}, true},
             {{std::ldexp(1.0, 49), std::ldexp(1.0, 49) - 1.0, 1.0}, true},
             {{std::ldexp(1.0, 49), std::ldexp(1.0, 49), 1.0}, false},
             {{std::ldexp(1.0, 29), step}, true},
             {{std::ldexp(1.0, 30), step}, false},
             {{0.1}, false},  // 2^50 of its grid steps come to 1/32
             {{std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()}, true},
             {{1.0, kInf}, false},
             {{1.0, kNaN}, false},
         }) {
        // A fresh check per case, since add accumulates across calls.
        tanvor::ExactSumCheck check;
        for (const double v : c.values) check.add(v);
        EXPECT_EQ(check.exact(), c.exact) << ::testing::PrintToString(c.values);
    }
}

// Items 1 and 2 both have column -1 and count as one feature; item 4 lies past item_col and shares
// a feature with nothing, not even column -1.
TEST(RecursiveMiner, UnknownColumnsCountAsOneColumn) {
    tanvor::THUIsl miner(5, 3, 0.0);
    const std::vector<std::int32_t> cols{-1, -1, 2};
    miner.item_col = &cols;
    EXPECT_TRUE(miner.same_feature(1, 2));
    EXPECT_FALSE(miner.same_feature(1, 3));
    EXPECT_FALSE(miner.same_feature(1, 4));  // beyond item_col
    EXPECT_TRUE(miner.candidate_conflicts_with_prefix({3, 1}, 3, 2));
}

// The recursive miner's own table update: items of one column, -1 included,
// are never paired; TU is the row's candidate utility.
TEST(RecursiveMiner, BuildsItsPairTableInline) {
    ScopedEnv env;
    env.set("TANVOR_EUCS_MIN_ITEMS", "0");
    env.set("TANVOR_EUCS_MAX_DENSITY", "inf");
    env.set("TANVOR_EUCS_ENABLE", nullptr);
    env.set("TANVOR_EUCS_ENABLED", nullptr);
    const std::vector<std::vector<std::int32_t>> txns{{1, 2, 3}, {1, 3}, {-1}};
    const std::vector<std::vector<double>> utils{{1.0, 2.0, 4.0}, {1.0, 8.0}, {0.0}};
    const std::vector<double> twu{16.0, 7.0, 13.0};  // ranks: 2, 3, 1
    const std::vector<std::int32_t> cols{-1, -1, 0};
    const std::vector<std::int32_t> labels{0, 1, 0};
    tanvor::THUIsl miner(10, 2, 0.0);
    miner.mine(txns, twu, labels, 2, &cols, nullptr, &utils);
    ASSERT_TRUE(miner.eucs_on);
    // Table rows follow ascending TWU: item 2 (7) row 0, item 3 (13) row 1, item 1 (16) row 2;
    // index 0 is unused.
    EXPECT_EQ(miner.eucs_row, (std::vector<std::int32_t>{-1, 2, 0, 1}));
    const auto cell = [&](std::int32_t a, std::int32_t b) {
        return miner.eucs[tanvor::eucs_cell(miner.eucs_row[a], miner.eucs_row[b], 3)];
    };
    EXPECT_EQ(cell(1, 2), 0.0);
    EXPECT_EQ(cell(1, 3), 16.0);
    EXPECT_EQ(cell(2, 3), 7.0);

    tanvor::THUIsl singles(10, 1, 0.0);
    singles.mine(txns, twu, labels, 2, &cols, nullptr, &utils);
    EXPECT_FALSE(singles.eucs_on);  // never for single items
}

TEST(RecursiveMiner, TimeoutDuringScanLeavesPoolsEmpty) {
    std::vector<std::vector<std::int32_t>> txns(600, std::vector<std::int32_t>{1, 2});
    const std::vector<double> twu{600.0, 600.0};
    const std::vector<double> iu{1.0, 1.0};
    std::vector<std::int32_t> labels(600, 0);
    for (std::size_t t = 0; t < labels.size(); t += 3) labels[t] = 1;
    tanvor::THUIsl miner(5, -1, 0.0);
    // A deadline at time 0 has already passed, so the first clock reading ends mining.
    miner.timeout.deadline = tanvor::Deadline{true, 0};
    // MiningTimeout derives from std::runtime_error, carries "mining_timeout", and is rethrown
    // here so EXPECT_THROW sees its own type.
    EXPECT_THROW(
        {
            try {
                miner.mine(txns, twu, labels, 2, nullptr, &iu, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "mining_timeout");
                throw;
            }
        },
        tanvor::MiningTimeout);
    // An aborted run leaves no partial results in the pool.
    EXPECT_TRUE(miner.heap.empty());
}

}  // namespace
