// The single scan of the two- and three-item hot paths, split so that it runs
// on all threads and still adds every value in the order of a one-thread scan.
// First every transaction is projected onto the candidates and sorted by rank,
// in row chunks, into one flat store. Then the candidates are split into rank
// ranges: each thread walks all stored rows in row order and handles only the
// entries (and the EUCS cells, by the lower rank) of its own range, so each
// list and each cell receives the serial additions in the serial order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/team.h"
#include "core/thread_slots.h"
#include "core/timeout.h"
#include "core/transaction_data.h"
#include "core/uninitialized_allocator.h"
#include "mining/candidates.h"
#include "mining/eucs.h"

namespace tanvor {

// Per-thread count arrays of the projection, over all threads, up to this
// many cells.
constexpr std::size_t kThreadCountCells = std::size_t{1} << 20;
// Per-thread pair count tables, over all threads, up to this many 4-byte
// cells (32 MiB).
constexpr std::size_t kThreadPairCountCells = std::size_t{1} << 23;

struct RankedRows {
    std::vector<std::int64_t> start;   // by transaction: its first slot in `ranks`
    std::vector<std::int32_t> length;  // by transaction: its candidates (0 when skipped)
    // Ranks, ascending within a row (a repeated item keeps its stored order),
    // in 16 bits when every rank fits, which keeps the store a quarter of the
    // lists it is turned into; exactly one of the two is used. The slots are
    // left uninitialised (the projecting threads write them, in parallel, and
    // nothing reads a slot past its row's length).
    std::vector<std::uint16_t, UninitializedAllocator<std::uint16_t>> ranks16;
    std::vector<std::int32_t, UninitializedAllocator<std::int32_t>> ranks32;
    // Aligned with `ranks`; empty when every utility is its item's.
    std::vector<double, UninitializedAllocator<double>> utils;
    std::vector<double> rank_util;       // by rank: the item's utility, used when `utils` is empty
    std::vector<std::int32_t> rank_col;  // by rank: the item's source column, -1 when unknown
    std::vector<double> row_total;       // by transaction: its utilities summed in rank order (EUCS only)
    std::vector<std::int64_t> count;     // by rank: entries over all rows
    std::vector<std::int64_t> pairs;     // by rank: the pairs its entries start (with totals only)
    std::size_t longest = 0;             // no row is longer
    bool repeated = false;               // some row holds an item twice
    bool column_twice = false;           // some row may hold two items of one known column

    // True when no row carries utilities of its own: a list's per-row
    // utilities are then all its item's utility.
    bool per_item() const { return utils.empty(); }
    bool narrow() const { return !ranks16.empty(); }
    std::int32_t rank_at(std::int64_t slot) const {
        const std::size_t k = static_cast<std::size_t>(slot);
        return narrow() ? static_cast<std::int32_t>(ranks16[k]) : ranks32[k];
    }
    double util(std::int64_t slot) const { return utils.empty() ? rank_util[rank_at(slot)] : utils[slot]; }
};

// Calls f(ranks) with the store's rank array, whichever width it has.
template <class F>
void with_rank_store(const RankedRows& rows, F f) {
    if (rows.narrow())
        f(rows.ranks16.data());
    else
        f(rows.ranks32.data());
}

// Projects (per-row utility, else item_iu within its size, else 0.0) and
// rank-sorts every transaction on `team`; a [-1] row and a row without
// candidates get length 0. Every transaction ticks the timeout form, as a
// one-thread scan would, and the ticks that read the clock read it through
// the team, whose deadline is the ticker's; returns false when one found the
// deadline passed. `with_totals` also stores each row's total for the EUCS
// update. The projecting threads count entries by rank while their count
// arrays, one per thread, hold at most `thread_count_cells` cells together;
// beyond, a pass of its own counts them by rank range.
bool build_ranked_rows(const TransactionDataCpp& td, const Candidates& cand, Team& team, bool with_totals,
                       TimeoutTicker& ticker, RankedRows& out, std::size_t thread_count_cells = kThreadCountCells);

// The EUCS density of the stored rows, as eucs_candidate_density counts it
// from the transactions.
double ranked_rows_density(const RankedRows& rows, std::int32_t m);

// The pair utility table of rows of per-item utilities without a repeated
// item, counted on a team by chunks of rows, each thread into a count table of
// its own: the counts are whole numbers, so their sum is the same however the
// rows were dealt, and each cell then becomes the utility its additions row
// by row give (pair_counts_to_utilities). Returns false, leaving the table
// alone, when a table per thread would take more than `budget_cells` cells
// together; the rank-range pass then counts the pairs.
bool count_pair_utilities_by_rows(const RankedRows& rows, std::int32_t m, const Team& team,
                                  std::vector<double>& pair_util, std::size_t budget_cells = kThreadPairCountCells);

// What one range of the rank-range pass costs, in any one unit: per entry of
// the range, per pair those entries start (counted only when the store has
// the pairs) and per entry of a higher rank, which the walk down each row's
// tail passes on its way to the range. `tail` must not exceed `entry`.
struct RangeWeights {
    std::int64_t entry = 1;
    std::int64_t pair = 0;
    std::int64_t tail = 0;
};

// Contiguous rank ranges [bounds[k], bounds[k + 1]), at most `parts` of them,
// whose costs under `weights` have the smallest largest one: the pass ends
// with its slowest range.
std::vector<std::int32_t> balanced_rank_ranges(const RankedRows& rows, std::int32_t parts, const RangeWeights& weights);

// The rank ranges of the rank-range pass on `team`: one balanced range per
// thread, or every rank in one when the calling thread works alone.
std::vector<std::int32_t> rank_ranges_for(const RankedRows& rows, const Team& team, const RangeWeights& weights);

// Positions [p0, p1) of a sorted row whose ranks lie in [lo, hi). Every
// thread looks them up in every row: a short row is counted without a branch
// (a bisection mispredicts at nearly every step), a long one bisected.
template <class Rank>
void range_positions(const Rank* ranks, std::int32_t n, std::int32_t lo, std::int32_t hi, std::int32_t& p0,
                     std::int32_t& p1) {
    if (n <= 64) {
        std::int32_t below_lo = 0;
        std::int32_t below_hi = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int32_t r = static_cast<std::int32_t>(ranks[k]);
            below_lo += r < lo ? 1 : 0;
            below_hi += r < hi ? 1 : 0;
        }
        p0 = below_lo;
        p1 = below_hi;
        return;
    }
    p0 = static_cast<std::int32_t>(std::lower_bound(ranks, ranks + n, lo) - ranks);
    p1 = static_cast<std::int32_t>(std::lower_bound(ranks + p0, ranks + n, hi) - ranks);
}

// For every rank range of `bounds`, on `team` (rank_ranges_for), walks the
// rows in order and each row from its highest rank down, calling
// on_entry(r, t, u, ru, max_after) for the entries of the range: ru is the sum
// of the utilities after the entry (summed from the row's end), max_after the
// largest of them that is positive (0.0 when none). With a pair TWU table the
// row's pairs whose lower rank is in the range are added to the tables; with
// only a utility table (rows of per-item utilities without a repeated item)
// they are counted into it, and each range's cells are turned into their
// utilities once its rows are done.
template <class OnEntry>
void for_each_entry_by_rank_range(const RankedRows& rows, const std::vector<std::int32_t>& bounds, const Team& team,
                                  std::int32_t m, std::vector<double>* pair_twu, std::vector<double>* pair_util,
                                  OnEntry on_entry) {
    const std::int64_t parts = static_cast<std::int64_t>(bounds.size()) - 1;
    double* twu = pair_twu != nullptr && !pair_twu->empty() ? pair_twu->data() : nullptr;
    double* util = pair_util != nullptr && !pair_util->empty() ? pair_util->data() : nullptr;
    const bool util_only = twu == nullptr && util != nullptr;
    const std::size_t n_rows = rows.length.size();
    // Per working thread, a row's utilities (and columns, for the pair rule)
    // from its first entry of the range on, and each entry's sums of what
    // follows it, laid out contiguously so that the walk down a row calls
    // nothing.
    struct RowScratch {
        std::vector<double> utils;
        std::vector<std::int32_t> cols;
        std::vector<double> after;
        std::vector<double> max_after;
    };
    ThreadSlots<RowScratch> scratch(team, parts);
    for (RowScratch& s : scratch) {
        s.utils.resize(rows.longest);
        s.after.resize(rows.longest);
        s.max_after.resize(rows.longest);
        if (twu != nullptr) s.cols.resize(rows.longest);
    }
    with_rank_store(rows, [&](const auto* store) {
        team.run(parts, Schedule::Dynamic, 1, [&](std::int64_t k) {
            const std::int32_t lo = bounds[k];
            const std::int32_t hi = bounds[k + 1];
            RowScratch& s = scratch.local();
            double* su = s.utils.data();
            std::int32_t* sc = s.cols.data();
            double* sa = s.after.data();
            double* sm = s.max_after.data();
            for (std::size_t t = 0; t < n_rows; ++t) {
                const std::int32_t n = rows.length[t];
                if (n == 0) continue;
                const std::int64_t base = rows.start[t];
                const auto* ranks = store + base;
                if (ranks[n - 1] < lo || ranks[0] >= hi) continue;
                std::int32_t p0 = 0;
                std::int32_t p1 = 0;
                range_positions(ranks, n, lo, hi, p0, p1);
                if (p0 == p1) continue;
                const std::int32_t len = n - p0;
                const std::int32_t in_range = p1 - p0;
                const auto* tail = ranks + p0;
                const double* slot_utils = rows.per_item() ? nullptr : rows.utils.data() + base + p0;
                // Down the tail: the utilities after each entry summed from
                // the row's end, and what the pair loop reads.
                double ru = 0.0;
                double mx = 0.0;
                for (std::int32_t j = len - 1; j >= 0; --j) {
                    const double u = slot_utils == nullptr ? rows.rank_util[tail[j]] : slot_utils[j];
                    su[j] = u;
                    if (twu != nullptr) sc[j] = rows.rank_col[tail[j]];
                    if (j < in_range) {
                        sa[j] = ru;
                        sm[j] = mx;
                    }
                    ru += u;
                    if (u > mx) mx = u;
                }
                for (std::int32_t j = in_range - 1; j >= 0; --j)
                    on_entry(tail[j], static_cast<std::int32_t>(t), su[j], sa[j], sm[j]);
                if (twu != nullptr) {
                    update_pair_cells(
                        tail, [&](std::int32_t j) { return sc[j]; }, [&](std::int32_t j) { return su[j]; }, len,
                        rows.row_total[t], lo, hi, m, twu, util);
                } else if (util_only) {
                    if (rows.column_twice)
                        count_distinct_pairs<true>(tail, in_range, len, rows.rank_col.data(), m, util);
                    else
                        count_distinct_pairs<false>(tail, in_range, len, rows.rank_col.data(), m, util);
                }
            }
            if (util_only) pair_counts_to_utilities(rows.rank_util.data(), lo, hi, m, util);
        });
    });
}

}  // namespace tanvor
