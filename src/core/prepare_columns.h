// Column stage of transaction preparation: the kind of every column, its bins,
// the utility of every (column, bin) and the item catalogue with its labels,
// plus the per-column descriptors the row stage codes rows with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/column_coder.h"
#include "core/input_views.h"
#include "core/transaction_data.h"

namespace tanvor {

// The row stage encodes rows in stripes of this many.
constexpr std::int64_t kStripeRows = 100000;
// Numeric columns keep the bins the column stage gave the rows of this many
// first stripes, a byte per row: no more than the int32 codes of one stripe
// would take, so keeping them never raises the memory a call holds.
constexpr std::int64_t kKeptCodeStripes = 4;
// The kept bin of a row that has none.
constexpr std::uint8_t kNoKeptBin = 255;

// What the row stage needs of a column that produced at least one item.
struct ColDesc {
    std::int32_t col = 0;
    // Per 0-based bin or category: its item id, 0 for none.
    std::vector<std::int32_t> bin_item;
    // The column's coder, with its rows' category codes when the cache is
    // allowed.
    ColumnCoder coder;
    // Numeric columns of fewer than kNoKeptBin bins: per stripe from the
    // first, the bin the coder gives each row's value, so that the row stage
    // reads no value twice; rows past the kept stripes go through the coder.
    std::vector<std::vector<std::uint8_t>> kept_bins;
};

struct ColumnPreparationInput {
    RowMajorView<double> X;
    const std::vector<std::int32_t>& labels;  // one non-negative label per row
    std::int32_t n_classes;                   // distinct labels, >= 2
    std::int32_t B;                           // -1 or 2 .. 100
    const std::vector<std::string>& col_names;
    FlagView is_cat;
    FlagView is_int;
    const std::vector<bool>& is_precoded;  // flags past its end read false
    const std::vector<std::vector<std::string>>& cat_raw_strs;
    const std::vector<std::vector<bool>>& cat_raw_valid;
    const std::vector<std::int32_t>* eu_pair_left;  // both null or both of one length
    const std::vector<std::int32_t>* eu_pair_right;
};

// The record with its header, catalogue and per-column members filled
// (transactions, item_twu and RIU are the row stage's), and the descriptors
// in column order.
struct PreparedColumns {
    TransactionDataCpp record;
    std::vector<ColDesc> descs;
};

// Throws std::invalid_argument when cat_raw_strs is non-empty but not one
// entry per column, or when a column's bin keys would not fit in 32 bits.
PreparedColumns prepare_columns(const ColumnPreparationInput& in);

}  // namespace tanvor
