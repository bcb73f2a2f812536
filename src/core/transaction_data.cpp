/*
 * Implements the record's lookups and its builder from (item, utility) lists. utility_at and
 * item_id_for_bin try a dense per-row or per-column table first, then fall back to a per-item
 * value or the bin-key map. riu_thresh ranks the real utilities, and memory_usage_bytes sums
 * capacities with fixed per-entry amounts. The builder sizes every per-item vector from the
 * largest id, then fills transactions, per-row utilities, TWU, RIU, item_iu and labels in one pass
 * over the rows.
 */
#include "core/transaction_data.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace tanvor {

// A position beyond the row's stored utilities, or a record with none, falls back to item_iu; an
// id outside 1..items gives 0.0.
double TransactionDataCpp::utility_at(std::uint64_t row, std::uint64_t pos, std::int32_t item) const {
    if (row < trans_utils.size() && pos < trans_utils[row].size()) return trans_utils[row][pos];
    if (item >= 1 && static_cast<std::uint64_t>(item) <= item_iu.size()) return item_iu[item - 1];
    return 0.0;
}

// For example, bin 3 of column 2 with stride 10000 is answered by bin_to_item[2][3] when that
// column has at least four slots; otherwise key 30002 is looked up in bn2id.
std::int32_t TransactionDataCpp::item_id_for_bin(std::int32_t bi, std::int32_t j) const {
    if (j >= 0 && bi >= 0 && static_cast<std::size_t>(j) < bin_to_item.size() &&
        static_cast<std::size_t>(bi) < bin_to_item[j].size()) {
        return bin_to_item[j][bi];
    }
    // A key outside the 32-bit range names no bin: it must not alias another key.
    const std::int64_t key = static_cast<std::int64_t>(bi) * bkey_stride + j;
    if (key < INT32_MIN || key > INT32_MAX) return 0;
    const auto it = bn2id.find(static_cast<std::int32_t>(key));
    return it == bn2id.end() ? 0 : it->second;
}

// k below 1 or an empty RIU gives 0.0, and k past the item count clamps to the last (smallest)
// value. For example, RIU {2, NaN, 5} sorts to {5, 2, NaN}, so k = 2 gives 2 and k = 9 gives NaN.
double TransactionDataCpp::riu_thresh(std::int32_t k) const {
    if (k < 1 || RIU.empty()) return 0.0;
    // Sorts a copy so that RIU keeps its item order.
    std::vector<double> sorted = RIU;
    // Descending with NaN after every number, so the threshold stays a number
    // unless k reaches the NaN utilities.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
    const std::size_t idx = std::min(static_cast<std::size_t>(k) - 1, sorted.size() - 1);
    return sorted[idx];
}

namespace {

template <class Row>
std::uint64_t nested_bytes(const std::vector<Row>& rows, std::uint64_t elem_size) {
    std::uint64_t total = 0;
    // Each inner vector is charged its capacity times elem_size plus a fixed 24.
    for (const auto& r : rows) total += elem_size * r.capacity() + 24;
    return total;
}

}  // namespace

std::uint64_t TransactionDataCpp::memory_usage_bytes() const {
    // An estimate from capacities rather than sizes, so reserved but unused space counts. The hash
    // maps are charged a flat amount per entry, and item_map adds each label's capacity.
    std::uint64_t total = 504;
    total += 24 * transactions.capacity() + nested_bytes(transactions, 4);
    total += 24 * bin_to_item.capacity() + nested_bytes(bin_to_item, 4);
    total += 24 * trans_utils.capacity() + nested_bytes(trans_utils, 8);
    total += 8 * (item_twu.capacity() + RIU.capacity() + item_iu.capacity() + col_min.capacity() +
                  col_range.capacity() + col_corr.capacity());
    total += 4 * item_col.capacity();
    total += nested_bytes(all_edges, 8) + nested_bytes(bin_weights, 8);
    for (const auto& col : cat_categories)
        for (const auto& s : col) total += s.capacity() + 24;
    for (const auto& kv : item_map) total += kv.second.capacity() + 60;
    total += 48 * bn2id.size();
    return total;
}

TransactionDataCpp make_transaction_data_from_transactions(const std::vector<ItemUtilityRow>& transactions,
                                                           std::int32_t n_items,
                                                           const std::vector<std::int32_t>& item_col) {
    // The item count is the larger of n_items and the largest id in any row, so ids above n_items
    // widen the per-item vectors rather than being dropped. For example, n_items 0 with ids 2 and
    // 7 gives 7 items.
    std::int32_t n = n_items;
    for (const auto& row : transactions)
        for (const auto& pair : row) n = std::max(n, pair.first);

    TransactionDataCpp td;
    const std::size_t n_items_kept = n > 0 ? static_cast<std::size_t>(n) : 0;
    td.item_twu.assign(n_items_kept, 0.0);
    td.RIU.assign(n_items_kept, 0.0);
    td.item_iu.assign(n_items_kept, 0.0);
    // An empty item_col puts item 1 in column 0, item 2 in column 1, and so on; a longer item_col
    // is cut to the item count.
    if (item_col.empty()) {
        td.item_col.resize(n_items_kept);
        for (std::size_t i = 0; i < n_items_kept; ++i) td.item_col[i] = static_cast<std::int32_t>(i);
    } else if (item_col.size() < n_items_kept) {
        throw std::invalid_argument("item_col length must be >= number of items");
    } else {
        td.item_col.assign(item_col.begin(), item_col.begin() + static_cast<std::ptrdiff_t>(n_items_kept));
    }
    td.n_rows = static_cast<std::int32_t>(transactions.size());
    td.n_cols = n;
    td.transactions.reserve(transactions.size());
    td.trans_utils.reserve(transactions.size());

    for (const auto& row : transactions) {
        // A row that is exactly the single id -1 is kept as a placeholder with one zero utility,
        // so output rows stay aligned with input rows. A -1 inside a longer row is skipped below
        // like any other out-of-range id.
        if (row.size() == 1 && row[0].first == -1) {
            td.transactions.push_back({-1});
            td.trans_utils.push_back({0.0});
            continue;
        }
        std::vector<std::int32_t> items;
        std::vector<double> utils;
        double row_sum = 0.0;
        for (const auto& [item, u] : row) {
            // Because n covers every positive id in the input, only 0 and negative ids are skipped
            // here.
            if (item < 1 || item > n) continue;
            items.push_back(item);
            utils.push_back(u);
            // item_iu keeps the first nonzero utility seen for the item; a zero utility leaves the
            // slot open for a later row.
            if (td.item_iu[item - 1] == 0.0) td.item_iu[item - 1] = u;
            row_sum += u;
        }
        // This runs after row_sum is complete: each item's TWU gains the row's whole total, and
        // its RIU gains its own utility. For example, row {(1, 2.0), (4, 3.0)} adds 5.0 to both
        // TWUs, 2.0 to RIU[0] and 3.0 to RIU[3]. An id repeated within a row counts at each
        // occurrence.
        for (std::size_t p = 0; p < items.size(); ++p) {
            const std::int32_t item = items[p];
            td.item_twu[item - 1] += row_sum;
            td.RIU[item - 1] += utils[p];
            // emplace leaves an existing label alone, so an item gets its decimal id as its label
            // once, and an item that appears in no row gets no label.
            td.item_map.emplace(item, std::to_string(item));
        }
        td.transactions.push_back(std::move(items));
        td.trans_utils.push_back(std::move(utils));
    }
    return td;
}

}  // namespace tanvor
