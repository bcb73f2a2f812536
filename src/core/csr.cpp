#include "core/csr.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace tanvor {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

void check_row(std::int32_t r, std::int64_t n_rows) {
    if (r < 0 || r >= n_rows) throw std::out_of_range("COO row out of CSR bounds");
}

// Entries ordered by column, rows ascending within a column: the builder's
// pattern-major output. Such entries reach every row in ascending column
// order, so the row slices come out sorted.
bool column_major(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols) {
    for (std::size_t k = 1; k < rows.size(); ++k)
        if (cols[k] < cols[k - 1] || (cols[k] == cols[k - 1] && rows[k] <= rows[k - 1])) return false;
    return true;
}

// Entries per block of rows in the blocked fill: the slice being written
// stays in cache while every column run is read front to back.
constexpr std::int64_t kBlockEntries = 16384;

// Fills column-major entries row block by row block instead of scattering
// each entry over the whole indices array; same result as the plain fill.
void fill_column_major(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                       std::int64_t n_rows, CsrArrays& csr, std::vector<std::int32_t>& cursor) {
    std::vector<std::size_t> run_pos;
    std::vector<std::size_t> run_end;
    std::vector<std::int32_t> run_col;
    for (std::size_t k = 0; k < cols.size(); ++k) {
        if (k == 0 || cols[k] != cols[k - 1]) {
            if (k > 0) run_end.push_back(k);
            run_pos.push_back(k);
            run_col.push_back(cols[k]);
        }
    }
    if (!cols.empty()) run_end.push_back(cols.size());
    std::int64_t r0 = 0;
    while (r0 < n_rows) {
        std::int64_t r1 = r0 + 1;
        while (r1 < n_rows && csr.indptr[static_cast<std::size_t>(r1) + 1] -
                                      csr.indptr[static_cast<std::size_t>(r0)] <= kBlockEntries)
            ++r1;
        for (std::size_t k = 0; k < run_pos.size(); ++k) {
            std::size_t p = run_pos[k];
            const std::size_t e = run_end[k];
            const std::int32_t c = run_col[k];
            for (; p < e && rows[p] < r1; ++p)
                csr.indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(rows[p])]++)] = c;
            run_pos[k] = p;
        }
        r0 = r1;
    }
}

}  // namespace

namespace detail {

CsrArrays coo_to_csr_with_limit(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                                std::int64_t n_rows, std::int64_t n_cols, std::uint64_t max_entries) {
    if (rows.size() != cols.size()) throw std::invalid_argument("COO row/column vectors must have equal length");
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative");
    const std::size_t nnz = rows.size();
    // indptr is int32: more entries than that cannot be addressed. Every row
    // index is still tested first, so a bad index wins over the overflow.
    if (static_cast<std::uint64_t>(nnz) > max_entries) {
        for (std::int32_t r : rows) check_row(r, n_rows);
        throw std::overflow_error("COO has " + std::to_string(nnz) +
                                  " entries, more than an int32 CSR indptr can address (" +
                                  std::to_string(max_entries) + ")");
    }
    CsrArrays csr;
    csr.indptr.assign(static_cast<std::size_t>(n_rows) + 1, 0);
    csr.indices.resize(nnz);
    // With at most 2^31 - 1 entries no per-row count or prefix sum can overflow.
    for (std::int32_t r : rows) {
        check_row(r, n_rows);
        ++csr.indptr[static_cast<std::size_t>(r) + 1];
    }
    for (std::int64_t i = 0; i < n_rows; ++i)
        csr.indptr[static_cast<std::size_t>(i) + 1] += csr.indptr[static_cast<std::size_t>(i)];
    std::vector<std::int32_t> cursor(csr.indptr.begin(), csr.indptr.end() - 1);
    if (column_major(rows, cols)) {
        if (nnz > 0 && (cols.front() < 0 || cols.back() >= n_cols))
            throw std::out_of_range("COO col out of CSR bounds");
        std::size_t runs = 0;
        for (std::size_t k = 0; k < nnz; ++k) runs += (k == 0 || cols[k] != cols[k - 1]) ? 1 : 0;
        const std::uint64_t blocks = static_cast<std::uint64_t>(nnz) / kBlockEntries + 1;
        // Every block visits every column run: worth it only with few runs.
        if (runs * blocks <= static_cast<std::uint64_t>(nnz)) {
            fill_column_major(rows, cols, n_rows, csr, cursor);
            return csr;
        }
    }
    for (std::size_t k = 0; k < nnz; ++k) {
        const std::int32_t c = cols[k];
        if (c < 0 || c >= n_cols) throw std::out_of_range("COO col out of CSR bounds");
        csr.indices[static_cast<std::size_t>(cursor[static_cast<std::size_t>(rows[k])]++)] = c;
    }
    for (std::int64_t i = 0; i < n_rows; ++i) {
        auto first = csr.indices.begin() + csr.indptr[static_cast<std::size_t>(i)];
        auto last = csr.indices.begin() + csr.indptr[static_cast<std::size_t>(i) + 1];
        // Serial builds already emit ascending columns per row.
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
    return csr;
}

}  // namespace detail

CsrArrays coo_to_csr(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::int64_t n_rows, std::int64_t n_cols) {
    return detail::coo_to_csr_with_limit(rows, cols, n_rows, n_cols, static_cast<std::uint64_t>(kInt32Max));
}

}  // namespace tanvor
