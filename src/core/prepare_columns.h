// Column stage of transaction preparation: the kind of every column, its bins,
// the utility of every (column, bin) and the item catalogue with its labels,
// plus the per-column descriptors the row stage codes rows with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/column_coder.h"
#include "core/column_rules.h"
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

// Reads columns first .. first + width - 1 of every row of a row-major
// matrix in one pass over the rows, a tile of neighbours at a time: a row's
// neighbouring values share a cache line, where reading a single column
// would fetch one line per value. out[c][i] receives row i of column
// first + c, widened to double, and lo[c], hi[c] that column's finite range
// taken in row order (see extend_finite_range).
template <class T>
void read_column_tile(const RowMajorView<T>& X, std::int64_t first, std::int64_t width, double* const* out, double* lo,
                      double* hi);

// How many columns a tile holds for a matrix of `rows` x `cols` whose
// columns are shared out in `pieces`: a pass costs about as much as reading
// the whole matrix (the prefetchers fetch the lines between), so half the
// columns, and at least 8: two passes; beyond 8 a tile holds at most 32 MiB,
// so that a wide input is read in more passes rather than held twice; and no
// more than one piece's columns.
std::int64_t column_tile_width(std::int64_t rows, std::int64_t cols, std::int64_t pieces = 1);

// Entries first .. first + width - 1 of a list of columns, which name
// neighbours in the matrix: one tile.
struct ColumnRun {
    std::int64_t first = 0;
    std::int64_t width = 0;
};
// The list (ascending) cut in order into tiles of at most `widest` columns.
std::vector<ColumnRun> neighbour_runs(const std::vector<std::int32_t>& columns, std::int64_t widest);

// The columns of one tile with their scaling, in room that is kept from tile
// to tile. Preparation and the fused fits read their numeric columns in it.
class ColumnTile {
  public:
    // Room for tiles of up to `width` columns of `rows` rows, so that reading
    // them allocates nothing.
    void reserve(std::int64_t width, std::int64_t rows);

    // Reads columns first .. first + width - 1 of X; false, reading nothing,
    // when they do not fit the room and it may not grow.
    template <class T>
    bool read(const RowMajorView<T>& X, std::int64_t first, std::int64_t width, bool may_grow) {
        const auto w = static_cast<std::size_t>(width);
        const auto n = static_cast<std::size_t>(X.rows);
        if (!may_grow && (columns_.size() < w || out_.capacity() < w || lo_.capacity() < w || hi_.capacity() < w))
            return false;
        for (std::size_t c = 0; c < std::min(w, columns_.size()); ++c)
            if (!may_grow && columns_[c].capacity() < n) return false;
        if (columns_.size() < w) columns_.resize(w);
        out_.resize(w);
        lo_.resize(w);
        hi_.resize(w);
        for (std::size_t c = 0; c < w; ++c) {
            columns_[c].resize(n);
            out_[c] = columns_[c].data();
        }
        read_column_tile(X, first, width, out_.data(), lo_.data(), hi_.data());
        return true;
    }

    // Column c of the tile read last, for its reader to rewrite in place.
    std::vector<double>& column(std::int64_t c) { return columns_[static_cast<std::size_t>(c)]; }
    ColumnScale scale(std::int64_t c) const {
        return finite_range_scale(lo_[static_cast<std::size_t>(c)], hi_[static_cast<std::size_t>(c)]);
    }

  private:
    std::vector<std::vector<double>> columns_;
    std::vector<double*> out_;
    std::vector<double> lo_;
    std::vector<double> hi_;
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
