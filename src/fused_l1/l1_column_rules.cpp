#include "fused_l1/l1_column_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/prepare_columns.h"

namespace tanvor {

std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string bin_label(const std::string& name, double lo, double hi) {
    return name + "=[" + fixed3_text(lo) + "," + fixed3_text(hi) + "]";
}

// choose_nb_cpp reads the distinct-value count only through
// min(B, n_unique - 1), or min(i, n_unique - 1) with i <= 20 when B is
// automatic, so counting can stop at this many values without changing the
// bin count.
std::int64_t distinct_count_cap(std::int32_t B) {
    return B >= 2 ? static_cast<std::int64_t>(B) + 1 : 21;
}

// Number of distinct finite values, counted up to cap. A short sorted list
// serves small caps without sorting the column; large caps sort a copy.
std::int64_t distinct_finite_capped(const std::vector<double>& values, std::int64_t cap) {
    constexpr std::int64_t kListCap = 128;
    std::vector<double> seen;
    if (cap <= kListCap) {
        seen.reserve(static_cast<std::size_t>(cap));
        for (double v : values) {
            if (!std::isfinite(v)) continue;
            const auto at = std::lower_bound(seen.begin(), seen.end(), v);
            if (at != seen.end() && *at == v) continue;
            seen.insert(at, v);
            if (static_cast<std::int64_t>(seen.size()) >= cap) break;
        }
        return static_cast<std::int64_t>(seen.size());
    }
    for (double v : values)
        if (std::isfinite(v)) seen.push_back(v);
    std::sort(seen.begin(), seen.end());
    return std::unique(seen.begin(), seen.end()) - seen.begin();
}

std::vector<double> identity_edges(std::int32_t nb) {
    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (std::int32_t b = 0; b <= nb; ++b) edges[static_cast<std::size_t>(b)] = static_cast<double>(b);
    return edges;
}

std::vector<std::string> l1_column_names(std::vector<std::string> names, std::int32_t p) {
    if (names.size() == static_cast<std::size_t>(p)) return names;
    names.resize(static_cast<std::size_t>(p));
    for (std::int32_t j = 0; j < p; ++j)
        if (names[static_cast<std::size_t>(j)].empty()) names[static_cast<std::size_t>(j)] = "col" + std::to_string(j);
    return names;
}

}  // namespace tanvor
