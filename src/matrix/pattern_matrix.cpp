#include "matrix/pattern_matrix.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/column_coder.h"
#include "core/memory_guard.h"
#include "core/size_arithmetic.h"
#include "core/team.h"
#include "matrix/pattern_index.h"
#include "matrix/pattern_slots.h"
#include "matrix/row_block_csr.h"

namespace tanvor {

namespace {

// The guard's request before the index is allocated, while its hits are not
// counted yet. W words per row, W counting ids up to largest_id, are one bit
// per (row, id): the size of the item bitmaps, which hold the same bits by
// item (row lists are kept only where they cost less). W words per pattern
// and a quarter of the cells as COO entries of two int32 each leave room for
// the output, which is asked for exactly once its entries are counted.
void ensure_matrix_buffers(std::int64_t n_rows, std::int64_t n_patterns, std::int64_t largest_id) {
    const std::int64_t estimate_words = (largest_id + 65) / 64;
    const std::uint64_t cells =
        saturating_mul_size_t(static_cast<std::uint64_t>(n_rows), static_cast<std::uint64_t>(n_patterns));
    const std::uint64_t coo_allowance = saturating_mul_size_t(8, cells / 4);
    const std::uint64_t bitmap_bytes = saturating_mul_size_t(8 * static_cast<std::uint64_t>(estimate_words),
                                                             static_cast<std::uint64_t>(n_rows + n_patterns));
    ensure_native_memory_available(saturating_add_size_t(coo_allowance, bitmap_bytes),
                                   "build_matrix bitmap/COO buffers", kMemoryGuardFraction);
}

// Whether a builder's call runs on a team: its one Team takes this answer for
// every pass of the call, over the rows or over the patterns.
bool parallel_build(std::int64_t n_rows, std::size_t n_patterns) {
    return n_rows * static_cast<std::int64_t>(n_patterns) > kMatrixSerialMaxCells;
}

// The index of rows 0 .. n_rows - 1, its bitmaps allocated once the guard
// has passed them. Item ids come from Python (unpickled patterns may carry ids
// near 2^31), so every size is 64-bit, and the tables cover only the ids the
// rows can hold: a pattern with any other id hits no row.
PatternIndex matrix_index(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns,
                          const Team& team) {
    const std::int64_t n_patterns = static_cast<std::int64_t>(patterns.size());
    return build_pattern_index(rows, n_rows, patterns, team,
                               [&](std::int64_t largest_id) { ensure_matrix_buffers(n_rows, n_patterns, largest_id); });
}

// Pattern-major, rows ascending within a pattern: hits are counted per
// pattern, each pattern's slice placed by a prefix sum, then written.
CooArrays coo_from_index(const PatternIndex& ix, std::size_t n_patterns, const Team& team) {
    std::vector<std::int64_t> begin(n_patterns + 1, 0);
    team.run(static_cast<std::int64_t>(n_patterns), Schedule::NonmonotonicDynamic, 16, [&](std::int64_t j) {
        std::int64_t n = 0;
        for_each_hit_word(ix, j, 0, ix.words, [&](std::int64_t, MatrixWord hit) { n += __builtin_popcountll(hit); });
        begin[static_cast<std::size_t>(j) + 1] = n;
    });
    for (std::size_t j = 0; j < n_patterns; ++j) begin[j + 1] += begin[j];
    const std::uint64_t entries = static_cast<std::uint64_t>(begin[n_patterns]);
    ensure_native_memory_available(saturating_mul_size_t(8, entries), "build_matrix COO output", kMemoryGuardFraction);
    CooArrays coo;
    coo.rows.resize(static_cast<std::size_t>(entries));
    coo.cols.resize(static_cast<std::size_t>(entries));
    team.run(static_cast<std::int64_t>(n_patterns), Schedule::NonmonotonicDynamic, 16, [&](std::int64_t j) {
        std::int32_t* rows = coo.rows.data() + begin[j];
        pattern_hits(ix, j, 0, ix.words, [&](std::int32_t r) { *rows++ = r; });
        std::fill(coo.cols.begin() + begin[j], coo.cols.begin() + begin[static_cast<std::size_t>(j) + 1],
                  static_cast<std::int32_t>(j));
    });
    return coo;
}

CsrArrays empty_csr(std::int64_t n_rows) {
    CsrArrays csr;
    csr.indptr.assign(static_cast<std::size_t>(std::max<std::int64_t>(n_rows, 0)) + 1, 0);
    return csr;
}

TransactionRows nested_rows(const std::vector<std::vector<std::int32_t>>& transactions, std::int32_t n_rows) {
    TransactionRows rows;
    rows.nested = &transactions;
    rows.stored = std::min<std::int64_t>(n_rows, static_cast<std::int64_t>(transactions.size()));
    return rows;
}

// The largest id a row built from the record can hold: its transactions keep
// only ids 1 .. item count, and coded test rows only ids its bin tables map
// to.
std::int64_t record_id_bound(const TransactionDataCpp& td) {
    std::int64_t bound = static_cast<std::int64_t>(td.item_iu.size());
    for (const auto& entry : td.bn2id) bound = std::max<std::int64_t>(bound, entry.second);
    for (const auto& column : td.bin_to_item)
        for (std::int32_t id : column) bound = std::max<std::int64_t>(bound, id);
    return bound;
}

TransactionRows record_rows(const TransactionDataCpp& td) {
    TransactionRows rows = nested_rows(td.transactions, static_cast<std::int32_t>(td.transactions.size()));
    rows.id_bound = record_id_bound(td);
    return rows;
}

CooArrays coo_of(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns,
                 const Team& team) {
    if (n_rows <= 0 || patterns.empty()) return CooArrays{};
    return coo_from_index(matrix_index(rows, n_rows, patterns, team), patterns.size(), team);
}

// Every row's pattern positions come out ascending: each block visits the
// patterns in list order.
template <class CountRows, class FillRows>
CsrArrays csr_of_rows(const IdTable& ids, std::int64_t n_rows, const std::vector<PatternEntry>& patterns,
                      const Team& team, CountRows&& count_rows, FillRows&& fill_rows) {
    const PatternSlots slots = pattern_slots(patterns, ids);
    const RowBlockPlan plan = row_block_plan(n_rows, ids, slots, team);
    const std::int64_t n_patterns = static_cast<std::int64_t>(patterns.size());
    return row_block_csr(
        plan, team, count_rows, fill_rows,
        [&](std::int64_t largest_row_id) {
            ensure_matrix_buffers(n_rows, n_patterns, std::max(largest_row_id, ids.id_limit));
        },
        [](std::uint64_t entries) {
            ensure_native_memory_available(saturating_mul_size_t(4, entries), "build_matrix CSR output",
                                           kMemoryGuardFraction);
        });
}

CsrArrays csr_of(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns) {
    if (n_rows <= 0 || patterns.empty()) return empty_csr(n_rows);
    const Team team(parallel_build(n_rows, patterns.size()));
    const IdTable ids = slot_table(row_id_bound(rows, team), patterns);
    const IdCodes codes = ids.codes();
    const auto fill_rows = [&](std::int64_t row_begin, std::int64_t row_end, auto&& visit) {
        // A local copy, so that the loop need not reload the table after
        // every store.
        const IdCodes slot_for = codes;
        std::int32_t largest = 0;
        rows.for_each_id(row_begin, row_end, [&](std::int32_t r, std::int32_t id) {
            largest = std::max(largest, id);
            const std::int32_t slot = slot_for(id);
            if (slot >= 0) visit(r, slot);
        });
        return largest;
    };
    return csr_of_rows(ids, n_rows, patterns, team, fill_rows, fill_rows);
}

}  // namespace

CooArrays build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return coo_of(nested_rows(transactions, n_rows), n_rows, patterns, Team(parallel_build(n_rows, patterns.size())));
}

CsrArrays build_matrix_csr_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                               const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return csr_of(nested_rows(transactions, n_rows), n_rows, patterns);
}

CooArrays build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    const TransactionRows rows = record_rows(td);
    return coo_of(rows, rows.stored, patterns, Team(parallel_build(rows.stored, patterns.size())));
}

CsrArrays build_train_matrix_csr_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    const TransactionRows rows = record_rows(td);
    return csr_of(rows, rows.stored, patterns);
}

void check_matrix_row_count(std::int64_t n_rows) {
    if (n_rows > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("X_raw has " + std::to_string(n_rows) +
                                    " rows, more than an int32 row index can address");
}

namespace {

// How one training column codes a raw test value, and the item of each bin,
// gathered once per call.
struct TestColumn {
    ColumnCoder coder;
    std::int64_t top_bin = 0;  // the largest 1-based bin the column can code
    // item_id_for_bin of every 1-based bin the column can code, looked up once.
    std::vector<std::int32_t> item_of_bin;
};

// Bins past the table (none for a sound record) ask the record itself.
std::int32_t item_for(const TestColumn& c, const TransactionDataCpp& td, std::int32_t bin, std::int64_t column) {
    return static_cast<std::size_t>(bin) < c.item_of_bin.size()
               ? c.item_of_bin[bin]
               : td.item_id_for_bin(bin, static_cast<std::int32_t>(column));
}

// Bins a column codes need no more table than this; a larger bin count is
// left to item_id_for_bin.
constexpr std::int64_t kMaxBinTable = std::int64_t{1} << 20;

std::vector<TestColumn> test_columns(const TransactionDataCpp& td, std::int64_t n_cols) {
    std::vector<TestColumn> cols(static_cast<std::size_t>(n_cols));
    for (std::size_t i = 0; i < cols.size(); ++i) {
        TestColumn& c = cols[i];
        c.coder = record_column_coder(td, i);
        if (c.coder.rule == CodeRule::None) continue;
        const std::int64_t top =
            std::max<std::int64_t>({c.coder.n_bins, 1, static_cast<std::int64_t>(c.coder.cat_code.size())});
        c.top_bin = top;
        if (top > kMaxBinTable) continue;
        c.item_of_bin.resize(static_cast<std::size_t>(top) + 1);
        for (std::int32_t b = 0; b <= top; ++b) c.item_of_bin[b] = td.item_id_for_bin(b, static_cast<std::int32_t>(i));
    }
    return cols;
}

}  // namespace

namespace {

// Test rows coded per tile of this many rows, column by column, so that a
// numeric column's values go through the block form of the coder.
constexpr std::int64_t kTestTileRows = 256;

// Codes raw test rows with the training record's columns. A column past the
// record's codes nothing, and a categorical column is coded from its strings
// alone: a missing category must never be coded as the numeric placeholder
// that X_raw holds for it.
class TestRowCoder {
  public:
    // Asks the memory guard for the temporary transactions of the rows.
    TestRowCoder(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols, const TransactionDataCpp& td,
                 const std::vector<std::vector<std::string>>& cat_raw_strs,
                 const std::vector<std::vector<bool>>& cat_raw_valid)
        : x_raw_(x_raw), n_rows_(n_rows), n_cols_(n_cols), td_(td) {
        check_matrix_row_count(n_rows);
        cols_ = test_columns(td, n_cols);
        const bool cat_usable = n_cols > 0 && cat_raw_strs.size() == static_cast<std::size_t>(n_cols) &&
                                cat_raw_valid.size() == static_cast<std::size_t>(n_cols);
        static const std::vector<std::string> kNoStrings;
        static const std::vector<bool> kNoFlags;
        for (std::int64_t i = 0; i < n_cols; ++i) {
            if (cols_[i].coder.rule == CodeRule::None) continue;
            const auto iu = static_cast<std::size_t>(i);
            coding_.push_back(
                {i, cat_usable ? &cat_raw_strs[iu] : &kNoStrings, cat_usable ? &cat_raw_valid[iu] : &kNoFlags});
        }
        const std::uint64_t rows_u = static_cast<std::uint64_t>(n_rows);
        const std::uint64_t cols_u = static_cast<std::uint64_t>(std::max<std::int64_t>(n_cols, 1));
        ensure_native_memory_available(saturating_add_size_t(32 * rows_u, saturating_mul_size_t(4 * rows_u, cols_u)),
                                       "build_test_matrix temporary transactions", kMemoryGuardFraction);
    }

    std::int64_t n_rows() const { return n_rows_; }
    std::int64_t n_cols() const { return n_cols_; }
    std::int64_t id_bound() const { return record_id_bound(td_); }
    // The columns that can code an item, numbered 0 .. n_coding() - 1.
    std::size_t n_coding() const { return coding_.size(); }
    // The largest 1-based bin any of them can code.
    std::int64_t top_bin() const {
        std::int64_t top = 0;
        for (const CodingColumn& col : coding_) top = std::max(top, column(col).top_bin);
        return top;
    }

    // use(r0, k, bins, len) for every tile of up to kTestTileRows rows of
    // [row_begin, row_end), r0 its first row, and every coding column k:
    // bins[i] is row r0 + i's 1-based bin in that column, 0 for none. Column
    // by column within a tile, so each row's columns come in order. Only
    // reads the coder and the rows. A tile's bins are handed over whole, so
    // that the loop over them keeps its state in registers.
    template <class Use>
    void code_tiles(std::int64_t row_begin, std::int64_t row_end, Use&& use) const {
        std::int32_t bins[kTestTileRows];
        for (std::int64_t r0 = row_begin; r0 < row_end; r0 += kTestTileRows) {
            const std::int64_t len = std::min(kTestTileRows, row_end - r0);
            for (std::size_t k = 0; k < coding_.size(); ++k) {
                const CodingColumn& col = coding_[k];
                column(col).coder.code_rows(
                    x_raw_ + r0 * n_cols_ + col.index, n_cols_, r0, len, *col.strs, *col.valid,
                    [&](std::int64_t i, std::int32_t code) { bins[i] = code < 0 ? 0 : code + 1; });
                use(r0, k, static_cast<const std::int32_t*>(bins), len);
            }
        }
    }

    // The item of 1-based bin `bin` (not 0) of coding column k; 0 or less
    // for none.
    std::int32_t item(std::size_t k, std::int32_t bin) const {
        return item_for(column(coding_[k]), td_, bin, coding_[k].index);
    }
    // item(k, bin) for the bins 0 .. size - 1 of a table, empty when the
    // column codes too many bins for one (entry 0 is not an item).
    const std::vector<std::int32_t>& item_table(std::size_t k) const { return column(coding_[k]).item_of_bin; }

    // visit(r, id) for every item id > 0 of rows [row_begin, row_end), each
    // row's ids in column order.
    template <class Visit>
    void operator()(std::int64_t row_begin, std::int64_t row_end, Visit&& visit) const {
        code_tiles(row_begin, row_end, [&](std::int64_t r0, std::size_t k, const std::int32_t* bins, std::int64_t len) {
            for (std::int64_t i = 0; i < len; ++i) {
                if (bins[i] == 0) continue;
                const std::int32_t id = item(k, bins[i]);
                if (id > 0) visit(static_cast<std::int32_t>(r0 + i), id);
            }
        });
    }

  private:
    struct CodingColumn {
        std::int64_t index;
        const std::vector<std::string>* strs;
        const std::vector<bool>* valid;
    };

    const TestColumn& column(const CodingColumn& col) const { return cols_[static_cast<std::size_t>(col.index)]; }

    const double* x_raw_;
    std::int64_t n_rows_;
    std::int64_t n_cols_;
    const TransactionDataCpp& td_;
    std::vector<TestColumn> cols_;
    std::vector<CodingColumn> coding_;
};

// Test rows coded into a flat row-major block: at most one id per column, so
// n_cols slots per row and a length per row (0 for a row without any id).
// Only each row's first `length` slots are ever read, so the block is left
// uninitialised: zeroing it would be a serial pass over all its pages.
struct CodedRows {
    std::int64_t n_rows = 0;
    std::int64_t stride = 0;
    std::int64_t id_bound = 0;
    std::unique_ptr<std::int32_t[]> ids;
    std::vector<std::int32_t> lengths;

    TransactionRows view() const {
        TransactionRows rows;
        rows.flat = ids.get();
        rows.flat_lengths = lengths.data();
        rows.flat_stride = stride;
        rows.stored = n_rows;
        rows.id_bound = id_bound;
        return rows;
    }
};

CodedRows code_test_rows(const TestRowCoder& coder, const Team& team) {
    const std::int64_t n_rows = coder.n_rows();
    CodedRows coded;
    coded.n_rows = n_rows;
    coded.stride = std::max<std::int64_t>(coder.n_cols(), 0);
    coded.id_bound = coder.id_bound();
    coded.ids.reset(new std::int32_t[static_cast<std::size_t>(std::max<std::int64_t>(n_rows * coded.stride, 1))]);
    coded.lengths.assign(static_cast<std::size_t>(n_rows), 0);
    // A tile writes only its own rows.
    const std::int64_t n_tiles = (n_rows + kTestTileRows - 1) / kTestTileRows;
    team.run(n_tiles, Schedule::Dynamic, 1, [&](std::int64_t t) {
        std::int32_t* const ids = coded.ids.get();
        std::int32_t* const lengths = coded.lengths.data();
        const std::int64_t stride = coded.stride;
        coder(t * kTestTileRows, std::min(n_rows, (t + 1) * kTestTileRows),
              [&](std::int32_t r, std::int32_t id) { ids[r * stride + lengths[r]++] = id; });
    });
    return coded;
}

}  // namespace

CooArrays build_test_matrix_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                std::vector<std::vector<bool>> cat_raw_valid,
                                const std::vector<PatternEntry>& patterns) {
    const TestRowCoder coder(x_raw, n_rows, n_cols, td, cat_raw_strs, cat_raw_valid);
    const Team team(parallel_build(n_rows, patterns.size()));
    return coo_of(code_test_rows(coder, team).view(), n_rows, patterns, team);
}

namespace {

// The item of every bin of the coding columns and the slot of that item, -1
// for bin 0 (no value) and for the items no pattern asks for, in one table
// over the columns, so that neither pass over the rows looks up an item and
// then its slot value by value. Bins past a column's item table ask the
// coder.
class BinSlots {
  public:
    struct Entry {
        std::int32_t slot;
        std::int32_t id;
    };
    // A coding column's part of the table. A pointer and a 32-bit count,
    // which the 64-bit stores of the bitmaps cannot alias: a loop over the
    // rows need not read them again after every store.
    struct Column {
        const Entry* entries;
        std::uint32_t bins;
        std::size_t k;
    };

    BinSlots(const TestRowCoder& coder, const IdTable& ids) : coder_(coder), slot_for_(ids.codes()) {
        std::vector<std::size_t> first;
        for (std::size_t k = 0; k < coder.n_coding(); ++k) {
            const std::vector<std::int32_t>& items = coder.item_table(k);
            first.push_back(entries_.size());
            entries_.push_back({-1, 0});
            for (std::size_t bin = 1; bin < items.size(); ++bin)
                entries_.push_back({slot_for_(items[bin]), items[bin]});
        }
        for (std::size_t k = 0; k < first.size(); ++k) {
            const std::size_t end = k + 1 < first.size() ? first[k + 1] : entries_.size();
            columns_.push_back({entries_.data() + first[k], static_cast<std::uint32_t>(end - first[k]), k});
        }
    }

    const Column& column(std::size_t k) const { return columns_[k]; }

    Entry operator()(const Column& c, std::int32_t bin) const {
        if (static_cast<std::uint32_t>(bin) < c.bins) return c.entries[bin];
        const std::int32_t id = coder_.item(c.k, bin);
        return {slot_for_(id), id};
    }

  private:
    const TestRowCoder& coder_;
    IdCodes slot_for_;
    std::vector<Entry> entries_;
    std::vector<Column> columns_;
};

// The pass that counts the hits codes the rows and keeps each row's bins,
// in the narrowest type that holds every column's bins; the pass that
// writes them reads the bins back. At most a byte per value for the usual
// bin counts: a quarter of the temporary transactions the guard allows.
template <class Bin>
CsrArrays test_csr_keeping_bins(const TestRowCoder& coder, const IdTable& ids,
                                const std::vector<PatternEntry>& patterns, const Team& team) {
    const std::int64_t n_rows = coder.n_rows();
    const std::size_t m = coder.n_coding();
    const std::unique_ptr<Bin[]> kept(new Bin[std::max<std::size_t>(static_cast<std::size_t>(n_rows) * m, 1)]);
    Bin* const bins = kept.get();
    const BinSlots bin_slots(coder, ids);
    return csr_of_rows(
        ids, n_rows, patterns, team,
        [&](std::int64_t row_begin, std::int64_t row_end, auto&& visit) {
            std::int32_t largest = 0;
            coder.code_tiles(row_begin, row_end,
                             [&](std::int64_t r0, std::size_t k, const std::int32_t* tile, std::int64_t len) {
                                 Bin* const kept_bins = bins + static_cast<std::size_t>(r0) * m + k;
                                 const BinSlots::Column column = bin_slots.column(k);
                                 for (std::int64_t i = 0; i < len; ++i) {
                                     kept_bins[static_cast<std::size_t>(i) * m] = static_cast<Bin>(tile[i]);
                                     const BinSlots::Entry e = bin_slots(column, tile[i]);
                                     largest = std::max(largest, e.id);
                                     if (e.slot >= 0) visit(static_cast<std::int32_t>(r0 + i), e.slot);
                                 }
                             });
            return largest;
        },
        [&](std::int64_t row_begin, std::int64_t row_end, auto&& visit) {
            for (std::int64_t r = row_begin; r < row_end; ++r) {
                const Bin* row = bins + static_cast<std::size_t>(r) * m;
                for (std::size_t k = 0; k < m; ++k) {
                    const std::int32_t slot = bin_slots(bin_slots.column(k), static_cast<std::int32_t>(row[k])).slot;
                    if (slot >= 0) visit(static_cast<std::int32_t>(r), slot);
                }
            }
        });
}

}  // namespace

CsrArrays build_test_matrix_csr_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                    const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                    std::vector<std::vector<bool>> cat_raw_valid,
                                    const std::vector<PatternEntry>& patterns) {
    const TestRowCoder coder(x_raw, n_rows, n_cols, td, cat_raw_strs, cat_raw_valid);
    if (n_rows <= 0 || patterns.empty()) return empty_csr(n_rows);
    const Team team(parallel_build(n_rows, patterns.size()));
    const IdTable ids = slot_table(coder.id_bound(), patterns);
    const std::int64_t top = coder.top_bin();
    if (top <= std::numeric_limits<std::uint8_t>::max())
        return test_csr_keeping_bins<std::uint8_t>(coder, ids, patterns, team);
    if (top <= std::numeric_limits<std::uint16_t>::max())
        return test_csr_keeping_bins<std::uint16_t>(coder, ids, patterns, team);
    return test_csr_keeping_bins<std::uint32_t>(coder, ids, patterns, team);
}

}  // namespace tanvor
