#include "matrix/pattern_matrix.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/column_coder.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/size_arithmetic.h"
#include "matrix/pattern_index.h"

namespace tanvor {

namespace {

// Words of rows per block of the CSR writer: 1024 rows keep a block's row
// counts and index slices in cache.
constexpr std::int64_t kCsrBlockWords = 16;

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

bool parallel_build(std::int64_t n_rows, std::size_t n_patterns) {
    return n_rows * static_cast<std::int64_t>(n_patterns) > kMatrixSerialMaxCells;
}

// The index of rows 0 .. n_rows - 1, its bitmaps allocated once the guard
// has passed them. Item ids come from Python (unpickled patterns may carry ids
// near 2^31), so every size is 64-bit, and the tables cover only the ids the
// rows can hold: a pattern with any other id hits no row.
PatternIndex matrix_index(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns) {
    const std::int64_t n_patterns = static_cast<std::int64_t>(patterns.size());
    return build_pattern_index(
        rows, n_rows, patterns, parallel_build(n_rows, patterns.size()),
        [&](std::int64_t largest_id) { ensure_matrix_buffers(n_rows, n_patterns, largest_id); });
}

// Pattern-major, rows ascending within a pattern: hits are counted per
// pattern, each pattern's slice placed by a prefix sum, then written.
CooArrays coo_from_index(const PatternIndex& ix, std::size_t n_patterns) {
    const bool parallel = parallel_build(ix.n_rows, n_patterns);
    const LoopOptions loop{parallel, Schedule::NonmonotonicDynamic, 16};
    std::vector<std::int64_t> begin(n_patterns + 1, 0);
    parallel_for(static_cast<std::int64_t>(n_patterns), loop, [&](std::int64_t j) {
        std::int64_t n = 0;
        for_each_hit_word(ix, j, 0, ix.words, [&](std::int64_t, MatrixWord hit) { n += __builtin_popcountll(hit); });
        begin[static_cast<std::size_t>(j) + 1] = n;
    });
    for (std::size_t j = 0; j < n_patterns; ++j) begin[j + 1] += begin[j];
    const std::uint64_t entries = static_cast<std::uint64_t>(begin[n_patterns]);
    ensure_native_memory_available(saturating_mul_size_t(8, entries), "build_matrix COO output",
                                   kMemoryGuardFraction);
    CooArrays coo;
    coo.rows.resize(static_cast<std::size_t>(entries));
    coo.cols.resize(static_cast<std::size_t>(entries));
    parallel_for(static_cast<std::int64_t>(n_patterns), loop, [&](std::int64_t j) {
        std::int32_t* rows = coo.rows.data() + begin[j];
        pattern_hits(ix, j, 0, ix.words, [&](std::int32_t r) { *rows++ = r; });
        std::fill(coo.cols.begin() + begin[j], coo.cols.begin() + begin[static_cast<std::size_t>(j) + 1],
                  static_cast<std::int32_t>(j));
    });
    return coo;
}

// Written by blocks of rows; every block visits the patterns in list order,
// so each row's pattern positions come out ascending.
CsrArrays csr_from_index(const PatternIndex& ix, std::size_t n_patterns) {
    const bool parallel = parallel_build(ix.n_rows, n_patterns);
    const std::int64_t n_blocks = (ix.words + kCsrBlockWords - 1) / kCsrBlockWords;
    const std::int64_t n_cols = static_cast<std::int64_t>(n_patterns);
    const auto words_of = [&](std::int64_t b) {
        return std::make_pair(b * kCsrBlockWords, std::min(ix.words, (b + 1) * kCsrBlockWords));
    };
    return write_csr_by_row_blocks(
        ix.n_rows, n_blocks, [&](std::int64_t b) { return std::min(ix.n_rows, 64 * kCsrBlockWords * b); },
        LoopOptions{parallel, Schedule::Dynamic, 1},
        [&](std::int64_t b, std::int32_t* row_counts) {
            const auto w = words_of(b);
            // Per row of the block a binary counter held bit-sliced: slice k
            // of word w holds bit k of the counts of its 64 rows, so a hit
            // word is added with a few word operations instead of one
            // increment per hit. Counts stay below 2^31.
            MatrixWord slices[kCsrBlockWords][32] = {};
            for (std::int64_t j = 0; j < n_cols; ++j)
                for_each_hit_word(ix, j, w.first, w.second, [&](std::int64_t word, MatrixWord carry) {
                    MatrixWord* slice = slices[word - w.first];
                    for (int k = 0; carry != 0; ++k) {
                        const MatrixWord next = slice[k] & carry;
                        slice[k] ^= carry;
                        carry = next;
                    }
                });
            for (std::int64_t word = w.first; word < w.second; ++word)
                for (int k = 0; k < 32; ++k)
                    for (MatrixWord m = slices[word - w.first][k]; m != 0; m &= m - 1)
                        row_counts[64 * word + __builtin_ctzll(m)] += std::int32_t{1} << k;
        },
        [](std::uint64_t entries) {
            ensure_native_memory_available(saturating_mul_size_t(4, entries), "build_matrix CSR output",
                                           kMemoryGuardFraction);
        },
        [&](std::int64_t b, std::int32_t* cursor, std::int32_t* indices) {
            const auto w = words_of(b);
            for (std::int64_t j = 0; j < n_cols; ++j) {
                const std::int32_t col = static_cast<std::int32_t>(j);
                pattern_hits(ix, j, w.first, w.second, [&](std::int32_t r) { indices[cursor[r]++] = col; });
            }
        });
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

CooArrays coo_of(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns) {
    if (n_rows <= 0 || patterns.empty()) return CooArrays{};
    return coo_from_index(matrix_index(rows, n_rows, patterns), patterns.size());
}

CsrArrays csr_of(const TransactionRows& rows, std::int64_t n_rows, const std::vector<PatternEntry>& patterns) {
    if (n_rows <= 0 || patterns.empty()) return empty_csr(n_rows);
    return csr_from_index(matrix_index(rows, n_rows, patterns), patterns.size());
}

}  // namespace

CooArrays build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return coo_of(nested_rows(transactions, n_rows), n_rows, patterns);
}

CsrArrays build_matrix_csr_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                               const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    return csr_of(nested_rows(transactions, n_rows), n_rows, patterns);
}

CooArrays build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    const TransactionRows rows = record_rows(td);
    return coo_of(rows, rows.stored, patterns);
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
        if (top > kMaxBinTable) continue;
        c.item_of_bin.resize(static_cast<std::size_t>(top) + 1);
        for (std::int32_t b = 0; b <= top; ++b) c.item_of_bin[b] = td.item_id_for_bin(b, static_cast<std::int32_t>(i));
    }
    return cols;
}

}  // namespace

namespace {

// Test rows coded into a flat row-major block: at most one id per column, so
// n_cols slots per row and a length per row (0 for a row without any id).
// The coding threads write every slot, so the block is left uninitialised:
// zeroing it would be a serial pass over all its pages.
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

// Test rows coded per tile of this many rows.
constexpr std::int64_t kTestTileRows = 256;

CodedRows code_test_rows(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols, const TransactionDataCpp& td,
                         const std::vector<std::vector<std::string>>& cat_raw_strs,
                         const std::vector<std::vector<bool>>& cat_raw_valid,
                         const std::vector<PatternEntry>& patterns) {
    const bool parallel = parallel_build(n_rows, patterns.size());
    check_matrix_row_count(n_rows);
    const std::vector<TestColumn> cols = test_columns(td, n_cols);
    const bool cat_usable = n_cols > 0 && cat_raw_strs.size() == static_cast<std::size_t>(n_cols) &&
                            cat_raw_valid.size() == static_cast<std::size_t>(n_cols);

    const std::uint64_t rows_u = static_cast<std::uint64_t>(n_rows);
    const std::uint64_t cols_u = static_cast<std::uint64_t>(std::max<std::int64_t>(n_cols, 1));
    ensure_native_memory_available(saturating_add_size_t(32 * rows_u, saturating_mul_size_t(4 * rows_u, cols_u)),
                                   "build_test_matrix temporary transactions", kMemoryGuardFraction);

    CodedRows coded;
    coded.n_rows = n_rows;
    coded.stride = std::max<std::int64_t>(n_cols, 0);
    coded.id_bound = record_id_bound(td);
    coded.ids.reset(new std::int32_t[static_cast<std::size_t>(std::max<std::int64_t>(n_rows * coded.stride, 1))]);
    coded.lengths.assign(static_cast<std::size_t>(n_rows), 0);
    // Rows are coded a tile at a time, column by column, so that a numeric
    // column's values go through the block form of the coder; each slot
    // first holds its column's id (0 for none), then every row is packed in
    // column order. A tile writes only its own rows' slots; the column table
    // is only read.
    static const std::vector<std::string> kNoStrings;
    static const std::vector<bool> kNoFlags;
    const std::int64_t n_tiles = (n_rows + kTestTileRows - 1) / kTestTileRows;
    parallel_for(n_tiles, LoopOptions{parallel, Schedule::Dynamic, 1}, [&](std::int64_t tile) {
        const std::int64_t r0 = tile * kTestTileRows;
        const std::int64_t len = std::min(kTestTileRows, n_rows - r0);
        std::int32_t* slots = coded.ids.get() + r0 * coded.stride;
        for (std::int64_t i = 0; i < n_cols; ++i) {
            const TestColumn& c = cols[i];
            // A categorical column is coded from its strings alone: a missing
            // category must never be coded as the numeric placeholder that
            // X_raw holds for it.
            const auto iu = static_cast<std::size_t>(i);
            const auto put = [&](std::int64_t k, std::int32_t code) {
                slots[k * coded.stride + i] = code < 0 ? 0 : std::max(item_for(c, td, code + 1, i), 0);
            };
            c.coder.code_rows(x_raw + r0 * n_cols + i, n_cols, r0, len, cat_usable ? cat_raw_strs[iu] : kNoStrings,
                              cat_usable ? cat_raw_valid[iu] : kNoFlags, put);
        }
        for (std::int64_t k = 0; k < len; ++k) {
            std::int32_t* row = slots + k * coded.stride;
            std::int32_t length = 0;
            for (std::int64_t i = 0; i < n_cols; ++i) {
                if (row[i] > 0) row[length++] = row[i];
            }
            coded.lengths[static_cast<std::size_t>(r0 + k)] = length;
        }
    });
    return coded;
}

}  // namespace

CooArrays build_test_matrix_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                std::vector<std::vector<bool>> cat_raw_valid,
                                const std::vector<PatternEntry>& patterns) {
    return coo_of(code_test_rows(x_raw, n_rows, n_cols, td, cat_raw_strs, cat_raw_valid, patterns).view(), n_rows,
                  patterns);
}

CsrArrays build_test_matrix_csr_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                    const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                    std::vector<std::vector<bool>> cat_raw_valid,
                                    const std::vector<PatternEntry>& patterns) {
    return csr_of(code_test_rows(x_raw, n_rows, n_cols, td, cat_raw_strs, cat_raw_valid, patterns).view(), n_rows,
                  patterns);
}

}  // namespace tanvor
