// The pair loop shared by candidate scoring and interaction selection: every
// pair of source columns is scored on its own, so a block of pairs is scored
// on all threads, each pair into its own slot, and the calling thread then
// takes the slots in the natural pair order. Whatever the taker accumulates
// (an output list, a bounded heap, best scores with strict comparisons) is
// therefore what one thread visiting the pairs in order would build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/team.h"

namespace tanvor {

// left < right; the natural order is left ascending, then right ascending.
struct ColumnPair {
    std::int64_t left = 0;
    std::int64_t right = 0;
};

// Pairs scored between two takes: about 4 MiB of slots, so that a block keeps
// every thread busy for many pairs (each block ends at a barrier, and a thread
// descheduled on a busy machine holds the others there) while the slots held
// at once stay small whatever p is.
template <class Slot>
constexpr std::int64_t column_pair_block() {
    constexpr std::int64_t by_bytes = static_cast<std::int64_t>((std::size_t{4} << 20) / sizeof(Slot));
    return by_bytes > 1024 ? by_bytes : 1024;
}

// Below this many rows x units (pairs, or columns to code) a loop is cheaper
// on one thread than with a team started for it.
constexpr std::int64_t kParallelRowWorkMin = 1 << 15;

// Whether a loop over `units` units of `rows` rows each pays for a team.
bool row_work_pays_for_team(std::int64_t units, std::int64_t rows);

// Visits every pair (left < right) of p columns that wanted(left, right)
// admits: score(pair, slot) fills a slot on a thread of `team`, then
// take(pair, slot) runs on the calling thread, in pair order. score must
// overwrite the whole slot: slots are reused block to block.
template <class Slot, class Wanted, class Score, class Take>
void for_each_column_pair(std::int64_t p, const Team& team, Wanted&& wanted, Score&& score, Take&& take) {
    constexpr std::int64_t block_pairs = column_pair_block<Slot>();
    // Both grow on the calling thread, up to one block.
    std::vector<ColumnPair> block;
    std::vector<Slot> slots;
    const auto run_block = [&] {
        if (slots.size() < block.size()) slots.resize(block.size());
        team.run(static_cast<std::int64_t>(block.size()), Schedule::Dynamic, 1,
                 [&](std::int64_t k) { score(block[k], slots[k]); });
        for (std::size_t k = 0; k < block.size(); ++k) take(block[k], slots[k]);
        block.clear();
    };
    for (std::int64_t i = 0; i + 1 < p; ++i) {
        for (std::int64_t j = i + 1; j < p; ++j) {
            if (!wanted(i, j)) continue;
            block.push_back({i, j});
            if (static_cast<std::int64_t>(block.size()) == block_pairs) run_block();
        }
    }
    if (!block.empty()) run_block();
}

}  // namespace tanvor
