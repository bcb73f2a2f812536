#include "fused_l1/l1_csr.h"

#include <algorithm>
#include <stdexcept>

#include "core/team.h"

namespace tanvor {

namespace {

// Rows per block: enough that the blocks outnumber the threads, few enough
// that a block's part of the indices stays in cache while it is written.
constexpr std::int64_t kEntriesPerBlock = std::int64_t{1} << 16;

// One pattern's run of the COO: its column and its entries [first, last).
struct Run {
    std::int32_t col;
    std::size_t first;
    std::size_t last;
};

// The runs of a COO stored pattern by pattern with strictly ascending rows in
// each; false for any other layout.
bool pattern_runs(const CooIndices& rows, const CooIndices& cols, std::vector<Run>& runs) {
    const std::size_t nnz = rows.size();
    for (std::size_t k = 0; k < nnz; ++k) {
        if (k == 0 || cols[k] != cols[k - 1]) {
            if (k > 0 && cols[k] < cols[k - 1]) return false;
            runs.push_back({cols[k], k, k});
        } else if (rows[k] <= rows[k - 1]) {
            return false;
        }
        runs.back().last = k + 1;
    }
    return true;
}

std::int64_t row_blocks(std::int64_t n_rows, std::size_t nnz, const Team& team) {
    const std::int64_t wanted =
        std::max<std::int64_t>(team.threads(), static_cast<std::int64_t>(nnz) / kEntriesPerBlock);
    return std::max<std::int64_t>(1, std::min(wanted, n_rows));
}

[[noreturn]] void row_out_of_bounds() { throw std::out_of_range("COO row out of CSR bounds"); }
[[noreturn]] void col_out_of_bounds() { throw std::out_of_range("COO col out of CSR bounds"); }

}  // namespace

CsrArrays fused_coo_to_csr(const CooIndices& rows, const CooIndices& cols, std::int64_t n_rows, std::int64_t n_cols) {
    const std::size_t nnz = rows.size();
    const bool row_major = std::is_sorted(rows.begin(), rows.end());
    std::vector<Run> runs;
    if (nnz > kCsrMaxEntries || rows.size() != cols.size() || (!row_major && !pattern_runs(rows, cols, runs)))
        return coo_to_csr(std::vector<std::int32_t>(rows.begin(), rows.end()),
                          std::vector<std::int32_t>(cols.begin(), cols.end()), n_rows, n_cols);

    // Every row is tested before any column, as coo_to_csr tests them.
    std::int32_t lowest_row = 0;
    std::int32_t highest_row = -1;
    if (row_major && nnz > 0) {
        lowest_row = rows.front();
        highest_row = rows.back();
    }
    for (const Run& run : runs) {
        lowest_row = std::min(lowest_row, rows[run.first]);
        highest_row = std::max(highest_row, rows[run.last - 1]);
    }
    if (lowest_row < 0 || highest_row >= n_rows) row_out_of_bounds();
    if (row_major) {
        if (nnz > 0) {
            const auto [lo, hi] = std::minmax_element(cols.begin(), cols.end());
            if (*lo < 0 || *hi >= n_cols) col_out_of_bounds();
        }
    } else if (!runs.empty() && (runs.front().col < 0 || runs.back().col >= n_cols)) {
        col_out_of_bounds();
    }

    const Team team(n_rows >= 2);
    const std::int64_t n_blocks = row_blocks(n_rows, nnz, team);
    auto first_row = [&](std::int64_t b) { return b * n_rows / n_blocks; };
    const std::int32_t* row = rows.data();
    // The entries of block b in each run (every entry's, for a row-major COO),
    // visited runs ascending, so each row's columns come out ascending.
    auto for_each_entry = [&](std::int64_t b, auto&& visit) {
        const auto lo = static_cast<std::int32_t>(first_row(b));
        const auto hi = static_cast<std::int32_t>(first_row(b + 1));
        if (row_major) {
            const std::size_t first = static_cast<std::size_t>(std::lower_bound(row, row + nnz, lo) - row);
            const std::size_t last = static_cast<std::size_t>(std::lower_bound(row + first, row + nnz, hi) - row);
            for (std::size_t k = first; k < last; ++k) visit(row[k], cols[k]);
            return;
        }
        for (const Run& run : runs) {
            const std::int32_t* first = std::lower_bound(row + run.first, row + run.last, lo);
            const std::int32_t* last = std::lower_bound(first, row + run.last, hi);
            for (const std::int32_t* r = first; r != last; ++r) visit(*r, run.col);
        }
    };
    CsrArrays csr = write_csr_by_row_blocks(
        n_rows, n_blocks, first_row, team,
        [&](std::int64_t b, std::int32_t* row_counts) {
            for_each_entry(b, [&](std::int32_t r, std::int32_t) { ++row_counts[r]; });
        },
        [](std::uint64_t) {},
        [&](std::int64_t b, std::int32_t* cursor, std::int32_t* indices) {
            for_each_entry(b, [&](std::int32_t r, std::int32_t c) { indices[cursor[r]++] = c; });
        });
    if (row_major) {
        // A row's entries follow its columns, not its patterns' order.
        team.run(n_blocks, Schedule::Dynamic, 1, [&](std::int64_t b) {
            for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r) {
                auto first = csr.indices.begin() + csr.indptr[static_cast<std::size_t>(r)];
                auto last = csr.indices.begin() + csr.indptr[static_cast<std::size_t>(r) + 1];
                if (!std::is_sorted(first, last)) std::sort(first, last);
            }
        });
    }
    return csr;
}

}  // namespace tanvor
