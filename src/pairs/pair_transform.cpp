/*
 * Plans and applies the standardised float32 materialisation of pair features. plan_pair_transform
 * groups features by ordered source pair and gathers per-feature constants;
 * transform_pair_features_cpp then reads each pair's values once per row, computes only the needed
 * operations and writes each feature to its own column. The plan must exist before the transform,
 * and out needs X.rows times the plan's feature count cells.
 */
#include "pairs/pair_transform.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tanvor {

PairTransformPlan plan_pair_transform(const std::int64_t* left, const std::int64_t* right, const std::int8_t* ops,
                                      const double* reference_values, const double* means, const double* scales,
                                      std::int64_t m) {
    PairTransformPlan plan;
    // The map stores each pair's index into plan.groups, so the groups keep their order of first
    // appearance.
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> group_of_pair;
    for (std::int64_t k = 0; k < m; ++k) {
        // emplace inserts only a new pair, otherwise it yields the existing group's index.
        const auto found = group_of_pair.emplace(std::make_pair(left[k], right[k]), plan.groups.size());
        if (found.second) {
            plan.groups.emplace_back();
            plan.groups.back().left = left[k];
            plan.groups.back().right = right[k];
        }
        TransformGroup& group = plan.groups[found.first->second];
        group.positions.push_back(k);
        // ops[k] indexes need directly, relying on the caller's 0..3 check.
        group.need[ops[k]] = 1;
    }
    plan.features.reserve(static_cast<std::size_t>(m));
    for (std::int64_t k = 0; k < m; ++k) {
        TransformFeature f;
        f.op = ops[k];
        f.mean = means[k];
        f.scale = (std::isfinite(scales[k]) && scales[k] != 0.0) ? scales[k] : 1.0;
        f.reference =
            std::isfinite(reference_values[k]) ? reference_values[k] : (std::isfinite(means[k]) ? means[k] : 0.0);
        plan.features.push_back(f);
    }
    return plan;
}

void transform_pair_features_cpp(const RowMajorView<double>& X, const PairTransformPlan& plan, float* out) {
    const std::int64_t n = X.rows;
    const std::int64_t p = X.cols;
    const std::vector<TransformGroup>& groups = plan.groups;
    const std::vector<TransformFeature>& features = plan.features;
    const std::int64_t m = static_cast<std::int64_t>(features.size());
    // Each feature index sits in exactly one group's positions, so every cell of the row is
    // written.
    for (std::int64_t h = 0; h < n; ++h) {
        const double* row = X.data + h * p;
        float* out_row = out + h * m;
        for (const TransformGroup& group : groups) {
            const double a = row[group.left];
            const double b = row[group.right];
            // A pair with a source value that is not finite is unavailable.
            const PairOpValues r =
                std::isfinite(a) && std::isfinite(b) ? pair_op_values(a, b, group.need) : PairOpValues{};
            for (const std::int64_t k : group.positions) {
                const TransformFeature& f = features[k];
                // An unavailable value takes the reference before standardising: reference 2, mean
                // 1 and scale 4 give 0.25.
                const double v = r.available[f.op] ? r.value[f.op] : f.reference;
                // Standardised in double, rounded to float32 once.
                out_row[k] = static_cast<float>((v - f.mean) / f.scale);
            }
        }
    }
}

}  // namespace tanvor
