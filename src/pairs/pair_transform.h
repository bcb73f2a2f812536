// Materialisation of chosen augmented pair features as a standardised float32
// matrix. Features that share an ordered source pair form one group, so each
// source pair is read once per row and only the operations its features use are
// computed.
//
// Included only by pairs_bind.cpp: the whole component has internal linkage.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binding/arguments.h"

namespace {

namespace py = pybind11;

constexpr int kTransformOpCount = 4;

// One distinct ordered source pair: (left, right) and (right, left) differ.
struct TransformGroup {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::vector<std::int64_t> positions;  // output features of this pair, ascending
    std::array<std::uint8_t, kTransformOpCount> need{};
};

// Per-feature constants, prepared before the row loop.
struct TransformFeature {
    std::int8_t op = 0;
    double reference = 0.0;
    double mean = 0.0;
    double scale = 1.0;
};

// Groups in order of first appearance; op codes are already checked.
inline std::vector<TransformGroup> group_by_source_pair(const std::int64_t* left, const std::int64_t* right,
                                                        const std::int8_t* ops, std::int64_t m) {
    std::vector<TransformGroup> groups;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> index;
    for (std::int64_t k = 0; k < m; ++k) {
        const auto found = index.emplace(std::make_pair(left[k], right[k]), groups.size());
        if (found.second) {
            groups.emplace_back();
            groups.back().left = left[k];
            groups.back().right = right[k];
        }
        TransformGroup& group = groups[found.first->second];
        group.positions.push_back(k);
        group.need[ops[k]] = 1;
    }
    return groups;
}

// A zero or non-finite scale standardises by 1; an unusable reference falls
// back to the mean, then to 0.
inline TransformFeature transform_feature(std::int8_t op, double reference, double mean, double scale) {
    TransformFeature f;
    f.op = op;
    f.mean = mean;
    f.scale = (std::isfinite(scale) && scale != 0.0) ? scale : 1.0;
    f.reference = std::isfinite(reference) ? reference : (std::isfinite(mean) ? mean : 0.0);
    return f;
}

// The operations of one source pair in one row, only those the group needs.
// A pair is unavailable when a source value is not finite or the operation's
// result is not.
struct PairRowValues {
    std::array<double, kTransformOpCount> value{};
    std::array<bool, kTransformOpCount> available{};
};

inline PairRowValues pair_row_values(double a, double b, const TransformGroup& group) {
    PairRowValues r;
    if (!std::isfinite(a) || !std::isfinite(b)) return r;
    if (group.need[0]) {
        r.value[0] = a * b;
        r.available[0] = std::isfinite(r.value[0]);
    }
    const double d = a - b;
    if (std::isfinite(d)) {
        r.value[1] = std::abs(d);
        r.value[3] = d;
        r.available[1] = group.need[1] != 0;
        r.available[3] = group.need[3] != 0;
    }
    if (group.need[2]) {
        r.value[2] = a + b;
        r.available[2] = std::isfinite(r.value[2]);
    }
    return r;
}

// X row-major n x p; out row-major n x m.
inline void transform_pair_rows(const double* X, std::int64_t n, std::int64_t p,
                                const std::vector<TransformGroup>& groups,
                                const std::vector<TransformFeature>& features, float* out) {
    const std::int64_t m = static_cast<std::int64_t>(features.size());
    for (std::int64_t h = 0; h < n; ++h) {
        const double* row = X + h * p;
        float* out_row = out + h * m;
        for (const TransformGroup& group : groups) {
            const PairRowValues r = pair_row_values(row[group.left], row[group.right], group);
            for (const std::int64_t k : group.positions) {
                const TransformFeature& f = features[k];
                const double v = r.available[f.op] ? r.value[f.op] : f.reference;
                // Standardised in double, rounded to float32 once.
                out_row[k] = static_cast<float>((v - f.mean) / f.scale);
            }
        }
    }
}

inline py::array_t<float> transform_pair_features(const ContiguousArray<double>& X,
                                                  const ContiguousArray<std::int64_t>& left_indices,
                                                  const ContiguousArray<std::int64_t>& right_indices,
                                                  const ContiguousArray<std::int8_t>& op_codes,
                                                  const ContiguousArray<double>& reference_values,
                                                  const ContiguousArray<double>& means,
                                                  const ContiguousArray<double>& scales) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    const std::array<py::ssize_t, 6> ndims{left_indices.ndim(),     right_indices.ndim(), op_codes.ndim(),
                                           reference_values.ndim(), means.ndim(),         scales.ndim()};
    for (const py::ssize_t d : ndims)
        if (d != 1) throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    const py::ssize_t m = left_indices.shape(0);
    const std::array<py::ssize_t, 5> lengths{right_indices.shape(0), op_codes.shape(0), reference_values.shape(0),
                                             means.shape(0), scales.shape(0)};
    for (const py::ssize_t len : lengths)
        if (len != m) throw std::invalid_argument("Array lengths do not match.");

    const std::int64_t n = X.shape(0);
    const std::int64_t p = X.shape(1);
    const std::int64_t* left = left_indices.data();
    const std::int64_t* right = right_indices.data();
    const std::int8_t* ops = op_codes.data();
    for (py::ssize_t k = 0; k < m; ++k) {
        if (left[k] < 0 || right[k] < 0 || left[k] >= p || right[k] >= p)
            throw std::out_of_range("Pair index out of bounds.");
        if (ops[k] < 0 || ops[k] >= kTransformOpCount) throw std::invalid_argument("Unknown augmented pair op code.");
    }

    const std::vector<TransformGroup> groups = group_by_source_pair(left, right, ops, m);
    std::vector<TransformFeature> features;
    features.reserve(static_cast<std::size_t>(m));
    for (py::ssize_t k = 0; k < m; ++k)
        features.push_back(transform_feature(ops[k], reference_values.data()[k], means.data()[k], scales.data()[k]));

    py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), m});
    float* out_data = out.mutable_data();
    const double* x = X.data();
    {
        // The loop reads the converted X and writes only the new array.
        py::gil_scoped_release release;
        transform_pair_rows(x, n, p, groups, features, out_data);
    }
    return out;
}

}  // namespace
