// Vectors whose new elements are left uninitialised, for arrays that a later
// pass writes whole: a zero-fill first would be one more pass over memory,
// and for the largest arrays a serial one.
#pragma once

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

}  // namespace tanvor
