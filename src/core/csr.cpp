#include "core/csr.h"

#include <algorithm>
#include <stdexcept>

namespace tanvor {

namespace {

void check_row(std::int32_t r, std::int64_t n_rows) {
    if (r < 0 || r >= n_rows) throw std::out_of_range("COO row out of CSR bounds");
}

}  // namespace

namespace detail {

CsrArrays coo_to_csr_with_limit(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                                std::int64_t n_rows, std::int64_t n_cols, std::uint64_t max_entries) {
    if (rows.size() != cols.size()) throw std::invalid_argument("COO row/column vectors must have equal length");
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative");
    const std::size_t nnz = rows.size();
    // indptr is int32: more entries than that cannot be addressed, and a row
    // count could wrap. Every row index is still tested first, so a bad index
    // wins over the overflow.
    if (static_cast<std::uint64_t>(nnz) > max_entries) {
        for (std::int32_t r : rows) check_row(r, n_rows);
        throw_csr_overflow(nnz, max_entries);
    }
    // One block: entries in stored order, every row index tested (count pass)
    // before any column index (fill pass).
    const Team alone(false);
    CsrArrays csr = write_csr_by_row_blocks(
        n_rows, 1, [&](std::int64_t b) { return b == 0 ? 0 : n_rows; }, alone,
        [&](std::int64_t, std::int32_t* row_counts) {
            for (std::int32_t r : rows) {
                check_row(r, n_rows);
                ++row_counts[r];
            }
        },
        [](std::uint64_t) {},
        [&](std::int64_t, std::int32_t* cursor, std::int32_t* indices) {
            for (std::size_t k = 0; k < nnz; ++k) {
                const std::int32_t c = cols[k];
                if (c < 0 || c >= n_cols) throw std::out_of_range("COO col out of CSR bounds");
                indices[cursor[rows[k]]++] = c;
            }
        },
        max_entries);
    for (std::int64_t i = 0; i < n_rows; ++i) {
        auto first = csr.indices.begin() + csr.indptr[i];
        auto last = csr.indices.begin() + csr.indptr[static_cast<std::size_t>(i) + 1];
        // Row-ordered producers already emit ascending columns per row.
        if (!std::is_sorted(first, last)) std::sort(first, last);
    }
    return csr;
}

}  // namespace detail

CsrArrays coo_to_csr(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols, std::int64_t n_rows,
                     std::int64_t n_cols) {
    return detail::coo_to_csr_with_limit(rows, cols, n_rows, n_cols, kCsrMaxEntries);
}

}  // namespace tanvor
