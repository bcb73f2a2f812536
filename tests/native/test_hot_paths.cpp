#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/transaction_data.h"
#include "mining/l2_miner.h"
#include "mining/l3_miner.h"
#include "mining/miner_common.h"
#include "mining/ranked_rows.h"

// Allocation failure on demand, only inside OpenMP parallel regions: the way
// to show that a failure in a worker of a mining phase reaches the caller as
// an exception instead of terminating the process.
namespace {
std::atomic<bool> fail_parallel_allocations{false};

void* checked_malloc(std::size_t n) {
    if (fail_parallel_allocations.load(std::memory_order_relaxed) && omp_in_parallel()) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every unaligned form is replaced, so that new and delete always pair
// malloc with free (the sanitizer build checks the pairing).
void* operator new(std::size_t n) { return checked_malloc(n); }
void* operator new[](std::size_t n) { return checked_malloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_malloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tanvor::ItemUtilityRow;

// n_items items in columns of their own, each in about half the rows.
tanvor::TransactionDataCpp half_dense_record(std::int32_t n_items, std::int32_t n_rows) {
    std::vector<ItemUtilityRow> rows(static_cast<std::size_t>(n_rows));
    unsigned state = 12345;
    for (auto& row : rows) {
        for (std::int32_t i = 1; i <= n_items; ++i) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) & 1u) row.emplace_back(i, 1.0 + static_cast<double>((state >> 8) % 1000));
        }
    }
    return tanvor::make_transaction_data_from_transactions(rows, n_items, {});
}

std::vector<std::int32_t> alternating_labels(std::int32_t n) {
    std::vector<std::int32_t> y(static_cast<std::size_t>(n));
    for (std::int32_t t = 0; t < n; ++t) y[t] = (t * 7 + t / 3) % 2;
    return y;
}

class HotPathThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        before_ = omp_get_max_threads();
        omp_set_num_threads(4);
    }
    void TearDown() override {
        fail_parallel_allocations.store(false);
        omp_set_num_threads(before_);
    }
    int before_ = 1;
};

using MineFn = std::vector<tanvor::PatternEntry> (*)(const tanvor::TransactionDataCpp&,
                                                     const std::vector<std::int32_t>&, std::int32_t, std::int32_t,
                                                     double, double);

// Above the parallel threshold (64 candidates) so the phase runs on a team;
// every worker's first allocation fails.
TEST_F(HotPathThreads, AllocationFailureInsideAPhaseReachesTheCaller) {
    const struct {
        MineFn mine;
        std::int32_t n_items;
    } cases[] = {{tanvor::mine_patterns_l2_cpp, 70}};
    for (const auto& c : cases) {
        const auto td = half_dense_record(c.n_items, 200);
        const auto y = alternating_labels(200);
        const auto untouched = c.mine(td, y, 2, 1000, 0.0, 0.0);
        ASSERT_GT(untouched.size(), static_cast<std::size_t>(c.n_items));
        fail_parallel_allocations.store(true);
        EXPECT_THROW(c.mine(td, y, 2, 1000, 0.0, 0.0), std::bad_alloc);
        fail_parallel_allocations.store(false);
        EXPECT_EQ(c.mine(td, y, 2, 1000, 0.0, 0.0).size(), untouched.size());
    }
}

// The three-item phases run on a team above 32 candidates, and their workers
// allocate nothing: every buffer they fill is sized on the calling thread, so
// an allocation can only fail there, where it reaches the caller. With every
// allocation inside a parallel region failing, the result does not change.
TEST_F(HotPathThreads, ThreeItemWorkersAllocateNothing) {
    const auto td = half_dense_record(40, 200);
    const auto y = alternating_labels(200);
    for (const std::int32_t K : {15, 1000}) {
        const auto untouched = tanvor::mine_patterns_l3_cpp(td, y, 2, K, 0.0, 0.0);
        ASSERT_EQ(untouched.size(), static_cast<std::size_t>(std::min(K, 1000)));
        fail_parallel_allocations.store(true);
        const auto failing = tanvor::mine_patterns_l3_cpp(td, y, 2, K, 0.0, 0.0);
        fail_parallel_allocations.store(false);
        ASSERT_EQ(failing.size(), untouched.size());
        for (std::size_t k = 0; k < untouched.size(); ++k) {
            EXPECT_EQ(failing[k].items, untouched[k].items);
            EXPECT_EQ(failing[k].utility, untouched[k].utility);
            // Same bits, NaN included.
            EXPECT_EQ(std::memcmp(&failing[k].ig, &untouched[k].ig, sizeof(double)), 0);
        }
    }
}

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

}  // namespace

namespace {

// The stored projection against the one-row rules it replaces: every row
// projected with project_row and stably sorted with rank_order, at one thread
// and on a team (rows above the chunk size, repeated items, per-row utilities
// with some rows shorter than their transaction, non-candidates, a [-1] row).
TEST_F(HotPathThreads, RankedRowsMatchProjectedAndSortedRows) {
    std::vector<ItemUtilityRow> rows(5000);
    unsigned state = 99;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const std::int32_t len = static_cast<std::int32_t>((next() >> 16) % 12);
        for (std::int32_t p = 0; p < len; ++p)
            rows[t].emplace_back(1 + static_cast<std::int32_t>((next() >> 16) % 150),
                                 static_cast<double>((next() >> 8) % 1000) / 7.0);
    }
    rows[17] = {{-1, 0.0}};
    for (const bool per_row : {true, false}) {
        auto td = tanvor::make_transaction_data_from_transactions(rows, 150, {});
        if (per_row) {
            ASSERT_FALSE(td.trans_utils.empty());
            td.trans_utils[3].pop_back();  // a row whose last utility falls back to item_iu
        } else {
            td.trans_utils.clear();
        }
        std::vector<double> twu = td.item_twu;
        std::sort(twu.begin(), twu.end());
        const tanvor::Candidates cand = tanvor::select_candidates(td.item_twu, twu[50]);  // 100 of 150 items
        ASSERT_GT(cand.ids.size(), 64u);
        // Counted by the projecting threads, and by rank range when their
        // count arrays are not allowed.
        for (const auto& [parallel, count_cells] :
             {std::pair{false, tanvor::kThreadCountCells}, {true, tanvor::kThreadCountCells}, {true, std::size_t{0}}}) {
            tanvor::TimeoutTicker ticker{};
            tanvor::RankedRows stored;
            ASSERT_TRUE(tanvor::build_ranked_rows(td, cand, parallel, true, ticker, stored, count_cells));
            tanvor::ProjectedRow expected;
            std::vector<std::int64_t> count(cand.ids.size(), 0);
            std::vector<std::int64_t> pairs(cand.ids.size(), 0);
            bool repeated = false;
            for (std::size_t t = 0; t < td.transactions.size(); ++t) {
                const auto& txn = td.transactions[t];
                expected.clear();
                if (!tanvor::is_empty_row_marker(txn)) {
                    tanvor::project_row(txn, t, cand.rank, &td.item_iu, &td.trans_utils, expected);
                    tanvor::rank_order(expected, cand.rank);
                }
                ASSERT_EQ(stored.length[t], static_cast<std::int32_t>(expected.size())) << t;
                double total = 0.0;
                for (std::size_t j = 0; j < expected.size(); ++j) {
                    const std::int64_t slot = stored.start[t] + static_cast<std::int64_t>(j);
                    ASSERT_EQ(stored.rank_at(slot), cand.rank[expected[j].first]);
                    ASSERT_EQ(stored.util(slot), expected[j].second);
                    total += expected[j].second;
                    ++count[cand.rank[expected[j].first]];
                    pairs[cand.rank[expected[j].first]] += static_cast<std::int64_t>(expected.size() - 1 - j);
                    repeated = repeated || (j > 0 && expected[j].first == expected[j - 1].first);
                }
                if (!expected.empty()) {
                    ASSERT_EQ(stored.row_total[t], total);
                }
            }
            EXPECT_EQ(stored.count, count);
            EXPECT_EQ(stored.pairs, pairs);
            ASSERT_TRUE(repeated);  // the record has rows holding an item twice
            EXPECT_EQ(stored.repeated, repeated);
        }
    }
}

// Whether some row holds two items of one known column: a row with items 1
// and 3 (column 0) sets it, items without a known column never do, and
// column numbers far beyond the candidates count as shared.
TEST(RankedRows, KnowWhenARowHoldsOneColumnTwice) {
    const std::vector<tanvor::ItemUtilityRow> apart{{{1, 1.0}, {2, 2.0}}, {{3, 1.0}, {4, 1.0}, {5, 1.0}}};
    const std::vector<tanvor::ItemUtilityRow> together{{{1, 1.0}, {2, 2.0}}, {{1, 1.0}, {3, 1.0}}};
    const std::vector<std::int32_t> cols{0, 1, 0, -1, -1};
    const std::vector<std::int32_t> far{0, 1, 0, 1000000, 7};
    const struct {
        const std::vector<tanvor::ItemUtilityRow>& rows;
        const std::vector<std::int32_t>& item_col;
        bool twice;
    } cases[] = {{apart, cols, false}, {together, cols, true}, {apart, far, true}};
    for (const auto& c : cases) {
        auto td = tanvor::make_transaction_data_from_transactions(c.rows, 5, c.item_col);
        const tanvor::Candidates cand = tanvor::select_candidates(td.item_twu, 0.0);
        tanvor::TimeoutTicker ticker{};
        tanvor::RankedRows stored;
        ASSERT_TRUE(tanvor::build_ranked_rows(td, cand, false, true, ticker, stored));
        EXPECT_EQ(stored.column_twice, c.twice);
    }
}

// A range's positions in a rank-sorted row against a plain scan, with a
// repeated rank, ranges before, inside, between and past the row's ranks, and
// the empty row.
TEST(RankRanges, PositionsOfARangeMatchAScan) {
    const std::vector<std::uint16_t> row{2, 5, 5, 5, 9, 12, 40};
    for (std::int32_t n : {0, 1, 4, 7}) {
        for (std::int32_t lo = 0; lo <= 42; ++lo) {
            for (std::int32_t hi = lo; hi <= 42; hi += 3) {
                std::int32_t want0 = 0;
                while (want0 < n && row[want0] < lo) ++want0;
                std::int32_t want1 = want0;
                while (want1 < n && row[want1] < hi) ++want1;
                std::int32_t p0 = -1;
                std::int32_t p1 = -1;
                tanvor::range_positions(row.data(), n, lo, hi, p0, p1);
                ASSERT_EQ(p0, want0) << n << " " << lo << " " << hi;
                ASSERT_EQ(p1, want1) << n << " " << lo << " " << hi;
            }
        }
    }
}

TEST(RankRanges, CoverEveryRankInAtMostTheAskedParts) {
    tanvor::RankedRows rows;
    rows.count = {5, 1, 1, 1, 40, 1, 1, 1, 1, 1};
    for (const std::int32_t parts : {1, 2, 3, 8, 20}) {
        const auto bounds = tanvor::balanced_rank_ranges(rows, parts, false);
        ASSERT_GE(bounds.size(), 2u);
        EXPECT_LE(bounds.size(), static_cast<std::size_t>(parts) + 1);
        EXPECT_EQ(bounds.front(), 0);
        EXPECT_EQ(bounds.back(), 10);
        for (std::size_t k = 1; k < bounds.size(); ++k) EXPECT_LT(bounds[k - 1], bounds[k]);
    }
    EXPECT_EQ(tanvor::balanced_rank_ranges(rows, 2, false), (std::vector<std::int32_t>{0, 5, 10}));
    // The pairs an entry starts weigh in only when asked for.
    rows.pairs = {60, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tanvor::balanced_rank_ranges(rows, 2, false), (std::vector<std::int32_t>{0, 5, 10}));
    EXPECT_EQ(tanvor::balanced_rank_ranges(rows, 2, true), (std::vector<std::int32_t>{0, 1, 10}));
}

}  // namespace
