// The CSR of the pattern matrix written by blocks of rows, each block's item
// bitmaps built from its own rows in a scratch of the thread that takes it.
// A row's hits depend on that row alone, so a block needs nothing from the
// others: one pass over the blocks counts their hits, a second builds the
// same bitmaps again and writes them. No bitmap of all the rows is ever held,
// and the rows are read in two passes, the least a CSR of unknown size
// allows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/csr.h"
#include "core/team.h"
#include "core/thread_slots.h"
#include "core/uninitialized_allocator.h"
#include "matrix/pattern_slots.h"
#include "matrix/transaction_rows.h"

namespace tanvor {

// Words of rows per block at most: 1024 rows keep a block's bitmaps, row
// counts and index slices in cache.
constexpr std::int64_t kRowBlockWords = 16;

// A thread's block bitmaps take at most about this many bytes: with many
// slots a block has fewer rows.
constexpr std::size_t kRowBlockBitmapBytes = std::size_t{256} << 10;

// Up to this many bytes of block bitmaps are cleared whole for every block:
// cheaper than telling, id by id, whether a slot is still to be cleared.
constexpr std::size_t kRowBlockDenseBytes = std::size_t{64} << 10;

// Blocks and the patterns' slots, set up on the calling thread. A block
// visits only the patterns that can hit it: those whose first slot one of
// its rows holds, and those without slots, which hit every row.
struct RowBlockPlan {
    std::int64_t n_rows = 0;
    std::int64_t words = 0;        // ceil(n_rows / 64)
    std::int64_t block_words = 1;  // words per block, and per slot in a scratch
    std::int64_t n_blocks = 0;
    std::size_t n_slots = 0;
    bool dense = false;               // few enough slots to clear them all in every block
    std::size_t candidate_words = 0;  // ceil(P / 64)
    const PatternSlots* patterns = nullptr;
    std::vector<std::int64_t> anchored_begin;  // n_slots + 1: the patterns whose first slot is s are
    std::vector<std::int32_t> anchored;        //   anchored[anchored_begin[s] .. anchored_begin[s + 1])
    std::vector<std::int32_t> every_row;       // patterns without slots that can hit

    std::int64_t first_row(std::int64_t b) const { return std::min(n_rows, 64 * block_words * b); }
};

inline RowBlockPlan row_block_plan(std::int64_t n_rows, const IdTable& ids, const PatternSlots& patterns,
                                   const Team& team) {
    RowBlockPlan plan;
    plan.n_rows = n_rows;
    plan.words = (n_rows + 63) / 64;
    plan.n_slots = ids.slots;
    plan.patterns = &patterns;
    const std::size_t n_patterns = patterns.never.size();
    plan.candidate_words = (n_patterns + 63) / 64;
    const std::int64_t by_bytes =
        static_cast<std::int64_t>(kRowBlockBitmapBytes / (sizeof(MatrixWord) * std::max<std::size_t>(ids.slots, 1)));
    // Four blocks a thread where the rows allow it, so that a thread that
    // falls behind (a shared machine) leaves its later blocks to the others.
    const std::int64_t pieces = team.pieces(plan.words, 4);
    const std::int64_t by_team = team.parallel() ? (plan.words + pieces - 1) / pieces : kRowBlockWords;
    plan.block_words = std::clamp<std::int64_t>(std::min(by_bytes, by_team), 1, kRowBlockWords);
    plan.n_blocks = (plan.words + plan.block_words - 1) / plan.block_words;
    plan.dense = ids.slots * static_cast<std::size_t>(plan.block_words) * sizeof(MatrixWord) <= kRowBlockDenseBytes;
    plan.anchored_begin.assign(ids.slots + 1, 0);
    for (std::size_t j = 0; j < n_patterns; ++j) {
        if (patterns.never[j]) continue;
        if (patterns.begin[j] == patterns.begin[j + 1])
            plan.every_row.push_back(static_cast<std::int32_t>(j));
        else
            ++plan.anchored_begin[static_cast<std::size_t>(patterns.slots[patterns.begin[j]]) + 1];
    }
    for (std::size_t s = 0; s < ids.slots; ++s) plan.anchored_begin[s + 1] += plan.anchored_begin[s];
    plan.anchored.resize(static_cast<std::size_t>(plan.anchored_begin[ids.slots]));
    std::vector<std::int64_t> next(plan.anchored_begin.begin(), plan.anchored_begin.end() - 1);
    for (std::size_t j = 0; j < n_patterns; ++j)
        if (!patterns.never[j] && patterns.begin[j] != patterns.begin[j + 1])
            plan.anchored[next[patterns.slots[patterns.begin[j]]]++] = static_cast<std::int32_t>(j);
    return plan;
}

// One thread's scratch: per slot block_words words of bitmap, valid only in
// the block whose number plus one `seen` holds (a slot is cleared when a row
// of the block first holds it, so the blocks never clear all the slots).
struct RowBlockScratch {
    std::vector<MatrixWord, UninitializedAllocator<MatrixWord>> bits;
    std::vector<std::int32_t> seen;
    std::vector<std::int32_t> touched;
    std::vector<MatrixWord> candidates;

    RowBlockScratch() = default;
    explicit RowBlockScratch(const RowBlockPlan& plan)
        : bits(plan.n_slots * static_cast<std::size_t>(plan.block_words)),
          seen(plan.n_slots, 0),
          touched(plan.n_slots),
          candidates(plan.candidate_words, 0) {}
};

// Builds block b's bitmaps from fill_rows(row_begin, row_end, visit), which
// calls visit(r, slot) for the slots of the ids of rows [row_begin, row_end)
// (ids without a slot left out) in any order, then calls hit(j, w, word) for
// every pattern j in list order and every word w of the block where it has
// hits (bit k of word w standing for row 64 w + k). Dense: every slot is
// cleared first and every pattern tried; otherwise only the slots the rows
// hold are cleared and only the patterns they anchor tried, which for many
// rare slots is far less work.
template <bool kDense, class FillRows, class Hit>
void block_hits(const RowBlockPlan& plan, RowBlockScratch& scratch, std::int64_t b, FillRows& fill_rows, Hit& hit) {
    const std::int64_t stride = plan.block_words;
    const std::int64_t w0 = b * stride;
    const std::int64_t bw = std::min(plan.words, w0 + stride) - w0;
    const std::int32_t epoch = static_cast<std::int32_t>(b + 1);
    // Locals, so that the loop need not reload them after every store.
    MatrixWord* const bits = scratch.bits.data();
    std::int32_t* const seen = scratch.seen.data();
    std::int32_t* const touched = scratch.touched.data();
    std::size_t n_touched = 0;
    if (kDense) std::fill(bits, bits + plan.n_slots * static_cast<std::size_t>(stride), MatrixWord{0});
    fill_rows(64 * w0, std::min(plan.n_rows, 64 * (w0 + bw)), [&](std::int32_t r, std::int32_t slot) {
        MatrixWord* const own = bits + slot * stride;
        if (!kDense && seen[slot] != epoch) {
            seen[slot] = epoch;
            touched[n_touched++] = slot;
            std::fill(own, own + bw, MatrixWord{0});
        }
        own[(r >> 6) - w0] |= MatrixWord{1} << (r & 63);
    });
    const PatternSlots& patterns = *plan.patterns;
    const std::int64_t tail = plan.n_rows & 63;
    const auto try_pattern = [&](std::int64_t j) {
        const std::int64_t* first = patterns.slots.data() + patterns.begin[j];
        const std::int64_t* last = patterns.slots.data() + patterns.begin[j + 1];
        if (first == last) {
            // No item: every row, up to the last one.
            for (std::int64_t w = w0; w < w0 + bw; ++w)
                hit(j, w, (w + 1 == plan.words && tail != 0) ? (MatrixWord{1} << tail) - 1 : ~MatrixWord{0});
            return;
        }
        if (!kDense) {
            // A slot that no row of the block holds has a stale bitmap, and
            // the pattern no hit here.
            for (const std::int64_t* s = first + 1; s != last; ++s)
                if (seen[*s] != epoch) return;
        }
        const MatrixWord* const anchor = bits + *first * stride;
        for (std::int64_t w = 0; w < bw; ++w) {
            MatrixWord word = anchor[w];
            for (const std::int64_t* s = first + 1; s != last && word != 0; ++s) word &= bits[*s * stride + w];
            if (word != 0) hit(j, w0 + w, word);
        }
    };
    if (kDense) {
        for (std::size_t j = 0; j < patterns.never.size(); ++j)
            if (!patterns.never[j]) try_pattern(static_cast<std::int64_t>(j));
        return;
    }
    MatrixWord* const candidates = scratch.candidates.data();
    const auto mark = [&](std::int32_t j) { candidates[j >> 6] |= MatrixWord{1} << (j & 63); };
    for (std::size_t k = 0; k < n_touched; ++k) {
        const std::size_t s = static_cast<std::size_t>(touched[k]);
        for (std::int64_t a = plan.anchored_begin[s]; a < plan.anchored_begin[s + 1]; ++a) mark(plan.anchored[a]);
    }
    for (std::int32_t j : plan.every_row) mark(j);
    for (std::size_t cw = 0; cw < plan.candidate_words; ++cw) {
        MatrixWord m = candidates[cw];
        candidates[cw] = 0;
        for (; m != 0; m &= m - 1) try_pattern(64 * static_cast<std::int64_t>(cw) + __builtin_ctzll(m));
    }
}

template <class FillRows, class Hit>
void for_each_block_hit(const RowBlockPlan& plan, RowBlockScratch& scratch, std::int64_t b, FillRows& fill_rows,
                        Hit&& hit) {
    if (plan.dense)
        block_hits<true>(plan, scratch, b, fill_rows, hit);
    else
        block_hits<false>(plan, scratch, b, fill_rows, hit);
}

// The CSR of the plan's rows: count_rows gives a block's rows to the pass
// that counts the hits, fill_rows to the pass that writes them, each as
// fill_rows of for_each_block_hit, and both the same slots of the same rows;
// count_rows also returns the largest id of its rows (0 without any).
// counted(largest id of the rows) runs on the calling thread once the rows
// are counted, before_fill(entries) once the entries are known and before
// the indices are allocated (the memory guard's turns).
template <class CountRows, class FillRows, class Counted, class BeforeFill>
CsrArrays row_block_csr(const RowBlockPlan& plan, const Team& team, CountRows&& count_rows, FillRows&& fill_rows,
                        Counted&& counted, BeforeFill&& before_fill) {
    const auto first_row = [&](std::int64_t b) { return plan.first_row(b); };
    // A row's count is below 2^31 (pattern positions are int32), so the
    // counters of a block's rows need as many bits as the pattern count has.
    const std::size_t n_patterns = plan.patterns->never.size();
    const int count_bits = 64 - __builtin_clzll(static_cast<unsigned long long>(n_patterns) | 1);
    std::vector<std::int32_t> block_largest(static_cast<std::size_t>(plan.n_blocks), 0);
    CsrRowCounts counts;
    {
        ThreadSlots<RowBlockScratch> scratch(team, plan.n_blocks);
        for (auto& s : scratch) s = RowBlockScratch(plan);
        counts =
            count_csr_rows(plan.n_rows, plan.n_blocks, first_row, team, [&](std::int64_t b, std::int32_t* row_counts) {
                // Per row of the block a binary counter held bit-sliced: slice k
                // of word w holds bit k of the counts of its 64 rows, so a hit
                // word is added with a few word operations instead of one
                // increment per hit.
                MatrixWord slices[kRowBlockWords][32];
                for (auto& word_slices : slices) std::fill(word_slices, word_slices + count_bits, MatrixWord{0});
                const std::int64_t w0 = b * plan.block_words;
                const auto counting_rows = [&](std::int64_t row_begin, std::int64_t row_end, auto&& visit) {
                    block_largest[b] = count_rows(row_begin, row_end, visit);
                };
                for_each_block_hit(plan, scratch.local(), b, counting_rows,
                                   [&](std::int64_t, std::int64_t w, MatrixWord carry) {
                                       MatrixWord* slice = slices[w - w0];
                                       for (int k = 0; carry != 0; ++k) {
                                           const MatrixWord next = slice[k] & carry;
                                           slice[k] ^= carry;
                                           carry = next;
                                       }
                                   });
                const std::int64_t bw = std::min(plan.words, w0 + plan.block_words) - w0;
                for (std::int64_t w = 0; w < bw; ++w)
                    for (int k = 0; k < count_bits; ++k)
                        for (MatrixWord m = slices[w][k]; m != 0; m &= m - 1)
                            row_counts[64 * (w0 + w) + __builtin_ctzll(m)] += std::int32_t{1} << k;
            });
    }
    counted(*std::max_element(block_largest.begin(), block_largest.end()));
    ThreadSlots<RowBlockScratch> scratch(team, plan.n_blocks);
    for (auto& s : scratch) s = RowBlockScratch(plan);
    return fill_csr_rows(std::move(counts), plan.n_blocks, first_row, team, before_fill,
                         [&](std::int64_t b, std::int32_t* cursor, std::int32_t* indices) {
                             for_each_block_hit(plan, scratch.local(), b, fill_rows,
                                                [&](std::int64_t j, std::int64_t w, MatrixWord word) {
                                                    const std::int32_t col = static_cast<std::int32_t>(j);
                                                    for (; word != 0; word &= word - 1)
                                                        indices[cursor[64 * w + __builtin_ctzll(word)]++] = col;
                                                });
                         });
}

}  // namespace tanvor
