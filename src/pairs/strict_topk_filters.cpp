#include "pairs/strict_topk_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "pairs/pair_measures.h"

namespace tanvor {

namespace {

// Keeps exactly the top_k columns of the ranking (score descending, ties by the
// smaller index), selected through a bounded heap whose top is the worst kept
// column. 0 <= top_k < p.
void keep_strict_topk(const std::vector<double>& scores, std::int64_t top_k, std::vector<std::uint8_t>& mask) {
    const std::int64_t p = static_cast<std::int64_t>(scores.size());
    std::fill(mask.begin(), mask.end(), std::uint8_t{0});
    if (top_k == 0) return;
    const auto ranks_before = [&scores](std::int64_t a, std::int64_t b) {
        return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    };
    std::vector<std::int64_t> storage;
    storage.reserve(static_cast<std::size_t>(top_k) + 1);
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, decltype(ranks_before)> kept(ranks_before,
                                                                                              std::move(storage));
    for (std::int64_t j = 0; j < p; ++j) {
        if (static_cast<std::int64_t>(kept.size()) < top_k) {
            kept.push(j);
        } else if (ranks_before(j, kept.top())) {
            kept.pop();
            kept.push(j);
        }
    }
    for (; !kept.empty(); kept.pop()) mask[kept.top()] = 1;
}

// Steps shared by both storage forms. code_column(j, nb, scratch, codes) fills
// the n codes of column j and returns false on a structure fault, which ends
// the scoring.
template <class CodeColumn>
StrictTopkResult strict_topk_filter(std::int64_t n, std::int64_t p, const std::int64_t* y, std::int64_t top_k,
                                    std::int32_t max_bins, CodeColumn&& code_column) {
    StrictTopkResult result;
    result.scores.assign(static_cast<std::size_t>(p), 0.0);
    result.mask.assign(static_cast<std::size_t>(p), std::uint8_t{1});
    if (n == 0 || p == 0) return result;

    // The K <= 1 decision is taken on the raw labels; the counts use the dense
    // classes, which give the same entropies and gains.
    if (saturating_class_count(y, n) <= 1) {
        if (top_k >= 0 && top_k < p) std::fill(result.mask.begin() + top_k, result.mask.end(), std::uint8_t{0});
        return result;
    }
    const DenseLabels labels = dense_class_labels(y, n);
    const std::int64_t K = labels.n_classes;
    MeasureCounts counts;
    const double h_y = entropy_labels(labels.classes.data(), n, K, counts);
    if (h_y <= 0.0) return result;

    const std::int32_t nb = std::max<std::int32_t>(max_bins, 2);
    std::vector<std::int32_t> codes(static_cast<std::size_t>(n));
    FixedQuantileScratch scratch;
    for (std::int64_t j = 0; j < p; ++j) {
        result.fault = code_column(j, nb, scratch, codes);
        if (result.fault != CscFault::none) return result;
        result.scores[j] = std::max(discrete_ig(codes.data(), labels.classes.data(), n, K, h_y, counts), 0.0);
    }
    if (top_k >= 0 && top_k < p) keep_strict_topk(result.scores, top_k, result.mask);
    return result;
}

}  // namespace

StrictTopkResult strict_topk_filter_dense_cpp(const RowMajorView<float>& X, const std::int64_t* y,
                                              const std::uint8_t* discrete, std::int64_t top_k, std::int32_t max_bins) {
    const std::int64_t n = X.rows;
    const std::int64_t p = X.cols;
    std::vector<double> values(static_cast<std::size_t>(n));
    const auto code_column = [&](std::int64_t j, std::int32_t nb, FixedQuantileScratch& scratch,
                                 std::vector<std::int32_t>& codes) {
        if (discrete[j] != 0) {
            // +inf > 0.5 would code 1: a non-finite value is read as 0.
            for (std::int64_t r = 0; r < n; ++r) {
                const float v = X.at(r, j);
                codes[r] = std::isfinite(v) && v > 0.5f ? 1 : 0;
            }
            return CscFault::none;
        }
        for (std::int64_t r = 0; r < n; ++r) {
            const double v = X.at(r, j);
            values[r] = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
        }
        continuous_to_quantile_codes_fixed(values.data(), 1, n, nb, scratch, codes.data());
        return CscFault::none;
    };
    return strict_topk_filter(n, p, y, top_k, max_bins, code_column);
}

StrictTopkResult strict_topk_filter_csc_cpp(const CscView& X, const std::int64_t* y, const std::uint8_t* discrete,
                                            std::int64_t top_k, std::int32_t max_bins) {
    const std::int64_t n = X.n_rows;
    std::vector<double> values(static_cast<std::size_t>(n));
    const auto code_column = [&](std::int64_t j, std::int32_t nb, FixedQuantileScratch& scratch,
                                 std::vector<std::int32_t>& codes) {
        const std::int64_t lo = X.indptr[j];
        const std::int64_t hi = X.indptr[j + 1];
        // Negativity first: only then are the bounds comparable with lengths.
        if (lo < 0 || hi < lo || hi > X.n_data || hi > X.n_indices) return CscFault::invalid_indptr;
        for (std::int64_t k = lo; k < hi; ++k)
            if (X.indices[k] < 0 || X.indices[k] >= n) return CscFault::invalid_row_index;
        // Unstored rows are 0.0; a repeated row index assigns, so the later
        // stored value wins. The bare > 0.5 test reads a stored +inf as 1.
        if (discrete[j] != 0) {
            std::fill(codes.begin(), codes.end(), 0);
            for (std::int64_t k = lo; k < hi; ++k) codes[X.indices[k]] = X.data[k] > 0.5f ? 1 : 0;
            return CscFault::none;
        }
        std::fill(values.begin(), values.end(), 0.0);
        for (std::int64_t k = lo; k < hi; ++k) values[X.indices[k]] = X.data[k];
        continuous_to_quantile_codes_fixed(values.data(), 1, n, nb, scratch, codes.data());
        return CscFault::none;
    };
    return strict_topk_filter(n, X.n_cols, y, top_k, max_bins, code_column);
}

}  // namespace tanvor
