// Read-only views of the NumPy buffers that preparation and the fused paths
// read, so the native core needs no Python types. Flag arrays keep their
// strides: the bindings force their dtype but not their contiguity.
#pragma once

#include <cstdint>

namespace tanvor {

// Row-major, C-contiguous matrix of n rows and p columns.
template <class T>
struct RowMajorView {
    const T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;

    T at(std::int64_t i, std::int64_t j) const { return data[i * cols + j]; }
};

// One-dimensional uint8 flags; an index at or beyond the end reads as unset.
struct FlagView {
    const std::uint8_t* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride = 1;  // in bytes

    bool set(std::int64_t j) const { return j < size && data[j * stride] != 0; }
};

// Preparation, the miners and the fused paths read an int64 label as its low
// 32 bits taken as a signed value: 2^32 + 1 reads as 1, 2^31 as a negative
// label. The pair component keeps the int64 labels.
inline std::int32_t narrow_label(std::int64_t label) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(label)));
}

// C-contiguous int64 labels; callers have checked that one exists per row.
struct LabelView {
    const std::int64_t* data = nullptr;
    std::int64_t size = 0;
};

}  // namespace tanvor
