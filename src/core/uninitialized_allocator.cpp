/*
 * Maps and unmaps the large arrays of UninitializedHugePageAllocator as private anonymous memory
 * and asks the kernel for huge pages.
 */
#include "core/uninitialized_allocator.h"

#include <sys/mman.h>

namespace tanvor {

void* map_huge_page_array(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// munmap takes the same byte count the mapping was made with.
void unmap_huge_page_array(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }

}  // namespace tanvor
