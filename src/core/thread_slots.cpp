/*
 * Returns free heap memory to the system on glibc; elsewhere this does nothing.
 */
#include "core/thread_slots.h"

#include <malloc.h>

namespace tanvor {

void release_worker_heap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace tanvor
