// Strict top-K filters of final design-matrix columns, dense or CSC: each
// column is scored by its gain in bits about the label (discrete columns read
// as binary, the others quantile-coded) and a mask keeps the top_k columns by
// score descending, ties by the smaller index. Both filters are cheap per
// column and hold the interpreter lock throughout.
//
// Included only by pairs_bind.cpp: the whole component has internal linkage.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "pairs/pair_measures.h"

namespace {

namespace py = pybind11;

using StrictFilterResult = std::pair<py::array_t<double>, py::array_t<std::uint8_t>>;

// Keeps exactly the top_k columns of the ranking (score descending, ties by the
// smaller index), selected through a bounded heap whose top is the worst kept
// column. 0 <= top_k < p.
inline void keep_strict_topk(const double* scores, std::int64_t p, std::int64_t top_k, std::uint8_t* mask) {
    std::fill(mask, mask + p, std::uint8_t{0});
    if (top_k == 0) return;
    const auto ranks_before = [scores](std::int64_t a, std::int64_t b) {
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

// Steps shared by both storage forms. code_column(j, codes) fills the n codes
// of column j; it may throw a structure error, which discards both outputs.
template <class CodeColumn>
StrictFilterResult strict_topk_filter(std::int64_t n, std::int64_t p, const std::int64_t* y, std::int64_t top_k,
                                      std::int32_t max_bins, CodeColumn code_column) {
    py::array_t<double> scores(static_cast<py::ssize_t>(p));
    py::array_t<std::uint8_t> mask(static_cast<py::ssize_t>(p));
    double* score = scores.mutable_data();
    std::uint8_t* keep = mask.mutable_data();
    std::fill(score, score + p, 0.0);
    std::fill(keep, keep + p, std::uint8_t{1});
    if (n == 0 || p == 0) return {scores, mask};

    // The K <= 1 decision is taken on the raw labels; the counts use the dense
    // classes, which give the same entropies and gains.
    if (saturating_class_count(y, n) <= 1) {
        if (top_k >= 0 && top_k < p) std::fill(keep + top_k, keep + p, std::uint8_t{0});
        return {scores, mask};
    }
    const DenseLabels labels = dense_class_labels(y, n);
    const std::int64_t K = labels.n_classes;
    const double h_y = entropy_labels(labels.classes.data(), n, K);
    if (h_y <= 0.0) return {scores, mask};

    const std::int32_t nb = std::max<std::int32_t>(max_bins, 2);
    std::vector<std::int32_t> codes(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < p; ++j) {
        code_column(j, nb, codes);
        score[j] = std::max(discrete_ig(codes.data(), labels.classes.data(), n, K, h_y), 0.0);
    }
    if (top_k >= 0 && top_k < p) keep_strict_topk(score, p, top_k, keep);
    return {scores, mask};
}

inline py::tuple strict_topk_filter_dense(const ContiguousArray<float>& X, const ContiguousArray<std::int64_t>& y,
                                          const ContiguousArray<std::uint8_t>& discrete_mask, std::int64_t top_k,
                                          std::int32_t max_bins) {
    // unchecked<N>() raises pybind11's own dimension message.
    const auto x = X.unchecked<2>();
    const auto labels = y.unchecked<1>();
    const auto discrete = discrete_mask.unchecked<1>();
    const std::int64_t n = x.shape(0);
    const std::int64_t p = x.shape(1);
    if (labels.shape(0) != n) throw std::invalid_argument("y length does not match n_rows.");
    if (discrete.shape(0) != p) throw std::invalid_argument("discrete_mask length does not match n_cols.");

    const float* data = X.data();
    std::vector<double> values(static_cast<std::size_t>(n));
    const auto code_column = [&](std::int64_t j, std::int32_t nb, std::vector<std::int32_t>& codes) {
        if (discrete(j) != 0) {
            // +inf > 0.5 would code 1: a non-finite value is read as 0.
            for (std::int64_t r = 0; r < n; ++r) {
                const float v = data[r * p + j];
                codes[r] = std::isfinite(v) && v > 0.5f ? 1 : 0;
            }
            return;
        }
        for (std::int64_t r = 0; r < n; ++r) {
            const double v = data[r * p + j];
            values[r] = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
        }
        codes = continuous_to_quantile_codes_fixed(values.data(), n, nb);
    };
    const auto [scores, mask] = strict_topk_filter(n, p, y.data(), top_k, max_bins, code_column);
    return py::make_tuple(scores, mask);
}

inline py::tuple strict_topk_filter_csc(const ContiguousArray<float>& data,
                                        const ContiguousArray<std::int32_t>& indices,
                                        const ContiguousArray<std::int32_t>& indptr, std::int64_t n_rows,
                                        std::int64_t n_cols, const ContiguousArray<std::int64_t>& y,
                                        const ContiguousArray<std::uint8_t>& discrete_mask, std::int64_t top_k,
                                        std::int32_t max_bins) {
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    // unchecked<1>() raises pybind11's own dimension message.
    const auto stored = data.unchecked<1>();
    const auto rows = indices.unchecked<1>();
    const auto starts = indptr.unchecked<1>();
    const auto labels = y.unchecked<1>();
    const auto discrete = discrete_mask.unchecked<1>();
    if (labels.shape(0) != n_rows) throw std::invalid_argument("y length does not match n_rows.");
    if (discrete.shape(0) != n_cols) throw std::invalid_argument("discrete_mask length does not match n_cols.");
    if (starts.shape(0) - 1 != n_cols) throw std::invalid_argument("indptr length does not match n_cols + 1.");

    const std::int64_t n_data = stored.shape(0);
    const std::int64_t n_indices = rows.shape(0);
    std::vector<double> values(static_cast<std::size_t>(n_rows));
    const auto code_column = [&](std::int64_t j, std::int32_t nb, std::vector<std::int32_t>& codes) {
        const std::int64_t lo = starts(j);
        const std::int64_t hi = starts(j + 1);
        // Negativity first: only then are the bounds comparable with lengths.
        if (lo < 0 || hi < lo || hi > n_data || hi > n_indices) throw std::invalid_argument("Invalid CSC indptr.");
        for (std::int64_t k = lo; k < hi; ++k)
            if (rows(k) < 0 || rows(k) >= n_rows) throw std::invalid_argument("Invalid CSC row index.");
        // Unstored rows are 0.0; a repeated row index assigns, so the later
        // stored value wins. The bare > 0.5 test reads a stored +inf as 1.
        if (discrete(j) != 0) {
            std::fill(codes.begin(), codes.end(), 0);
            for (std::int64_t k = lo; k < hi; ++k) codes[rows(k)] = stored(k) > 0.5f ? 1 : 0;
            return;
        }
        std::fill(values.begin(), values.end(), 0.0);
        for (std::int64_t k = lo; k < hi; ++k) values[rows(k)] = stored(k);
        codes = continuous_to_quantile_codes_fixed(values.data(), n_rows, nb);
    };
    const auto [scores, mask] = strict_topk_filter(n_rows, n_cols, y.data(), top_k, max_bins, code_column);
    return py::make_tuple(scores, mask);
}

}  // namespace
