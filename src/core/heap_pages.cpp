/*
 * Asks glibc's malloc_trim to return free heap pages; elsewhere does nothing.
 */
#include "core/heap_pages.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tanvor {

void release_free_heap_pages() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace tanvor
