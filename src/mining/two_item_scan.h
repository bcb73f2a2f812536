// The two-item family's single scan and its pair loop: the candidate lists
// with their sums, rows and gains, the optional pair tables, and the join of a
// first item with each admitted partner, de-duplicated by cover, that the
// two-item miner and its relaxed variants share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/timeout.h"
#include "core/transaction_data.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"
#include "mining/row_joins.h"

namespace tanvor {

// One candidate of the two-item family, in rank order.
struct L2UL {
    std::int32_t item = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;             // utilities of the row's higher-rank candidates
    double ig = 0.0;                 // against all rows
    std::vector<std::int32_t> tids;  // ascending; a row twice when the item is twice in it
    // Aligned with tids, and left empty when every row's utility is the
    // item's: that copy would be most of the scan's memory.
    std::vector<double> iu;
    double item_util = 0.0;  // the item's utility, the one per-row utility when `iu` is empty
};

// A pair kept for its first item.
struct L2Child {
    double utility = 0.0;
    double ig = 0.0;
    std::int32_t item_a = 0;
    std::int32_t item_b = 0;
};

// Everything the two-item family knows after its single scan: the candidate
// lists in rank order with their sums, rows, class counts and gains against
// all rows, the optional EUCS tables and the label summaries a join needs.
struct L2Scan : LabelSummary {
    std::int32_t m = 0;
    std::vector<L2UL> lists;
    bool per_item_utilities = true;  // every list's per-row utilities are its item's
    bool repeated_rows = false;      // some row holds an item twice
    bool eucs_on = false;
    std::vector<double> pair_twu;  // empty when every TWU cell is known to be at least its utility cell
    std::vector<double> pair_util;

    // The largest threshold under which the pair table keeps pair (a, b):
    // the smaller of its cells, a NaN cell (which never prunes) left out, and
    // +infinity without a table.
    double pair_table_reach(std::int32_t a, std::int32_t b) const {
        double reach = std::numeric_limits<double>::infinity();
        if (!eucs_on) return reach;
        const std::int64_t cell = eucs_cell(a, b, m);
        if (!pair_twu.empty() && pair_twu[cell] < reach) reach = pair_twu[cell];
        if (pair_util[cell] < reach) reach = pair_util[cell];
        return reach;
    }
    // Whether the pair table rules out pair (a, b) under threshold theta.
    bool pair_table_prunes(std::int32_t a, std::int32_t b, double theta) const {
        return theta > pair_table_reach(a, b);
    }
};

// Builds the lists of `cand` in one scan of the transactions (each row walked
// from its highest rank down, so a list's remaining utility is that of the
// row's higher-rank candidates), on a team when `threads` allows and the record
// is large enough, with the sums of a one-thread scan. Returns false when the
// deadline passed.
bool l2_scan_candidates(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                        const Candidates& cand, bool threads, TimeoutTicker& ticker, L2Scan& scan);

// A pair joined over its common rows: utility summed row by row as
// (u_a + u_b), the class counts of its labelled rows, its row count and the
// FNV-1a hash of its rows.
struct PairJoin {
    double utility = 0.0;
    std::int64_t rows = 0;
    std::uint64_t hash = 0;
};

// With `per_item` (every per-row utility of A is A's item utility) and A's
// rows marked, a common row's position in A is never looked up.
inline PairJoin join_pair(const L2UL& A, const L2UL& B, const FirstItemRows* marked, bool per_item,
                          const std::vector<std::int32_t>& row_class, std::vector<std::int32_t>& counts) {
    std::fill(counts.begin(), counts.end(), 0);
    PairJoin j;
    CoverHash hash;
    auto count = [&](std::int32_t t) {
        hash.add(t);
        const std::int32_t cls = row_class[t];
        if (cls >= 0) ++counts[cls];
        ++j.rows;
    };
    auto take = [&](double ua, double ub, std::int32_t t) {
        j.utility += ua + ub;
        count(t);
    };
    // Lists of per-item utilities store none: each side's utility is its
    // item's, so every common row adds the same u_a + u_b, and the utility is
    // that value added once per row (sum_of_repeated_additions gives the additions' sum).
    if (per_item) {
        for_each_joined_row(
            A.tids, B.tids, marked, true, A.item_util, [&](std::size_t) { return A.item_util; },
            [&](double, std::size_t y) { count(B.tids[y]); });
        j.utility = sum_of_repeated_additions(A.item_util + B.item_util, static_cast<std::uint64_t>(j.rows));
    } else {
        for_each_joined_row(
            A.tids, B.tids, marked, false, A.item_util, [&](std::size_t x) { return A.iu[x]; },
            [&](double ua, std::size_t y) { take(ua, B.iu[y], B.tids[y]); });
    }
    j.hash = hash.h;
    return j;
}

// Whether pair (A, B) has the rows of a pair already kept for A, and then, in
// `sibling`, which one. Kept pairs store no rows: on a hash hit both covers
// are rebuilt from the lists.
inline bool duplicate_cover(const L2UL& A, const L2UL& B, std::uint64_t hash, const std::vector<L2Child>& kept,
                            const std::vector<std::uint64_t>& kept_hashes, const std::vector<L2UL>& lists,
                            const std::vector<std::int32_t>& rank, std::vector<std::int32_t>& rows,
                            std::vector<std::int32_t>& sibling_rows, std::size_t& sibling) {
    bool rows_built = false;
    return cover_seen(hash, kept_hashes, [&](std::size_t j) {
        if (!rows_built) {
            intersect_rows(A.tids, B.tids, rows);
            rows_built = true;
        }
        const L2UL& kept_pair = lists[rank[kept[j].item_b]];
        intersect_rows(A.tids, kept_pair.tids, sibling_rows);
        if (rows != sibling_rows) return false;
        sibling = j;
        return true;
    });
}

// What the pair loop of one first item reuses from first item to first item.
struct PairLoopScratch {
    std::vector<std::int32_t> counts;  // class counts of the pair being joined
    std::vector<std::int32_t> rest;
    std::vector<L2Child> kept;
    std::vector<std::uint64_t> kept_hashes;
    std::vector<std::int32_t> rows;  // materialised only on a hash hit
    std::vector<std::int32_t> sibling_rows;
    FirstItemRows first_rows;  // reset to the record's rows unless a row repeats an item
};

// The pairs (a, b), b > a in rank order, kept for first item a into s.kept
// and s.kept_hashes: each partner the gate admits is joined, a pair with rows
// has its gain against all rows, and a pair the gate keeps by that gain is
// dropped when its cover is one kept before. The gate is asked, in this order:
// halts() before each partner (true ends the loop, and the call returns
// false), admits(b) before the join, keeps(ig) after it (a pair on every row
// has a NaN gain); duplicate(b, pair, ig, j) hears of a pair dropped for the
// rows of kept pair j, kept(b) of each pair kept. A template, so that the gate
// inlines into the loop.
template <class Gate>
bool keep_pairs(const L2Scan& scan, const std::vector<std::int32_t>& rank, std::int32_t a, PairLoopScratch& s,
                Gate& gate) {
    const std::vector<L2UL>& lists = scan.lists;
    const L2UL& A = lists[a];
    s.kept.clear();
    s.kept_hashes.clear();
    const FirstItemRows* marked = scan.repeated_rows ? nullptr : &s.first_rows;
    if (marked != nullptr) s.first_rows.mark(A.tids);
    bool finished = true;
    for (std::int32_t b = a + 1; b < scan.m; ++b) {
        if (gate.halts()) {
            finished = false;
            break;
        }
        if (!gate.admits(b)) continue;
        const L2UL& B = lists[b];
        if (A.tids.empty() || B.tids.empty()) continue;

        const PairJoin pair = join_pair(A, B, marked, scan.per_item_utilities, scan.row_class, s.counts);
        if (pair.rows == 0) continue;
        const double ig = ig_against_all(s.counts.data(), pair.rows, scan.totals, scan.n, scan.h_all, s.rest.data());
        if (!gate.keeps(ig)) continue;
        std::size_t sibling = 0;
        if (duplicate_cover(A, B, pair.hash, s.kept, s.kept_hashes, lists, rank, s.rows, s.sibling_rows, sibling)) {
            gate.duplicate(b, pair, ig, sibling);
            continue;
        }
        s.kept_hashes.push_back(pair.hash);
        s.kept.push_back(L2Child{pair.utility, ig, A.item, B.item});
        gate.kept(b);
    }
    if (marked != nullptr) s.first_rows.unmark(A.tids);
    return finished;
}

}  // namespace tanvor
