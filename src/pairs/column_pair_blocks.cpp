#include "pairs/column_pair_blocks.h"

#include <cstdint>

namespace tanvor {

bool row_work_pays_for_team(std::int64_t units, std::int64_t rows) {
    if (units < 2 || rows <= 0) return false;
    // units * rows >= kParallelRowWorkMin, without forming a product that
    // could overflow for very many columns.
    return units >= (kParallelRowWorkMin + rows - 1) / rows;
}

}  // namespace tanvor
