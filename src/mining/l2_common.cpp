/*
 * Label and entropy helpers for the two-item miners. Class ids outside [0, n_cls) are treated as
 * unlabelled: they widen no class table, count toward no total and map to row class -1.
 */
#include "mining/l2_common.h"

#include <limits>

namespace tanvor {

std::size_t class_count_width(const std::vector<std::int32_t>& ytrain, std::int32_t n_cls) {
    std::int32_t width = 0;
    for (std::int32_t y : ytrain) {
        // Width is one past the largest valid class seen, not n_cls. For example, labels {0, 2}
        // with n_cls = 5 give a width of 3; with no valid label the width is 0.
        if (y >= 0 && y < n_cls && y >= width) width = y + 1;
    }
    return static_cast<std::size_t>(width);
}

std::vector<std::int32_t> row_classes(const std::vector<std::int32_t>& ytrain, std::size_t n_rows,
                                      std::int32_t n_cls) {
    std::vector<std::int32_t> classes(n_rows, -1);
    // Rows beyond the end of ytrain stay -1, and labels beyond n_rows are ignored.
    const std::size_t n = n_rows < ytrain.size() ? n_rows : ytrain.size();
    for (std::size_t t = 0; t < n; ++t) {
        const std::int32_t y = ytrain[t];
        if (y >= 0 && y < n_cls) classes[t] = y;
    }
    return classes;
}

std::vector<std::int32_t> class_totals(const std::vector<std::int32_t>& ytrain, std::size_t width) {
    std::vector<std::int32_t> totals(width, 0);
    for (std::int32_t y : ytrain) {
        if (y >= 0 && static_cast<std::size_t>(y) < width) ++totals[static_cast<std::size_t>(y)];
    }
    return totals;
}

double l2_ig_against_all(const std::int32_t* counts, std::int64_t s, const std::vector<std::int32_t>& totals,
                         std::int64_t n, double h_all, std::int32_t* rest) {
    const std::int64_t n_rest = n - s;
    // When s equals n the complement is empty and NaN is returned. When n_rest is negative the
    // rest entropy is skipped and left at 0.
    if (n_rest == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t width = totals.size();
    double h_rest = 0.0;
    if (n_rest > 0) {
        // rest is caller scratch holding at least totals.size() entries; it is overwritten with
        // the complement's class counts.
        for (std::size_t k = 0; k < width; ++k) rest[k] = totals[k] - counts[k];
        h_rest = miner_entropy(rest, width, n_rest);
    }
    const double h_child = s > 0 ? miner_entropy(counts, width, s) : 0.0;
    return information_gain_from_entropies(h_all, h_child, h_rest, s, n_rest, n);
}

void intersect_rows(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                    std::vector<std::int32_t>& out) {
    out.clear();
    // Only a's row values are copied, in the order for_each_common_row reports the matches.
    for_each_common_row(a, b, nullptr, [&](std::size_t x, std::size_t) { out.push_back(a[x]); });
}

}  // namespace tanvor
