#include "pairs/column_pair_blocks.h"

#include <cstdint>

#include "core/parallel.h"

namespace tanvor {

int threads_for_row_work(std::int64_t units, std::int64_t rows) {
    const int threads = team_size();
    if (threads < 2 || units < 2 || rows <= 0) return 1;
    // units * rows >= kParallelRowWorkMin, without forming a product that
    // could overflow for very many columns.
    return units >= (kParallelRowWorkMin + rows - 1) / rows ? threads : 1;
}

}  // namespace tanvor
