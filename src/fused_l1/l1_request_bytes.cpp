/*
 * Multiplies and adds byte counts, clamping at the largest uint64 when the result would wrap.
 */
#include "fused_l1/l1_request_bytes.h"

#include <limits>

namespace tanvor {

std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // For example, 2^40 times 2^30 overflows and returns the maximum.
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace tanvor
