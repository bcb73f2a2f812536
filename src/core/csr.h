// The one CSR writer of the module: every row's entries are counted, the
// counts become indptr by a prefix sum, and each row's column indices are
// then written in place. It runs over blocks of rows, so a producer that can
// enumerate the entries of any block of rows writes the CSR in parallel with
// no merge; the COO conversion is the same writer over one block.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/uninitialized_allocator.h"

namespace tanvor {

// From this size on the C library maps an array on its own anyway (its
// largest threshold for that on 64-bit systems).
constexpr std::size_t kMappedArrayBytes = std::size_t{32} << 20;

// The index arrays handed to Python are written whole, so from that size on
// they are mapped here, with huge pages asked for: the kernel then faults
// them in, and unmaps them when Python frees them, 2 MiB at a time instead
// of 4 KiB (a CSR of ten million entries: 20 faults instead of 10,000, and a
// free that no longer holds the freeing thread for milliseconds). Huge pages
// are advice only; without them the array works the same.
template <class T>
struct MappedArrayAllocator : UninitializedAllocator<T> {
    template <class U>
    struct rebind {
        using other = MappedArrayAllocator<U>;
    };
    MappedArrayAllocator() = default;
    template <class U>
    MappedArrayAllocator(const MappedArrayAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedArrayBytes) return std::allocator<T>::allocate(n);
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kMappedArrayBytes)
            std::allocator<T>::deallocate(p, n);
        else
            munmap(p, n * sizeof(T));
    }
};

using CsrIndices = std::vector<std::int32_t, MappedArrayAllocator<std::int32_t>>;

struct CsrArrays {
    std::vector<std::int32_t> indptr;  // n_rows + 1 entries
    CsrIndices indices;                // one per entry, ascending within a row
};

constexpr std::uint64_t kCsrMaxEntries = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

[[noreturn]] inline void throw_csr_overflow(std::uint64_t entries, std::uint64_t max_entries) {
    throw std::overflow_error("COO has " + std::to_string(entries) +
                              " entries, more than an int32 CSR indptr can address (" + std::to_string(max_entries) +
                              ")");
}

// The caller splits the rows into n_blocks blocks, block b holding rows first_row(b) .. first_row(b + 1) - 1
// (first_row(0) = 0, first_row(n_blocks) = n_rows). count_block(b, row_counts) adds one to row_counts[r] per entry of
// row r of block b; before_fill(entries) runs on the calling thread once the total is known and before indices is
// allocated; fill_block(b, cursor, indices) writes each entry c of row r as indices[cursor[r]++] = c. Blocks touch only
// their own rows, so with options.parallel they run concurrently and the
// arrays do not depend on the thread count. Throws std::overflow_error past
// max_entries entries, naming the running total at the first row past them.
template <class FirstRow, class CountBlock, class BeforeFill, class FillBlock>
CsrArrays write_csr_by_row_blocks(std::int64_t n_rows, std::int64_t n_blocks, FirstRow&& first_row,
                                  const LoopOptions& options, CountBlock&& count_block, BeforeFill&& before_fill,
                                  FillBlock&& fill_block, std::uint64_t max_entries = kCsrMaxEntries) {
    CsrArrays csr;
    csr.indptr.assign(static_cast<std::size_t>(n_rows) + 1, 0);
    std::int32_t* row_counts = csr.indptr.data() + 1;
    // Only the block totals are added up on the calling thread: each block
    // sums its rows after counting them, and turns them into positions
    // before writing them.
    std::vector<std::uint64_t> block_first(static_cast<std::size_t>(n_blocks) + 1, 0);
    parallel_for(n_blocks, options, [&](std::int64_t b) {
        count_block(b, row_counts);
        std::uint64_t entries = 0;
        for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r)
            entries += static_cast<std::uint64_t>(row_counts[r]);
        block_first[static_cast<std::size_t>(b) + 1] = entries;
    });
    for (std::size_t b = 0; b < static_cast<std::size_t>(n_blocks); ++b) {
        if (block_first[b] + block_first[b + 1] > max_entries) {
            std::uint64_t total = block_first[b];
            for (std::int64_t r = first_row(static_cast<std::int64_t>(b));; ++r) {
                total += static_cast<std::uint64_t>(row_counts[r]);
                if (total > max_entries) throw_csr_overflow(total, max_entries);
            }
        }
        block_first[b + 1] += block_first[b];
    }
    const std::uint64_t total = block_first[static_cast<std::size_t>(n_blocks)];
    before_fill(total);
    csr.indices.resize(static_cast<std::size_t>(total));
    // Every block sets the cursors of its own rows. The blocks are taken
    // in stripes, one stripe per thread: consecutive turns, which run at the
    // same time, write parts of indices far apart, so that no two threads
    // fault in the same page of it together (with huge pages each would
    // clear the same 2 MiB, and all but one throw theirs away).
    const std::unique_ptr<std::int32_t[]> cursor(new std::int32_t[static_cast<std::size_t>(n_rows)]);
    const std::int64_t stripes = options.parallel ? std::min<std::int64_t>(team_size(), n_blocks) : 1;
    const std::int64_t stripe_blocks = stripes > 0 ? (n_blocks + stripes - 1) / stripes : 0;
    parallel_for(stripes * stripe_blocks, options, [&](std::int64_t turn) {
        const std::int64_t b = (turn % stripes) * stripe_blocks + turn / stripes;
        if (b >= n_blocks) return;
        std::uint64_t position = block_first[static_cast<std::size_t>(b)];
        for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r) {
            cursor[r] = static_cast<std::int32_t>(position);
            position += static_cast<std::uint64_t>(row_counts[r]);
            row_counts[r] = static_cast<std::int32_t>(position);
        }
        fill_block(b, cursor.get(), csr.indices.data());
    });
    return csr;
}

// Throws std::invalid_argument for unequal lengths or negative sizes,
// std::out_of_range for an index outside the matrix, and std::overflow_error
// when the entry count does not fit the int32 indptr.
CsrArrays coo_to_csr(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols, std::int64_t n_rows,
                     std::int64_t n_cols);

namespace detail {
// The conversion with its entry limit (at most 2^31 - 1) as a parameter, so
// that the overflow path can be exercised without 2^31 entries.
CsrArrays coo_to_csr_with_limit(const std::vector<std::int32_t>& rows, const std::vector<std::int32_t>& cols,
                                std::int64_t n_rows, std::int64_t n_cols, std::uint64_t max_entries);
}  // namespace detail

}  // namespace tanvor
