// Memory of the fused paths' parallel column loops. Buffers are allocated on
// the calling thread before a loop, and what the workers freed in their own
// heaps is returned to the system after it, so a call leaves no worker-held
// memory resident.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace tanvor {

// One buffer of `size` values per thread of a loop over n_columns columns,
// or one per column when there are fewer columns than threads.
template <class T>
class ColumnLoopBuffers {
  public:
    ColumnLoopBuffers(std::int64_t n_columns, bool parallel, std::size_t size)
        : per_column_(columns_in_flight(n_columns, parallel) == static_cast<std::size_t>(n_columns)),
          parallel_(parallel) {
        buffers_.assign(columns_in_flight(n_columns, parallel), std::vector<T>(size));
    }

    // The most columns the loop works on at once.
    static std::size_t columns_in_flight(std::int64_t n_columns, bool parallel) {
        const std::size_t threads = parallel ? static_cast<std::size_t>(team_size()) : 1;
        return std::min<std::size_t>(threads, static_cast<std::size_t>(std::max<std::int64_t>(n_columns, 0)));
    }

    // The buffer of column k, called from inside the loop.
    std::vector<T>& of(std::int64_t k) {
        if (per_column_) return buffers_[k];
        return buffers_[parallel_ ? static_cast<std::size_t>(omp_get_thread_num()) : 0];
    }

  private:
    bool per_column_;
    bool parallel_;
    std::vector<std::vector<T>> buffers_;
};

// Returns to the system the free memory that a column loop's workers left in
// their heaps.
void release_worker_heap();

}  // namespace tanvor
