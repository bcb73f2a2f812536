// Allocators for arrays that a later pass writes whole: their new elements
// are left uninitialised, since a zero-fill first would be one more pass over
// memory, and for the largest arrays a serial one.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace tanvor {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// From this size on the C library maps an array on its own anyway (its
// largest threshold for that on 64-bit systems).
constexpr std::size_t kMappedArrayBytes = std::size_t{32} << 20;

// A mapping of its own for an array of `bytes` bytes, with huge pages asked
// for; throws std::bad_alloc when the mapping fails. Huge pages are advice
// only: without them the array works the same.
void* map_huge_page_array(std::size_t bytes);
void unmap_huge_page_array(void* p, std::size_t bytes) noexcept;

// For arrays written whole and handed to Python (the CSR indices): from
// kMappedArrayBytes on, the array is mapped on its own with huge pages, so
// the kernel faults it in, and unmaps it when Python frees it, 2 MiB at a
// time instead of 4 KiB (a CSR of ten million entries: 20 faults instead of
// 10,000, and a free that no longer holds the freeing thread for
// milliseconds). Smaller arrays come from the heap.
template <class T>
struct UninitializedHugePageAllocator : UninitializedAllocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedHugePageAllocator<U>;
    };
    UninitializedHugePageAllocator() = default;
    template <class U>
    UninitializedHugePageAllocator(const UninitializedHugePageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedArrayBytes) return std::allocator<T>::allocate(n);
        return static_cast<T*>(map_huge_page_array(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kMappedArrayBytes)
            std::allocator<T>::deallocate(p, n);
        else
            unmap_huge_page_array(p, n * sizeof(T));
    }
};

}  // namespace tanvor
