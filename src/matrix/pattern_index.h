// Vertical layout of the rows for the pattern matrix: for every item that a
// pattern uses, the rows holding it, as a bitmap over the rows or, for an item
// so rare that its bitmap would cost more, as a row list. A pattern's rows are
// then the AND of its items' bitmaps, and its hits over all the rows are at
// hand pattern by pattern, as the pattern-major COO output wants them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/team.h"
#include "core/uninitialized_allocator.h"
#include "matrix/transaction_rows.h"
#include "mining/pattern_entry.h"

namespace tanvor {

enum class PatternKind : std::uint8_t {
    Never,    // an item no row holds (or id 0): no hit
    Bitmaps,  // the AND of item bitmaps; none at all hits every row
    Listed,   // an item is a row list: the hits are stored in hit_rows
};

struct PatternIndex {
    std::int64_t n_rows = 0;
    std::int64_t words = 0;  // words per bitmap, ceil(n_rows / 64)
    // One bitmap of `words` words per item kept as a bitmap, allocated
    // without clearing: the blocks of the fill pass write every word.
    std::vector<MatrixWord, UninitializedAllocator<MatrixWord>> item_bits;
    std::vector<PatternKind> kind;         // per pattern
    std::vector<std::int64_t> bits_begin;  // P + 1: the bitmaps of pattern j, rarest first, are
    std::vector<std::int64_t> bit_items;   //   bit_items[bits_begin[j] .. bits_begin[j + 1])
    std::vector<std::int64_t> hits_begin;  // P + 1: the hits of a listed pattern j are
    std::vector<std::int32_t> hit_rows;    //   hit_rows[hits_begin[j] .. hits_begin[j + 1]), ascending
};

// before_bitmaps(largest id of the rows and of the pattern ids up to the
// rows' bound, 0 when there is none) runs on the calling thread once the rows
// have been counted and before the bitmaps and row lists are allocated (the
// memory guard's turn). The passes over the rows and over the patterns run
// on the team; the index is the same on any team.
PatternIndex build_pattern_index(const TransactionRows& rows, std::int64_t n_rows,
                                 const std::vector<PatternEntry>& patterns, const Team& team,
                                 const std::function<void(std::int64_t)>& before_bitmaps);

// Row i holds pattern j when it holds every item of the pattern with an id
// > 0 (negative ids ask for nothing; id 0 is in no row). Visits the words of
// pattern j's hit bitmap among words [word_begin, word_end) that have a hit,
// ascending, as visit(w, word), bit b of word w standing for row 64 w + b.
// The one hit rule of every output, serial or parallel.
template <class Visit>
void for_each_hit_word(const PatternIndex& ix, std::int64_t j, std::int64_t word_begin, std::int64_t word_end,
                       Visit&& visit) {
    const std::size_t ju = static_cast<std::size_t>(j);
    switch (ix.kind[ju]) {
        case PatternKind::Never:
            return;
        case PatternKind::Listed: {
            const std::int32_t* first = ix.hit_rows.data() + ix.hits_begin[ju];
            const std::int32_t* const end = ix.hit_rows.data() + ix.hits_begin[ju + 1];
            const std::int32_t* last = end;
            // Binary search for the first row of word_begin.
            while (first != last) {
                const std::int32_t* mid = first + (last - first) / 2;
                if (*mid < 64 * word_begin)
                    first = mid + 1;
                else
                    last = mid;
            }
            while (first != end && (*first >> 6) < word_end) {
                const std::int64_t w = *first >> 6;
                MatrixWord word = 0;
                for (; first != end && (*first >> 6) == w; ++first) word |= MatrixWord{1} << (*first & 63);
                visit(w, word);
            }
            return;
        }
        case PatternKind::Bitmaps: {
            const std::int64_t* items_first = ix.bit_items.data() + ix.bits_begin[ju];
            const std::int64_t* items_last = ix.bit_items.data() + ix.bits_begin[ju + 1];
            if (items_first == items_last) {
                // No item: every row, up to the last one.
                const std::int64_t tail = ix.n_rows & 63;
                for (std::int64_t w = word_begin; w < word_end; ++w)
                    visit(w, (w + 1 == ix.words && tail != 0) ? (MatrixWord{1} << tail) - 1 : ~MatrixWord{0});
                return;
            }
            // Item bitmaps hold no bit past the last row.
            const MatrixWord* rarest = ix.item_bits.data() + *items_first * ix.words;
            for (std::int64_t w = word_begin; w < word_end; ++w) {
                MatrixWord hit = rarest[w];
                for (const std::int64_t* it = items_first + 1; it != items_last && hit != 0; ++it)
                    hit &= ix.item_bits[static_cast<std::size_t>(*it * ix.words + w)];
                if (hit != 0) visit(w, hit);
            }
            return;
        }
    }
}

// The hit rows of pattern j among rows [64 * word_begin, 64 * word_end),
// ascending, as emit(row).
template <class Emit>
void pattern_hits(const PatternIndex& ix, std::int64_t j, std::int64_t word_begin, std::int64_t word_end, Emit&& emit) {
    for_each_hit_word(ix, j, word_begin, word_end, [&](std::int64_t w, MatrixWord hit) {
        for (; hit != 0; hit &= hit - 1) emit(static_cast<std::int32_t>(64 * w + __builtin_ctzll(hit)));
    });
}

}  // namespace tanvor
