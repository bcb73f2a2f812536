#include "pairs/pair_transform.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tanvor {

namespace {

// The operations of one source pair in one row, only those the group needs.
// A pair is unavailable when a source value is not finite or the operation's
// result is not.
struct PairRowValues {
    std::array<double, kPairOpCount> value{};
    std::array<bool, kPairOpCount> available{};
};

PairRowValues pair_row_values(double a, double b, const TransformGroup& group) {
    PairRowValues r;
    if (!std::isfinite(a) || !std::isfinite(b)) return r;
    for (int op = 0; op < kPairOpCount; ++op)
        if (group.need[op]) r.available[op] = pair_op_value(op, a, b, r.value[op]);
    return r;
}

}  // namespace

PairTransformPlan plan_pair_transform(const std::int64_t* left, const std::int64_t* right, const std::int8_t* ops,
                                      const double* reference_values, const double* means, const double* scales,
                                      std::int64_t m) {
    PairTransformPlan plan;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> group_of_pair;
    for (std::int64_t k = 0; k < m; ++k) {
        const auto found = group_of_pair.emplace(std::make_pair(left[k], right[k]), plan.groups.size());
        if (found.second) {
            plan.groups.emplace_back();
            plan.groups.back().left = left[k];
            plan.groups.back().right = right[k];
        }
        TransformGroup& group = plan.groups[found.first->second];
        group.positions.push_back(k);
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
    const std::int64_t m = static_cast<std::int64_t>(plan.features.size());
    for (std::int64_t h = 0; h < X.rows; ++h) {
        const double* row = X.data + h * X.cols;
        float* out_row = out + h * m;
        for (const TransformGroup& group : plan.groups) {
            const PairRowValues r = pair_row_values(row[group.left], row[group.right], group);
            for (const std::int64_t k : group.positions) {
                const TransformFeature& f = plan.features[k];
                const double v = r.available[f.op] ? r.value[f.op] : f.reference;
                // Standardised in double, rounded to float32 once.
                out_row[k] = static_cast<float>((v - f.mean) / f.scale);
            }
        }
    }
}

}  // namespace tanvor
