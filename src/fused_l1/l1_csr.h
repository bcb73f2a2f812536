// The CSR of a fused fit's training matrix, from the COO the fit keeps. The
// plain and adaptive fits store it pattern by pattern with ascending rows,
// the fixed-bin-count fit row by row; either layout is converted on all
// threads by blocks of rows through the one CSR writer, each row's indices
// ascending. Another layout, which no fit stores, goes through coo_to_csr.
#pragma once

#include <cstdint>
#include <vector>

#include "core/csr.h"
#include "fused_l1/l1_fit.h"

namespace tanvor {

// coo_to_csr's result and errors, in its order: the overflow of the int32
// indptr, a row outside [0, n_rows), a column outside [0, n_cols).
CsrArrays fused_coo_to_csr(const CooIndices& rows, const CooIndices& cols, std::int64_t n_rows, std::int64_t n_cols);

}  // namespace tanvor
