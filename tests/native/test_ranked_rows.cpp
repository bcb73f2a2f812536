#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/timeout.h"
#include "core/transaction_data.h"
#include "mining/candidates.h"
#include "mining/ranked_rows.h"
#include "test_support.h"

namespace {

using tanvor::ItemUtilityRow;

// The stored projection against the one-row rules it replaces: every row
// projected with project_row and stably sorted with rank_order, at one thread
// and on a team of four (rows above the chunk size, repeated items, per-row
// utilities with some rows shorter than their transaction, non-candidates, a
// [-1] row).
TEST(RankedRows, MatchProjectedAndSortedRows) {
    const ThreadCount threads(4);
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
            tanvor::Team team(parallel);
            tanvor::RankedRows stored;
            ASSERT_TRUE(tanvor::build_ranked_rows(td, cand, team, true, ticker, stored, count_cells));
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
        tanvor::Team team(false);
        tanvor::RankedRows stored;
        ASSERT_TRUE(tanvor::build_ranked_rows(td, cand, team, true, ticker, stored));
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

// Against every cut of small random rank counts: the ranges cover every rank
// in at most the asked parts, and no cut into that many has a smaller largest
// cost, with and without the pairs and the tail.
TEST(RankRanges, CutWithTheSmallestLargestCost) {
    std::mt19937 gen(3);
    for (int trial = 0; trial < 300; ++trial) {
        tanvor::RankedRows rows;
        const std::int32_t m = 1 + static_cast<std::int32_t>(gen() % 9);
        for (std::int32_t r = 0; r < m; ++r) {
            rows.count.push_back(gen() % 4 == 0 ? 0 : static_cast<std::int64_t>(gen() % 50));
            rows.pairs.push_back(static_cast<std::int64_t>(gen() % 200));
        }
        const std::int32_t parts = 1 + static_cast<std::int32_t>(gen() % 5);
        const tanvor::RangeWeights weights{1 + static_cast<std::int64_t>(gen() % 10),
                                           static_cast<std::int64_t>(gen() % 3), 0};
        const tanvor::RangeWeights with_tail{weights.entry, weights.pair, weights.entry / 2};
        for (const tanvor::RangeWeights& w : {weights, with_tail}) {
            auto cost = [&](std::int32_t lo, std::int32_t hi) {
                std::int64_t c = 0;
                for (std::int32_t r = 0; r < m; ++r) {
                    if (r >= lo && r < hi) c += w.entry * rows.count[r] + w.pair * rows.pairs[r];
                    if (r >= hi) c += w.tail * rows.count[r];
                }
                return c;
            };
            auto largest = [&](const std::vector<std::int32_t>& bounds) {
                std::int64_t c = 0;
                for (std::size_t k = 0; k + 1 < bounds.size(); ++k) c = std::max(c, cost(bounds[k], bounds[k + 1]));
                return c;
            };
            const auto bounds = tanvor::balanced_rank_ranges(rows, parts, w);
            ASSERT_GE(bounds.size(), 2u);
            EXPECT_LE(bounds.size(), static_cast<std::size_t>(parts) + 1);
            EXPECT_EQ(bounds.front(), 0);
            EXPECT_EQ(bounds.back(), m);
            for (std::size_t k = 1; k < bounds.size(); ++k) EXPECT_LT(bounds[k - 1], bounds[k]);
            // Every cut: a bit per place between two ranks.
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (std::uint32_t mask = 0; mask < (1u << (m - 1)); ++mask) {
                std::vector<std::int32_t> cut{0};
                for (std::int32_t r = 1; r < m; ++r) {
                    if ((mask >> (r - 1)) & 1u) cut.push_back(r);
                }
                cut.push_back(m);
                if (cut.size() - 1 <= static_cast<std::size_t>(parts)) best = std::min(best, largest(cut));
            }
            EXPECT_EQ(largest(bounds), best) << trial;
        }
    }
    // The pairs weigh in only when the store has them.
    tanvor::RankedRows rows;
    rows.count = {5, 1, 1, 1, 40, 1, 1, 1, 1, 1};
    EXPECT_EQ(tanvor::balanced_rank_ranges(rows, 2, tanvor::RangeWeights{1, 1, 0}),
              (std::vector<std::int32_t>{0, 4, 10}));
    rows.pairs = {60, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tanvor::balanced_rank_ranges(rows, 2, tanvor::RangeWeights{1, 1, 0}),
              (std::vector<std::int32_t>{0, 1, 10}));
}

}  // namespace

namespace {

// The pair utility table counted by rows on a team, against the rank-range
// pass of one thread, cell by cell and bit by bit: rows of per-item
// utilities that no addition order can make exact, over more row chunks than
// threads, with and without two items of one column in a row; and a budget
// too small for a table per thread leaves the table alone.
TEST(RankedRows, PairUtilitiesCountedByRowsMatchTheRankRangePass) {
    const ThreadCount threads(4);
    for (const bool column_twice : {false, true}) {
        std::vector<ItemUtilityRow> rows(9000);
        unsigned state = 7;
        auto next = [&] { return state = state * 1103515245u + 12345u; };
        for (auto& row : rows) {
            for (std::int32_t i = 1; i <= 90; ++i) {
                if ((next() >> 16) % 5 == 0) row.emplace_back(i, 0.0);
            }
        }
        std::vector<std::int32_t> item_col(90);
        for (std::int32_t i = 0; i < 90; ++i) item_col[i] = column_twice ? i / 3 : i;
        auto td = tanvor::make_transaction_data_from_transactions(rows, 90, item_col);
        td.trans_utils.clear();
        for (std::size_t i = 0; i < td.item_iu.size(); ++i) td.item_iu[i] = 0.1 + 1.0 / (7.0 + static_cast<double>(i));
        const tanvor::Candidates cand = tanvor::select_candidates(td.item_twu, 0.0);
        const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
        tanvor::TimeoutTicker ticker{};
        tanvor::Team team(true);
        tanvor::RankedRows stored;
        ASSERT_TRUE(tanvor::build_ranked_rows(td, cand, team, false, ticker, stored));
        ASSERT_TRUE(stored.per_item());
        ASSERT_FALSE(stored.repeated);
        ASSERT_EQ(stored.column_twice, column_twice);

        std::vector<double> expected(tanvor::eucs_cell_count(m), 0.0);
        tanvor::for_each_entry_by_rank_range(stored, {0, m}, tanvor::Team(false), m, nullptr, &expected,
                                             [](std::int32_t, std::int32_t, double, double, double) {});
        std::vector<double> got(expected.size(), 0.0);
        ASSERT_TRUE(tanvor::count_pair_utilities_by_rows(stored, m, team, got));
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t c = 0; c < got.size(); ++c)
            ASSERT_EQ(std::memcmp(&got[c], &expected[c], sizeof(double)), 0) << c;

        std::vector<double> untouched(expected.size(), 0.0);
        EXPECT_FALSE(tanvor::count_pair_utilities_by_rows(stored, m, team, untouched, 3 * untouched.size()));
        EXPECT_EQ(untouched, std::vector<double>(expected.size(), 0.0));
    }
}

}  // namespace
