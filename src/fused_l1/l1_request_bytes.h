// Saturating memory requests of the fused paths: an absurd shape asks the
// memory guard for "too much" instead of a wrapped small request.
#pragma once

#include <cstdint>

namespace tanvor {

std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace tanvor
