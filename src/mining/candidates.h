// Rules every miner shares before its search: which items are candidates and in
// what order, and how a transaction is projected onto them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/timeout.h"
#include "core/transaction_data.h"

namespace tanvor {

// Sorts item ids by ascending TWU, equal TWUs by ascending id. A NaN TWU (only
// a relaxed candidate can carry one) has no place in that order, so NaNs go
// after every number, among themselves by id: a total order that leaves the
// others where the plain rule puts them.
void twu_ascending_order(std::vector<std::int32_t>& ids, const std::vector<double>& item_twu);

struct Candidates {
    std::vector<std::int32_t> ids;   // candidate order; position = rank
    std::vector<std::int32_t> rank;  // by item id (n_items + 1 entries), -1 for non-candidates and id 0
};

// Candidates are the ids 1..n_items whose TWU reaches thr (a NaN TWU does not)
// or for which is_relaxed(id) holds.
template <class IsRelaxed>
Candidates select_candidates(const std::vector<double>& item_twu, double thr, IsRelaxed is_relaxed) {
    Candidates c;
    const std::size_t n_items = item_twu.size();
    for (std::size_t id = 1; id <= n_items; ++id) {
        if (item_twu[id - 1] >= thr || is_relaxed(static_cast<std::int32_t>(id)))
            c.ids.push_back(static_cast<std::int32_t>(id));
    }
    twu_ascending_order(c.ids, item_twu);
    c.rank.assign(n_items + 1, -1);
    for (std::size_t r = 0; r < c.ids.size(); ++r) c.rank[c.ids[r]] = static_cast<std::int32_t>(r);
    return c;
}

// By item id (n_items + 1 entries): whether the item's source column is one of
// relaxed_cols. No item is relaxed when either list is empty; an item beyond
// item_col is not relaxed.
std::vector<char> relaxed_item_flags(const std::vector<std::int32_t>& item_col,
                                     const std::vector<std::int32_t>& relaxed_cols, std::size_t n_items);

inline Candidates select_candidates(const std::vector<double>& item_twu, double thr) {
    return select_candidates(item_twu, thr, [](std::int32_t) { return false; });
}

// The start the single-, two- and three-item miners share: the deadline of
// timeout_s, the threshold riu_thresh(K) and the candidates that reach it or
// are relaxed. Without a candidate a miner returns an empty result.
struct MinerStart {
    TimeoutTicker ticker;
    double thr = 0.0;
    Candidates cand;

    std::int32_t m() const { return static_cast<std::int32_t>(cand.ids.size()); }
};

template <class IsRelaxed>
MinerStart start_miner(const TransactionDataCpp& td, std::int32_t K, double timeout_s, IsRelaxed is_relaxed) {
    MinerStart start{TimeoutTicker{deadline_after(timeout_s)}, td.riu_thresh(K), {}};
    start.cand = select_candidates(td.item_twu, start.thr, is_relaxed);
    return start;
}

inline MinerStart start_miner(const TransactionDataCpp& td, std::int32_t K, double timeout_s) {
    return start_miner(td, K, timeout_s, [](std::int32_t) { return false; });
}

// (item id, utility) pairs of one transaction restricted to the candidates.
using ProjectedRow = std::vector<std::pair<std::int32_t, double>>;

inline bool is_candidate(const std::vector<std::int32_t>& rank, std::int32_t id) {
    return id >= 1 && static_cast<std::size_t>(id) < rank.size() && rank[id] >= 0;
}

// True for a transaction stored as the single entry -1 (a row without items).
inline bool is_empty_row_marker(const std::vector<std::int32_t>& txn) { return txn.size() == 1 && txn[0] == -1; }

// Projects transaction t onto the candidates, in stored order. A position's
// utility is trans_utils[t][p] when that exists, else item_iu[id - 1] when that
// exists, else 0.0; either source may be absent (nullptr): each miner decides
// which of the record's vectors it trusts.
void project_row(const std::vector<std::int32_t>& txn, std::size_t t, const std::vector<std::int32_t>& rank,
                 const std::vector<double>* item_iu, const std::vector<std::vector<double>>* trans_utils,
                 ProjectedRow& out);

// Sorts a projected row by the rank of its items, ascending.
void rank_order(ProjectedRow& row, const std::vector<std::int32_t>& rank);

}  // namespace tanvor
