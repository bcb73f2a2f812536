#include "matrix/pattern_matrix.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/bin_code.h"
#include "core/memory_guard.h"
#include "core/parallel.h"

namespace tanvor {

namespace {

using Word = std::uint64_t;

// Bitmaps of W words per row and per pattern, bit `id` set when the item is
// held, and the rows of every item, so that a pattern is tested only on the
// rows that hold its rarest item: no other row can pass the subset test, so
// the hits and their order are those of a scan over every row. Row bitmaps
// are stored word-major (word w of every row together): the candidate rows
// of a pattern ascend, so its tests read each word array front to back.
struct MatrixIndex {
    std::int64_t words = 1;
    std::int32_t n_rows = 0;
    std::vector<Word> row_bits;      // W x n_rows
    std::vector<Word> pattern_bits;  // P x W, without the candidate item's bit
    // Per pattern the positions of its non-zero words, ascending: every other
    // word passes the test trivially.
    std::vector<std::int64_t> word_begin;
    std::vector<std::int64_t> word_index;
    // Rows holding item id k, ascending, for ids 1 .. the largest id in the
    // rows.
    std::vector<std::vector<std::int32_t>> item_rows;
    // Per pattern: the item whose rows are tested, 0 for every row (a pattern
    // without bits), -1 when no row can hold the pattern.
    std::vector<std::int64_t> candidate_item;
};

// The rows holding each positive id (index = id), ascending, an id listed
// twice in a row counted once; one pass over the transactions.
std::vector<std::vector<std::int32_t>> rows_by_item(const std::vector<std::vector<std::int32_t>>& transactions,
                                                    std::int64_t stored_rows) {
    std::vector<std::vector<std::int32_t>> item_rows(1);
    for (std::int64_t r = 0; r < stored_rows; ++r) {
        const std::int32_t row = static_cast<std::int32_t>(r);
        for (std::int32_t id : transactions[static_cast<std::size_t>(r)]) {
            if (id <= 0) continue;
            if (static_cast<std::size_t>(id) >= item_rows.size()) item_rows.resize(static_cast<std::size_t>(id) + 1);
            auto& rows = item_rows[static_cast<std::size_t>(id)];
            if (rows.empty() || rows.back() != row) rows.push_back(row);
        }
    }
    return item_rows;
}

void fill_row_bits(MatrixIndex& ix) {
    const std::int64_t n = ix.n_rows;
    ix.row_bits.assign(static_cast<std::size_t>(ix.words * n), 0);
    for (std::size_t id = 1; id < ix.item_rows.size(); ++id) {
        Word* word = ix.row_bits.data() + static_cast<std::int64_t>(id >> 6) * n;
        const Word bit = Word{1} << (id & 63);
        for (std::int32_t r : ix.item_rows[id]) word[r] |= bit;
    }
}

void index_patterns(MatrixIndex& ix, const std::vector<PatternEntry>& patterns) {
    const std::int64_t n_patterns = static_cast<std::int64_t>(patterns.size());
    const std::int64_t max_row_id = static_cast<std::int64_t>(ix.item_rows.size()) - 1;
    const auto rows_of = [&](std::int64_t id) { return ix.item_rows[static_cast<std::size_t>(id)].size(); };
    ix.pattern_bits.assign(static_cast<std::size_t>(n_patterns * ix.words), 0);
    ix.word_begin.assign(static_cast<std::size_t>(n_patterns) + 1, 0);
    ix.candidate_item.assign(static_cast<std::size_t>(n_patterns), 0);
    for (std::int64_t j = 0; j < n_patterns; ++j) {
        const auto& items = patterns[static_cast<std::size_t>(j)].items;
        std::int64_t& candidate = ix.candidate_item[static_cast<std::size_t>(j)];
        for (std::int32_t id : items) {
            // Negative ids set nothing; id 0 sets bit 0, which no row has, and
            // an id above every row's ids is held by no row.
            if (id < 0 || candidate < 0) continue;
            if (id == 0 || id > max_row_id)
                candidate = -1;
            else if (candidate == 0 || rows_of(id) < rows_of(candidate))
                candidate = id;
        }
        Word* bitmap = ix.pattern_bits.data() + j * ix.words;
        if (candidate >= 0) {
            // Every candidate row holds the candidate item: test the others.
            const std::size_t first_word = ix.word_index.size();
            for (std::int32_t id : items) {
                if (id <= 0 || id == candidate) continue;
                bitmap[id >> 6] |= Word{1} << (id & 63);
                ix.word_index.push_back(id >> 6);
            }
            std::sort(ix.word_index.begin() + static_cast<std::ptrdiff_t>(first_word), ix.word_index.end());
            ix.word_index.erase(
                std::unique(ix.word_index.begin() + static_cast<std::ptrdiff_t>(first_word), ix.word_index.end()),
                ix.word_index.end());
        }
        ix.word_begin[static_cast<std::size_t>(j) + 1] = static_cast<std::int64_t>(ix.word_index.size());
    }
}

// Row i holds pattern j when (NOT row[w]) AND pattern[w] is 0 for every word,
// tested from the lowest word up with an early exit. A pattern without bits
// hits every row, the -1 rows included. Hits come in ascending row order.
template <class Emit>
void scan_pattern(const MatrixIndex& ix, std::int64_t j, Emit&& emit) {
    const std::int64_t candidate = ix.candidate_item[static_cast<std::size_t>(j)];
    if (candidate < 0) return;
    const std::int64_t* w_first = ix.word_index.data() + ix.word_begin[static_cast<std::size_t>(j)];
    const std::int64_t* w_last = ix.word_index.data() + ix.word_begin[static_cast<std::size_t>(j) + 1];
    const Word* pattern = ix.pattern_bits.data() + j * ix.words;
    const std::int32_t col = static_cast<std::int32_t>(j);
    const std::int64_t n = ix.n_rows;
    const auto test = [&](std::int32_t i) {
        for (const std::int64_t* w = w_first; w != w_last; ++w)
            if ((~ix.row_bits[static_cast<std::size_t>(*w * n + i)] & pattern[*w]) != 0) return;
        emit(i, col);
    };
    if (candidate == 0) {
        for (std::int32_t i = 0; i < ix.n_rows; ++i) test(i);
        return;
    }
    for (std::int32_t r : ix.item_rows[static_cast<std::size_t>(candidate)]) test(r);
}

}  // namespace

CooArrays build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    CooArrays coo;
    const std::int64_t n_patterns = static_cast<std::int64_t>(patterns.size());
    if (n_rows <= 0 || n_patterns == 0) return coo;
    const std::int64_t stored_rows =
        std::min<std::int64_t>(n_rows, static_cast<std::int64_t>(transactions.size()));

    // Item ids come from Python (unpickled patterns may carry ids near 2^31),
    // so the width and every size below are 64-bit.
    MatrixIndex ix;
    ix.item_rows = rows_by_item(transactions, stored_rows);
    std::int64_t max_id = static_cast<std::int64_t>(ix.item_rows.size()) - 1;
    for (const auto& p : patterns)
        for (std::int32_t id : p.items) max_id = std::max<std::int64_t>(max_id, id);
    ix.n_rows = n_rows;
    const std::int64_t estimate_words = (max_id + 65) / 64;
    const std::int64_t cells = static_cast<std::int64_t>(n_rows) * n_patterns;
    // A quarter of the cells as COO entries of two int32 each, plus both
    // bitmap blocks.
    const std::uint64_t coo_allowance = 8 * (static_cast<std::uint64_t>(cells) / 4);
    const std::uint64_t bitmap_bytes =
        8 * static_cast<std::uint64_t>(estimate_words) * static_cast<std::uint64_t>(n_rows + n_patterns);
    ensure_native_memory_available(coo_allowance + bitmap_bytes, "build_matrix bitmap/COO buffers", 0.9);
    // The estimate counts every id; the bitmaps need only the ids some row
    // holds, since a pattern with any other id hits no row. An unpickled
    // pattern with an id near 2^31 then costs nothing.
    ix.words = (static_cast<std::int64_t>(ix.item_rows.size()) - 1 + 65) / 64;
    fill_row_bits(ix);
    index_patterns(ix, patterns);

    if (cells <= kMatrixSerialMaxCells) {
        coo.rows.reserve(static_cast<std::size_t>(n_rows));
        coo.cols.reserve(static_cast<std::size_t>(n_rows));
        for (std::int64_t j = 0; j < n_patterns; ++j)
            scan_pattern(ix, j, [&](std::int32_t i, std::int32_t c) {
                coo.rows.push_back(i);
                coo.cols.push_back(c);
            });
        return coo;
    }

    const int n_threads = omp_get_max_threads();
    std::vector<CooArrays> per_thread(static_cast<std::size_t>(n_threads));
    // Where each pattern's hits landed, so that the merge can restore the
    // serial, pattern-major order whichever thread took which chunk.
    std::vector<std::int32_t> hit_thread(static_cast<std::size_t>(n_patterns), 0);
    std::vector<std::size_t> hit_begin(static_cast<std::size_t>(n_patterns), 0);
    std::vector<std::size_t> hit_end(static_cast<std::size_t>(n_patterns), 0);
    const std::size_t reserve_each = static_cast<std::size_t>(cells / n_threads / 4);
    parallel_for(
        n_patterns, LoopOptions{true, Schedule::NonmonotonicDynamic, 16},
        [&](std::int64_t j) {
            const int t = omp_get_thread_num();
            CooArrays& mine = per_thread[static_cast<std::size_t>(t)];
            hit_thread[static_cast<std::size_t>(j)] = t;
            hit_begin[static_cast<std::size_t>(j)] = mine.rows.size();
            scan_pattern(ix, j, [&](std::int32_t i, std::int32_t c) {
                mine.rows.push_back(i);
                mine.cols.push_back(c);
            });
            hit_end[static_cast<std::size_t>(j)] = mine.rows.size();
        },
        // Reserved inside the region; a failed reserve is carried out like
        // a failure in the loop body.
        [&](int thread) {
            CooArrays& mine = per_thread[static_cast<std::size_t>(thread)];
            mine.rows.reserve(reserve_each);
            mine.cols.reserve(reserve_each);
        });
    std::size_t total = 0;
    int producers = 0;
    for (const auto& t : per_thread) {
        total += t.rows.size();
        producers += t.rows.empty() ? 0 : 1;
    }
    if (producers <= 1) {
        // One thread found every hit, in pattern order already.
        for (auto& t : per_thread)
            if (!t.rows.empty()) coo = std::move(t);
        return coo;
    }
    coo.rows.reserve(total);
    coo.cols.reserve(total);
    for (std::int64_t j = 0; j < n_patterns; ++j) {
        const CooArrays& src = per_thread[static_cast<std::size_t>(hit_thread[static_cast<std::size_t>(j)])];
        const auto first = static_cast<std::ptrdiff_t>(hit_begin[static_cast<std::size_t>(j)]);
        const auto last = static_cast<std::ptrdiff_t>(hit_end[static_cast<std::size_t>(j)]);
        coo.rows.insert(coo.rows.end(), src.rows.begin() + first, src.rows.begin() + last);
        coo.cols.insert(coo.cols.end(), src.cols.begin() + first, src.cols.begin() + last);
    }
    return coo;
}

CooArrays build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
    return build_matrix_cpp(td.transactions, patterns, static_cast<std::int32_t>(td.transactions.size()));
}

void check_matrix_row_count(std::int64_t n_rows) {
    if (n_rows > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("X_raw has " + std::to_string(n_rows) +
                                    " rows, more than an int32 row index can address");
}

namespace {

enum class ColumnKind { None, Categorical, Precoded, Numeric };

// How one training column codes a raw test value, gathered once per call.
struct TestColumn {
    ColumnKind kind = ColumnKind::None;
    std::int32_t n_bins = 0;
    bool scaled = false;
    double col_min = 0.0;
    double col_range = 1.0;
    const std::vector<double>* edges = nullptr;
    std::unordered_map<std::string, std::int32_t> category_pos;
};

bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

std::vector<TestColumn> test_columns(const TransactionDataCpp& td, std::int64_t n_cols) {
    const std::size_t trained = td.nb_col.size();
    std::vector<TestColumn> cols(static_cast<std::size_t>(n_cols));
    for (std::size_t i = 0; i < cols.size() && i < trained; ++i) {
        TestColumn& c = cols[i];
        c.n_bins = td.nb_col[i];
        if (flag_at(td.is_cat_v, i)) {
            c.kind = ColumnKind::Categorical;
            if (i < td.cat_categories.size()) {
                const auto& names = td.cat_categories[i];
                for (std::size_t k = 0; k < names.size(); ++k)
                    c.category_pos.emplace(names[k], static_cast<std::int32_t>(k));
            }
        } else if (flag_at(td.is_precoded_v, i)) {
            c.kind = ColumnKind::Precoded;
        } else if (i < td.all_edges.size()) {
            c.kind = ColumnKind::Numeric;
            c.edges = &td.all_edges[i];
            c.scaled = !flag_at(td.is_int_v, i);
            if (c.scaled) {
                c.col_min = i < td.col_min.size() ? td.col_min[i] : 0.0;
                c.col_range = i < td.col_range.size() ? td.col_range[i] : 1.0;
            }
        }
    }
    return cols;
}

}  // namespace

CooArrays build_test_matrix_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                std::vector<std::vector<bool>> cat_raw_valid,
                                const std::vector<PatternEntry>& patterns) {
    check_matrix_row_count(n_rows);
    const std::vector<TestColumn> cols = test_columns(td, n_cols);
    const bool cat_usable = n_cols > 0 && cat_raw_strs.size() == static_cast<std::size_t>(n_cols) &&
                            cat_raw_valid.size() == static_cast<std::size_t>(n_cols);

    const std::uint64_t rows_u = static_cast<std::uint64_t>(n_rows);
    const std::uint64_t cols_u = static_cast<std::uint64_t>(std::max<std::int64_t>(n_cols, 1));
    ensure_native_memory_available(32 * rows_u + 4 * rows_u * cols_u, "build_test_matrix temporary transactions",
                                   0.9);

    std::vector<std::vector<std::int32_t>> transactions(static_cast<std::size_t>(n_rows));
    for (std::int64_t r = 0; r < n_rows; ++r) {
        std::vector<std::int32_t>& row = transactions[static_cast<std::size_t>(r)];
        const double* x = x_raw + r * n_cols;
        const std::size_t ru = static_cast<std::size_t>(r);
        for (std::int64_t i = 0; i < n_cols; ++i) {
            const TestColumn& c = cols[static_cast<std::size_t>(i)];
            // The first rule that applies decides, also when it decides that
            // the column adds nothing: a missing category must never be coded
            // as the numeric placeholder that X_raw holds for it.
            std::int32_t bin = 0;
            switch (c.kind) {
                case ColumnKind::None:
                    break;
                case ColumnKind::Categorical: {
                    if (!cat_usable || c.category_pos.empty()) break;
                    const auto& strs = cat_raw_strs[static_cast<std::size_t>(i)];
                    const auto& valid = cat_raw_valid[static_cast<std::size_t>(i)];
                    if (ru >= strs.size() || ru >= valid.size() || !valid[ru]) break;
                    const auto hit = c.category_pos.find(strs[ru]);
                    if (hit != c.category_pos.end()) bin = hit->second + 1;
                    break;
                }
                case ColumnKind::Precoded:
                    if (std::isfinite(x[i])) bin = precoded_bin_code(x[i], c.n_bins) + 1;
                    break;
                case ColumnKind::Numeric: {
                    if (!std::isfinite(x[i])) break;
                    const double v = c.scaled ? scaled_value(x[i], c.col_min, c.col_range) : x[i];
                    bin = clamp_bin_code(edge_bin_code(*c.edges, v), c.n_bins) + 1;
                    break;
                }
            }
            if (bin == 0) continue;
            const std::int32_t id = td.item_id_for_bin(bin, static_cast<std::int32_t>(i));
            if (id > 0) row.push_back(id);
        }
        if (row.empty()) row.push_back(-1);
    }
    return build_matrix_cpp(transactions, patterns, static_cast<std::int32_t>(n_rows));
}

}  // namespace tanvor
