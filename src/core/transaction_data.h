// The training-time record: transactions, per-item utilities, the item
// catalogue and the discretisation state that codes new rows.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tanvor {

constexpr std::int32_t kDefaultBinKeyStride = 10000;

// Item ids are 1-based; every per-item vector is indexed by id - 1. Every
// per-column vector has one entry per source column, in column order; the
// record's column count is the length of nb_col.
struct TransactionDataCpp {
    // Per training row, its item ids: ascending when prepared, in the given
    // order from the list constructor; a row whose items' utilities do not
    // sum to a positive value is the single id -1, which is no item. Empty in
    // the fused fits' records.
    std::vector<std::vector<std::int32_t>> transactions;
    // Per item, the transaction-weighted utility: the sum of the total
    // utilities of the rows holding it (prepared records: of those rows whose
    // total is positive). The miners select and order candidates by it.
    std::vector<double> item_twu;
    // Item id to its label.
    std::unordered_map<std::int32_t, std::string> item_map;
    // Per item, the real utility: the sum of its own utility over the rows
    // holding it; the miners' starting threshold is taken from it.
    std::vector<double> RIU;
    // Per item, its utility in any one row (the normalised utility).
    std::vector<double> item_iu;
    // Per-row utilities parallel to transactions, or empty (the compact form
    // of prepared records), in which case an item's utility is its item_iu.
    std::vector<std::vector<double>> trans_utils;
    // Per item, its 0-based source column.
    std::vector<std::int32_t> item_col;
    // Training rows.
    std::int32_t n_rows = 0;
    // Source columns; the list constructor stores the item count here.
    std::int32_t n_cols = 0;
    // Bin key (see bin_key) to item id: the lookup of records without a
    // bin_to_item table.
    std::unordered_map<std::int32_t, std::int32_t> bn2id;
    // [column][1-based bin] to item id, 0 for none: nb_col + 1 slots per
    // column (slot 0 holds 0), empty for a column without bins, or no table
    // at all (the fused records). Agrees with bn2id.
    std::vector<std::vector<std::int32_t>> bin_to_item;
    // Per column, its number of bins or categories.
    std::vector<std::int32_t> nb_col;
    // Per column, the weight of each bin in the item utilities.
    std::vector<std::vector<double>> bin_weights;
    // Per column, the correlation behind its item utilities.
    std::vector<double> col_corr;
    // Per column, its bin edges, at least two for a column that is neither
    // categorical nor pre-coded: on the MinMax scale for continuous columns,
    // raw values for integer ones, 0 to the bin count for pre-coded ones,
    // 0.0 and 1.0 for categorical ones.
    std::vector<std::vector<double>> all_edges;
    // Per column, the minimum of the MinMax scaling (0.0 when not scaled).
    std::vector<double> col_min;
    // Per column, the range of the MinMax scaling (1.0 when not scaled).
    std::vector<double> col_range;
    // Per column: categorical.
    std::vector<bool> is_cat_v;
    // Per column: integer-valued, so binned on raw values.
    std::vector<bool> is_int_v;
    // Per column: holds 0-based bin codes used directly as bins. Empty means
    // no column is pre-coded.
    std::vector<bool> is_precoded_v;
    // Per column, its sorted category labels (empty for other columns); a
    // category's bin is its position here.
    std::vector<std::vector<std::string>> cat_categories;
    // Stride of the bin key, above every column index so that keys are
    // unique: the column count when that exceeds the default.
    std::int32_t bkey_stride = kDefaultBinKeyStride;

    // Per-row utility when the record holds it, else the item's own utility.
    double utility_at(std::uint64_t row, std::uint64_t pos, std::int32_t item) const;
    // Dense table first, bin-key map as the fallback, 0 when neither knows.
    std::int32_t item_id_for_bin(std::int32_t bi, std::int32_t j) const;
    // k-th largest real item utility (the smallest when k exceeds the items).
    double riu_thresh(std::int32_t k) const;
    std::uint64_t memory_usage_bytes() const;
};

// Bin key of 1-based bin bi in 0-based column j (32-bit arithmetic).
inline std::int32_t bin_key(std::int32_t bi, std::int32_t j, std::int32_t stride) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bi) * static_cast<std::uint32_t>(stride) +
                                     static_cast<std::uint32_t>(j));
}

using ItemUtilityRow = std::vector<std::pair<std::int32_t, double>>;

// Builds a record from rows of (item, utility) pairs. Throws
// std::invalid_argument when item_col is shorter than the item count.
TransactionDataCpp make_transaction_data_from_transactions(const std::vector<ItemUtilityRow>& transactions,
                                                           std::int32_t n_items,
                                                           const std::vector<std::int32_t>& item_col);

}  // namespace tanvor
