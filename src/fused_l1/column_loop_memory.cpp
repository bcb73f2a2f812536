/*
 * Returns the heap's free memory to the system with glibc's malloc_trim; on other C libraries it
 * does nothing.
 */
#include "fused_l1/column_loop_memory.h"

#include <malloc.h>

namespace tanvor {

void release_worker_heap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace tanvor
