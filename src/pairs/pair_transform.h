// Materialisation of chosen augmented pair features as a standardised float32
// matrix. Features that share an ordered source pair form one group, so each
// source pair is read once per row and only the operations its features use are
// computed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/input_views.h"
#include "pairs/pair_operations.h"

namespace tanvor {

// One distinct ordered source pair: (left, right) and (right, left) differ.
struct TransformGroup {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::vector<std::int64_t> positions;  // output features of this pair, ascending
    std::array<std::uint8_t, kPairOpCount> need{};
};

// Per-feature constants, prepared before the row loop.
struct TransformFeature {
    std::int8_t op = 0;
    double reference = 0.0;
    double mean = 0.0;
    double scale = 1.0;
};

struct PairTransformPlan {
    std::vector<TransformGroup> groups;  // in order of first appearance
    std::vector<TransformFeature> features;
};

// The plan of m features from their per-feature arrays. The caller has checked
// every index against the source columns and every op code against 0..3.
// A zero or non-finite scale standardises by 1; an unusable reference falls
// back to the mean, then to 0.
PairTransformPlan plan_pair_transform(const std::int64_t* left, const std::int64_t* right, const std::int8_t* ops,
                                      const double* reference_values, const double* means, const double* scales,
                                      std::int64_t m);

// Writes every cell of out, row-major X.rows x (features of the plan).
void transform_pair_features_cpp(const RowMajorView<double>& X, const PairTransformPlan& plan, float* out);

}  // namespace tanvor
