// The one CSR writer of the module: every row's entries are counted, the
// counts become indptr by a prefix sum, and each row's column indices are
// then written in place. It runs over blocks of rows, so a producer that can
// enumerate the entries of any block of rows writes the CSR in parallel with
// no merge; the COO conversion is the same writer over one block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/team.h"
#include "core/uninitialized_allocator.h"

namespace tanvor {

using CsrIndices = std::vector<std::int32_t, UninitializedHugePageAllocator<std::int32_t>>;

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

// A CSR whose rows are counted and not yet written: indptr[r + 1] holds the
// entry count of row r, block_first[b + 1] the entry count of block b.
struct CsrRowCounts {
    std::vector<std::int32_t> indptr;
    std::vector<std::uint64_t> block_first;
};

// The caller splits the rows into n_blocks blocks, block b holding rows
// first_row(b) .. first_row(b + 1) - 1 (first_row(0) = 0, first_row(n_blocks)
// = n_rows). count_block(b, row_counts) adds one to row_counts[r] per entry of
// row r of block b. Blocks touch only their own rows, so on a team they run
// concurrently, each free thread taking the next block, and the counts do not
// depend on the thread count.
template <class FirstRow, class CountBlock>
CsrRowCounts count_csr_rows(std::int64_t n_rows, std::int64_t n_blocks, FirstRow&& first_row, const Team& team,
                            CountBlock&& count_block) {
    CsrRowCounts counts;
    counts.indptr.assign(static_cast<std::size_t>(n_rows) + 1, 0);
    counts.block_first.assign(static_cast<std::size_t>(n_blocks) + 1, 0);
    std::int32_t* row_counts = counts.indptr.data() + 1;
    // Only the block totals are added up on the calling thread: each block
    // sums its rows after counting them, and turns them into positions
    // before writing them.
    team.run(n_blocks, Schedule::Dynamic, 1, [&](std::int64_t b) {
        count_block(b, row_counts);
        std::uint64_t entries = 0;
        for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r)
            entries += static_cast<std::uint64_t>(row_counts[r]);
        counts.block_first[static_cast<std::size_t>(b) + 1] = entries;
    });
    return counts;
}

// Writes the rows that count_csr_rows counted, over the same blocks.
// before_fill(entries) runs on the calling thread once the total is known
// and before indices is allocated; fill_block(b, cursor, indices) writes each
// entry c of row r of block b as indices[cursor[r]++] = c, in the order the
// row is to keep. Throws std::overflow_error past max_entries entries, naming
// the running total at the first row past them.
template <class FirstRow, class BeforeFill, class FillBlock>
CsrArrays fill_csr_rows(CsrRowCounts&& counts, std::int64_t n_blocks, FirstRow&& first_row, const Team& team,
                        BeforeFill&& before_fill, FillBlock&& fill_block, std::uint64_t max_entries = kCsrMaxEntries) {
    std::vector<std::uint64_t>& block_first = counts.block_first;
    std::int32_t* row_counts = counts.indptr.data() + 1;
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
    CsrArrays csr;
    csr.indices.resize(static_cast<std::size_t>(total));
    // Each row's count becomes its first position, which fill_block moves on
    // to the row's end: the next row's start, which is what indptr holds.
    // The blocks are taken in stripes, one stripe per thread: consecutive
    // turns, which run at the same time, write parts of indices far apart,
    // so that no two threads fault in the same page of it together (with
    // huge pages each would clear the same 2 MiB, and all but one throw
    // theirs away).
    const std::int64_t stripes = team.pieces(n_blocks);
    const std::int64_t stripe_blocks = (n_blocks + stripes - 1) / stripes;
    team.run(stripes * stripe_blocks, Schedule::Dynamic, 1, [&](std::int64_t turn) {
        const std::int64_t b = (turn % stripes) * stripe_blocks + turn / stripes;
        if (b >= n_blocks) return;
        std::uint64_t position = block_first[static_cast<std::size_t>(b)];
        for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r) {
            const std::uint64_t count = static_cast<std::uint64_t>(row_counts[r]);
            row_counts[r] = static_cast<std::int32_t>(position);
            position += count;
        }
        fill_block(b, row_counts, csr.indices.data());
    });
    csr.indptr = std::move(counts.indptr);
    return csr;
}

// count_csr_rows and fill_csr_rows in one call.
template <class FirstRow, class CountBlock, class BeforeFill, class FillBlock>
CsrArrays write_csr_by_row_blocks(std::int64_t n_rows, std::int64_t n_blocks, FirstRow&& first_row, const Team& team,
                                  CountBlock&& count_block, BeforeFill&& before_fill, FillBlock&& fill_block,
                                  std::uint64_t max_entries = kCsrMaxEntries) {
    return fill_csr_rows(count_csr_rows(n_rows, n_blocks, first_row, team, count_block), n_blocks, first_row, team,
                         before_fill, fill_block, max_entries);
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
