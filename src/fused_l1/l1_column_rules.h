// What the fused paths' preparations share beyond the column stage of
// core/column_stage.h: their names rule and saturating memory requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/column_stage.h"

namespace tanvor {

// A saturating product and sum, so an absurd shape asks the memory guard for
// "too much" instead of wrapping around to a small request.
std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Exactly p names are used as given; otherwise the list is cut or padded to p
// and every empty name j becomes "col<j>".
std::vector<std::string> l1_column_names(std::vector<std::string> names, std::int32_t p);

}  // namespace tanvor
