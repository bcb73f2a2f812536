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

struct TransactionDataCpp {
    std::vector<std::vector<std::int32_t>> transactions;
    std::vector<double> item_twu;
    std::unordered_map<std::int32_t, std::string> item_map;
    std::vector<double> RIU;
    std::vector<double> item_iu;
    std::vector<std::vector<double>> trans_utils;
    std::vector<std::int32_t> item_col;
    std::int32_t n_rows = 0;
    std::int32_t n_cols = 0;
    std::unordered_map<std::int32_t, std::int32_t> bn2id;
    std::vector<std::vector<std::int32_t>> bin_to_item;
    std::vector<std::int32_t> nb_col;
    std::vector<std::vector<double>> bin_weights;
    std::vector<double> col_corr;
    std::vector<std::vector<double>> all_edges;
    std::vector<double> col_min;
    std::vector<double> col_range;
    std::vector<bool> is_cat_v;
    std::vector<bool> is_int_v;
    std::vector<bool> is_precoded_v;
    std::vector<std::vector<std::string>> cat_categories;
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
