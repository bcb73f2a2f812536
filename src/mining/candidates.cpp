/*
 * Shared candidate helpers: the TWU ordering that ranks candidates, the projection of a
 * transaction onto the ranked candidates, the ordering of a projected row by that rank, and
 * per-item relaxation flags. Items are numbered from 1, so item_twu and item_iu are read at id -
 * 1, while rank and the flags are indexed by the id itself.
 */
#include "mining/candidates.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace tanvor {

void twu_ascending_order(std::vector<std::int32_t>& ids, const std::vector<double>& item_twu) {
    // The comparator stays a strict weak order even with NaNs, which std::sort requires. Comparing
    // with < alone would treat a NaN as equal to every number.
    std::sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
        const double ta = item_twu[a - 1];
        const double tb = item_twu[b - 1];
        const bool na = std::isnan(ta);
        const bool nb = std::isnan(tb);
        // When exactly one value is NaN, a goes first only if b is the NaN: with ta 2.0 and tb NaN
        // this returns true.
        if (na || nb) {
            if (na != nb) return nb;  // numbers before NaN
            return a < b;
        }
        if (ta < tb) return true;
        if (tb < ta) return false;
        return a < b;
    });
}

void project_row(const std::vector<std::int32_t>& txn, std::size_t t, const std::vector<std::int32_t>& rank,
                 const std::vector<double>* item_iu, const std::vector<std::vector<double>>* trans_utils,
                 ProjectedRow& out) {
    out.clear();
    // Per-position utilities are used only when transaction t has an entry in trans_utils.
    // Otherwise every position falls back to item_iu.
    const std::vector<double>* row_utils =
        trans_utils != nullptr && t < trans_utils->size() ? &(*trans_utils)[t] : nullptr;
    for (std::size_t p = 0; p < txn.size(); ++p) {
        const std::int32_t id = txn[p];
        if (!is_candidate(rank, id)) continue;
        double u = 0.0;
        if (row_utils != nullptr && p < row_utils->size()) {
            u = (*row_utils)[p];
        } else if (item_iu != nullptr && static_cast<std::size_t>(id) <= item_iu->size()) {
            u = (*item_iu)[id - 1];
        }
        out.emplace_back(id, u);
    }
}

void rank_order(ProjectedRow& row, const std::vector<std::int32_t>& rank) {
    // Stable either way, so two entries of one item keep their stored order.
    // Rows of a prepared record are short, where insertion sort is fastest.
    if (row.size() > 32) {
        std::stable_sort(row.begin(), row.end(),
                         [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; });
        return;
    }
    for (std::size_t i = 1; i < row.size(); ++i) {
        const auto cur = row[i];
        const std::int32_t r = rank[cur.first];
        std::size_t j = i;
        // The strict > stops at an entry of equal rank, so such entries keep their stored order,
        // just as the stable_sort above does.
        while (j > 0 && rank[row[j - 1].first] > r) {
            row[j] = row[j - 1];
            --j;
        }
        row[j] = cur;
    }
}

std::vector<char> relaxed_item_flags(const std::vector<std::int32_t>& item_col,
                                     const std::vector<std::int32_t>& relaxed_cols, std::size_t n_items) {
    // Entry 0 stays 0, and so does every id past the length of item_col.
    std::vector<char> flags(n_items + 1, 0);
    if (relaxed_cols.empty() || item_col.empty()) return flags;
    const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
    const std::size_t known = std::min(n_items, item_col.size());
    // With item_col {4, 2} and relaxed_cols {2}, item 2 is relaxed and item 1 is not.
    for (std::size_t i = 0; i < known; ++i) flags[i + 1] = cols.count(item_col[i]) != 0 ? 1 : 0;
    return flags;
}

}  // namespace tanvor
