// The binary pattern matrix: entry (row, pattern) is set when the row holds
// every item of the pattern. Training rows come from the record's
// transactions; test rows are first coded with the training bins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/csr.h"
#include "core/transaction_data.h"
#include "mining/pattern_entry.h"

namespace tanvor {

struct CooArrays {
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> cols;  // position of the pattern in the input list
};

// Above this many cells (rows x patterns) every pass runs on all threads.
constexpr std::int64_t kMatrixSerialMaxCells = 100000;

// COO entries come pattern-major, rows ascending within a pattern; CSR rows
// list their pattern positions ascending. Both are the same at every thread
// count. Rows past the transactions are empty; transactions past n_rows are
// ignored.
CooArrays build_matrix_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                           const std::vector<PatternEntry>& patterns, std::int32_t n_rows);
CsrArrays build_matrix_csr_cpp(const std::vector<std::vector<std::int32_t>>& transactions,
                               const std::vector<PatternEntry>& patterns, std::int32_t n_rows);

CooArrays build_train_matrix_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns);
CsrArrays build_train_matrix_csr_cpp(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns);

// Throws std::invalid_argument when a test matrix has more rows than an int32
// row index can address.
void check_matrix_row_count(std::int64_t n_rows);

// x_raw: n_rows x n_cols float64 values, row-major.
CooArrays build_test_matrix_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                std::vector<std::vector<bool>> cat_raw_valid,
                                const std::vector<PatternEntry>& patterns);
CsrArrays build_test_matrix_csr_cpp(const double* x_raw, std::int64_t n_rows, std::int64_t n_cols,
                                    const TransactionDataCpp& td, std::vector<std::vector<std::string>> cat_raw_strs,
                                    std::vector<std::vector<bool>> cat_raw_valid,
                                    const std::vector<PatternEntry>& patterns);

}  // namespace tanvor
