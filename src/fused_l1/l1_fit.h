// The fused single-item (L = 1) fit: columns prepared, every item scored in
// one scan of the rows, the top K kept, and the training matrix written as
// COO straight from the items' row lists, without transactions or bitmaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/column_coder.h"
#include "core/deadline.h"
#include "core/input_views.h"
#include "core/transaction_data.h"
#include "core/uninitialized_allocator.h"
#include "fused_l1/adaptive_bins.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// The fits write every entry of their COO in passes over it (on all
// threads), so it is not zero-filled first (serially) and a large one is
// mapped on its own in huge pages.
using CooIndices = std::vector<std::int32_t, UninitializedHugePageAllocator<std::int32_t>>;

struct L1FitResult {
    TransactionDataCpp td;               // column statistics and item catalogue; no transactions
    std::vector<PatternEntry> patterns;  // utility descending, ties by item id ascending
    CooIndices coo_rows;
    CooIndices coo_cols;  // position in patterns
    std::vector<ColAdaptResult> adaptive_cols;
    std::vector<std::int32_t> adaptive_num_col_indices;
    std::vector<std::string> original_feature_names;
    std::vector<double> original_feature_scores;
};

// One column that produced at least one item, as the scan codes it.
struct L1ColDesc {
    std::int32_t col = 0;
    std::int32_t nb = 0;
    std::vector<std::int32_t> bin_item;  // item id of each 0-based bin, 0 = no item
    // The record's coder of the column (with its rows' category codes when
    // they are cached), or, for an adaptive column, raw values against its
    // adaptive edges.
    ColumnCoder coder;
};

// Inputs of a fused fit. X is C-contiguous; y holds at least one label per
// row (the binding checks it); is_precoded holds one flag per column.
template <class T>
struct L1FitInput {
    RowMajorView<T> X;
    LabelView y;
    std::int32_t B = -1;
    std::vector<std::string> col_names;
    FlagView is_cat;
    FlagView is_int;
    std::vector<bool> is_precoded;
    std::vector<std::vector<std::string>> cat_raw_strs;
    std::vector<std::vector<bool>> cat_raw_valid;
    std::int32_t K = 200;
    double G = 0.0;
    double timeout_s = 0.0;
    bool compute_original_scores = false;
};

template <class T>
L1FitResult prepare_and_mine_l1_cpp(L1FitInput<T> input);

// adaptive_idx[k] names the source column of adaptive_cols[k]; both null
// except for the adaptive fused path, which records those columns as
// pre-coded columns with edges 0 .. nb.
template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(L1FitInput<T> input, const std::vector<std::int32_t>* adaptive_idx,
                                         const std::vector<ColAdaptResult>* adaptive_cols);

extern template L1FitResult prepare_and_mine_l1_cpp<double>(L1FitInput<double>);
extern template L1FitResult prepare_and_mine_l1_cpp<float>(L1FitInput<float>);
extern template L1FitResult prepare_and_mine_l1_cpp_impl<double>(L1FitInput<double>, const std::vector<std::int32_t>*,
                                                                 const std::vector<ColAdaptResult>*);
extern template L1FitResult prepare_and_mine_l1_cpp_impl<float>(L1FitInput<float>, const std::vector<std::int32_t>*,
                                                                const std::vector<ColAdaptResult>*);

}  // namespace tanvor
