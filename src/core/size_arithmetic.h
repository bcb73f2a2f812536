// Byte and cell counts of native buffers. One function forms a product and
// detects its overflow; the callers differ only in what an overflow becomes:
// an error naming the buffer, or a request so large that the memory guard
// refuses it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/memory_guard.h"

namespace tanvor {

// Stores a * b and returns true when the exact product fits in 64 bits.
inline bool mul_size_t_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// a * b; throws NativeMemoryError when the exact product does not fit in 64
// bits, naming what was being sized.
inline std::uint64_t checked_mul_size_t(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t product = 0;
    if (!mul_size_t_fits(a, b, product))
        throw NativeMemoryError(std::string("TANVOR native memory request overflows size_t in ") + what);
    return product;
}

// For estimates handed to the memory guard: an absurd shape asks for "too
// much" instead of a wrapped small request.
inline std::uint64_t saturating_mul_size_t(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return mul_size_t_fits(a, b, product) ? product : std::numeric_limits<std::uint64_t>::max();
}

inline std::uint64_t saturating_add_size_t(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace tanvor
