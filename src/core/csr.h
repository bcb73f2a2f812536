// The one COO -> CSR conversion of the module: rows checked before columns,
// each row's column indices sorted ascending, so the result does not depend on
// the order in which the entries were produced.
#pragma once

#include <cstdint>
#include <vector>

namespace tanvor {

struct CsrArrays {
    std::vector<std::int32_t> indptr;   // n_rows + 1 entries
    std::vector<std::int32_t> indices;  // one per entry, ascending within a row
};

// Throws std::invalid_argument for unequal lengths or negative sizes,
// std::out_of_range for an index outside the matrix, and std::overflow_error
// when the entry count does not fit the int32 indptr.
CsrArrays coo_to_csr(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                     std::int64_t n_rows, std::int64_t n_cols);

namespace detail {
// The conversion with its entry limit (at most 2^31 - 1) as a parameter, so
// that the overflow path can be exercised without 2^31 entries.
CsrArrays coo_to_csr_with_limit(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                                std::int64_t n_rows, std::int64_t n_cols, std::uint64_t max_entries);
}  // namespace detail

}  // namespace tanvor
