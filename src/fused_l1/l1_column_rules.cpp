/*
 * Helpers for sizing memory requests without wrapping around, and for filling in column names.
 */
#include "fused_l1/l1_column_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tanvor {

std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // On overflow the product saturates to the largest value; for example, 2^33 times 2^32 gives
    // UINT64_MAX.
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::vector<std::string> l1_column_names(std::vector<std::string> names, std::int32_t p) {
    // A list of exactly p names is returned as given, even if some names are empty; only a resized
    // list has its empty names filled.
    if (names.size() == static_cast<std::size_t>(p)) return names;
    names.resize(static_cast<std::size_t>(p));
    for (std::int32_t j = 0; j < p; ++j)
        if (names[static_cast<std::size_t>(j)].empty()) names[static_cast<std::size_t>(j)] = "col" + std::to_string(j);
    return names;
}

}  // namespace tanvor
