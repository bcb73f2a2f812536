#include "matrix/pattern_index.h"

#include <algorithm>
#include <functional>

#include "matrix/pattern_slots.h"

namespace tanvor {

namespace {

// Blocks of whole 64-row words, so that blocks never share a bitmap word;
// four per thread, so that a thread that falls behind (a shared machine)
// leaves its later blocks to the others.
struct RowBlocks {
    std::int64_t words = 0;
    std::int64_t count = 1;

    RowBlocks(std::int64_t n_words, const Team& team) : words(n_words), count(team.pieces(n_words, 4)) {}
    std::int64_t first_word(std::int64_t b) const { return words * b / count; }
};

template <class Visit>
void for_each_block_id(const TransactionRows& rows, const RowBlocks& blocks, std::int64_t b, Visit&& visit) {
    rows.for_each_id(64 * blocks.first_word(b), 64 * blocks.first_word(b + 1), visit);
}

// Per row block and slot (block-major, `stride` cells a block), the rows
// holding the slot's id; block_rows later turns into write positions, and
// last_row is the blocks' scratch of both passes over the rows.
struct BlockCounts {
    std::vector<std::int64_t> block_rows;
    std::vector<std::int32_t> last_row;
    std::size_t stride = 0;
    std::int64_t largest_id = 0;  // in any row

    std::int64_t* rows_of(std::int64_t b) { return block_rows.data() + static_cast<std::size_t>(b) * stride; }
    std::int32_t* last_of(std::int64_t b) { return last_row.data() + static_cast<std::size_t>(b) * stride; }
};

// Cells past the slots that keep the scratch of two blocks at least 256
// bytes apart: a row's ids reach the first and the last slots alike, so
// blocks counted at the same time would otherwise write, on nearly every
// row, cache lines that they share or that the prefetchers fetch together.
constexpr std::size_t kBlockCellPad = 64;

// An id listed twice in a row counts once: each block remembers the last
// row (plus one) it counted per slot.
BlockCounts count_block_rows(const TransactionRows& rows, const RowBlocks& blocks, const IdTable& ids,
                             const Team& team) {
    const IdCodes codes = ids.codes();
    BlockCounts counts;
    counts.stride = ids.slots + kBlockCellPad;
    const std::size_t cells = static_cast<std::size_t>(blocks.count) * counts.stride;
    counts.block_rows.assign(cells, 0);
    counts.last_row.assign(cells, 0);
    std::vector<std::int64_t> block_max(static_cast<std::size_t>(blocks.count), 0);
    team.run(blocks.count, Schedule::Dynamic, 1, [&](std::int64_t b) {
        const IdCodes slot_for = codes;
        std::int64_t* counted = counts.rows_of(b);
        std::int32_t* last = counts.last_of(b);
        std::int32_t largest = 0;
        for_each_block_id(rows, blocks, b, [&](std::int32_t r, std::int32_t id) {
            largest = std::max(largest, id);
            const std::int32_t s = slot_for(id);
            if (s >= 0 && last[s] != r + 1) {
                last[s] = r + 1;
                ++counted[s];
            }
        });
        block_max[b] = largest;
    });
    counts.largest_id = *std::max_element(block_max.begin(), block_max.end());
    return counts;
}

// The row lists of all list slots, one after the other.
using ItemRowList = std::vector<std::int32_t, UninitializedAllocator<std::int32_t>>;

// How each slot's rows are stored: as bitmap bitmap_of[s], or, when that
// is -1, as the ascending row list list_rows[list_begin[s] .. list_begin[s + 1]).
struct SlotLayout {
    std::vector<std::int64_t> slot_rows;  // rows holding the slot's id
    std::vector<std::int64_t> bitmap_of;
    std::vector<std::int64_t> list_begin;
    std::int64_t n_bitmaps = 0;
};

// A row list costs 4 bytes per row, a bitmap 8 bytes per word: the
// cheaper one is kept. Lists of a slot are laid out block after block,
// so block_rows becomes each block's first write position.
SlotLayout choose_layout(BlockCounts& counts, const RowBlocks& blocks, std::size_t slots, std::int64_t words) {
    SlotLayout layout;
    layout.slot_rows.assign(slots, 0);
    layout.bitmap_of.assign(slots, -1);
    layout.list_begin.assign(slots + 1, 0);
    for (std::size_t s = 0; s < slots; ++s) {
        std::int64_t pos = layout.list_begin[s];
        for (std::int64_t b = 0; b < blocks.count; ++b) {
            std::int64_t& cell = counts.rows_of(b)[s];
            layout.slot_rows[s] += cell;
            const std::int64_t n = cell;
            cell = pos;
            pos += n;
        }
        if (4 * layout.slot_rows[s] < 8 * words) {
            layout.list_begin[s + 1] = pos;
        } else {
            layout.list_begin[s + 1] = layout.list_begin[s];
            layout.bitmap_of[s] = layout.n_bitmaps++;
        }
    }
    return layout;
}

// Pattern j's distinct slots, rarest first: slots[begin[j] .. begin[j + 1]).
struct PatternPlans {
    std::vector<std::int64_t> begin;
    std::vector<std::int64_t> slots;
};

// Each pattern's slots, rarest first (ties by slot): the AND empties
// soonest, and a pattern with any row list starts from its shortest list.
// Sets every pattern's kind and the bitmaps of the bitmap patterns.
PatternPlans plan_patterns(const std::vector<PatternEntry>& patterns, const IdTable& ids, const SlotLayout& layout,
                           PatternIndex& ix) {
    const PatternSlots by_pattern = pattern_slots(patterns, ids);
    const std::size_t n_patterns = patterns.size();
    const std::vector<std::int64_t>& slot_rows = layout.slot_rows;
    ix.kind.assign(n_patterns, PatternKind::Bitmaps);
    PatternPlans plans;
    plans.begin.assign(n_patterns + 1, 0);
    std::vector<std::int64_t>& plan_slots = plans.slots;
    ix.bits_begin.assign(n_patterns + 1, 0);
    for (std::size_t j = 0; j < n_patterns; ++j) {
        const std::size_t first = plan_slots.size();
        const auto own_first = by_pattern.slots.begin() + by_pattern.begin[j];
        const auto own_last = by_pattern.slots.begin() + by_pattern.begin[j + 1];
        // An id that no row holds: the pattern can hit no row.
        if (by_pattern.never[j] || std::any_of(own_first, own_last, [&](std::int64_t s) { return slot_rows[s] == 0; }))
            ix.kind[j] = PatternKind::Never;
        else
            plan_slots.insert(plan_slots.end(), own_first, own_last);
        const auto begin = plan_slots.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, plan_slots.end(), [&](std::int64_t a, std::int64_t b) {
            const std::int64_t ra = slot_rows[a];
            const std::int64_t rb = slot_rows[b];
            return ra != rb ? ra < rb : a < b;
        });
        plans.begin[j + 1] = static_cast<std::int64_t>(plan_slots.size());
        if (ix.kind[j] == PatternKind::Bitmaps && plan_slots.size() > first &&
            layout.bitmap_of[static_cast<std::size_t>(plan_slots[first])] < 0)
            ix.kind[j] = PatternKind::Listed;
        if (ix.kind[j] == PatternKind::Bitmaps)
            for (std::size_t k = first; k < plan_slots.size(); ++k)
                ix.bit_items.push_back(layout.bitmap_of[static_cast<std::size_t>(plan_slots[k])]);
        ix.bits_begin[j + 1] = static_cast<std::int64_t>(ix.bit_items.size());
    }
    return plans;
}

// The id table is recoded to name what the fill pass writes: bitmap k as
// k, row list slot s as -2 - s, nothing as -1. Each block then clears its
// words of every bitmap, sets its rows' bits in ix.item_bits and writes its
// rows into the row lists, which are returned, from its positions in
// counts.block_rows. The blocks own every word and list position between
// them, so neither array is cleared beforehand: that would be a pass over
// all the bitmaps on one thread.
ItemRowList fill_item_rows(const TransactionRows& rows, const RowBlocks& blocks, const SlotLayout& layout,
                           BlockCounts& counts, IdTable& ids, const Team& team, PatternIndex& ix) {
    for (auto& code : ids.code_of)
        if (code >= 0) {
            const std::int64_t bitmap = layout.bitmap_of[code];
            code = bitmap >= 0 ? static_cast<std::int32_t>(bitmap) : -2 - code;
        }
    const IdCodes codes = ids.codes();
    const std::size_t slots = ids.slots;
    ix.item_bits.resize(static_cast<std::size_t>(layout.n_bitmaps * ix.words));
    ItemRowList list_rows(static_cast<std::size_t>(layout.list_begin[slots]));
    team.run(blocks.count, Schedule::Dynamic, 1, [&](std::int64_t b) {
        // In locals of the block, so that the loop need not reload them
        // after every store.
        const IdCodes fill_code = codes;
        MatrixWord* const bits = ix.item_bits.data();
        const std::int64_t words = ix.words;
        const std::int64_t word_begin = blocks.first_word(b);
        const std::int64_t word_end = blocks.first_word(b + 1);
        for (std::int64_t k = 0; k < layout.n_bitmaps; ++k)
            std::fill(bits + k * words + word_begin, bits + k * words + word_end, MatrixWord{0});
        std::int64_t* next = counts.rows_of(b);
        std::int32_t* last = counts.last_of(b);
        std::fill(last, last + slots, 0);
        for_each_block_id(rows, blocks, b, [&](std::int32_t r, std::int32_t id) {
            const std::int32_t code = fill_code(id);
            if (code >= 0) {
                bits[code * words + (r >> 6)] |= MatrixWord{1} << (r & 63);
            } else if (code < -1) {
                const std::size_t s = static_cast<std::size_t>(-2 - code);
                if (last[s] == r + 1) return;
                last[s] = r + 1;
                list_rows[static_cast<std::size_t>(next[s]++)] = r;
            }
        });
    });
    return list_rows;
}

// Listed patterns: the rows of the shortest list that hold every other
// item, counted, then written into place.
void store_listed_hits(const PatternPlans& plans, const SlotLayout& layout, const ItemRowList& list_rows,
                       const Team& team, PatternIndex& ix) {
    const std::size_t n_patterns = ix.kind.size();
    const auto holds = [&](std::int64_t s, std::int32_t r) {
        const std::int64_t bitmap = layout.bitmap_of[s];
        if (bitmap >= 0)
            return ((ix.item_bits[static_cast<std::size_t>(bitmap * ix.words + (r >> 6))] >> (r & 63)) & 1) != 0;
        return std::binary_search(list_rows.begin() + layout.list_begin[s],
                                  list_rows.begin() + layout.list_begin[static_cast<std::size_t>(s) + 1], r);
    };
    const auto listed_hits = [&](std::size_t j, auto&& emit) {
        const std::int64_t* first = plans.slots.data() + plans.begin[j];
        const std::int64_t* last = plans.slots.data() + plans.begin[j + 1];
        const std::size_t s0 = static_cast<std::size_t>(*first);
        for (std::int64_t k = layout.list_begin[s0]; k < layout.list_begin[s0 + 1]; ++k) {
            const std::int32_t r = list_rows[k];
            bool all = true;
            for (const std::int64_t* s = first + 1; s != last && all; ++s) all = holds(*s, r);
            if (all) emit(r);
        }
    };
    ix.hits_begin.assign(n_patterns + 1, 0);
    // Without a listed pattern the two loops would only start the team.
    if (std::find(ix.kind.begin(), ix.kind.end(), PatternKind::Listed) == ix.kind.end()) return;
    team.run(static_cast<std::int64_t>(n_patterns), Schedule::NonmonotonicDynamic, 16, [&](std::int64_t j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        if (ix.kind[ju] != PatternKind::Listed) return;
        std::int64_t n = 0;
        listed_hits(ju, [&](std::int32_t) { ++n; });
        ix.hits_begin[ju + 1] = n;
    });
    for (std::size_t j = 0; j < n_patterns; ++j) ix.hits_begin[j + 1] += ix.hits_begin[j];
    ix.hit_rows.resize(static_cast<std::size_t>(ix.hits_begin[n_patterns]));
    team.run(static_cast<std::int64_t>(n_patterns), Schedule::NonmonotonicDynamic, 16, [&](std::int64_t j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        if (ix.kind[ju] != PatternKind::Listed) return;
        std::int32_t* out = ix.hit_rows.data() + ix.hits_begin[ju];
        listed_hits(ju, [&](std::int32_t r) { *out++ = r; });
    });
}

}  // namespace

PatternIndex build_pattern_index(const TransactionRows& rows, std::int64_t n_rows,
                                 const std::vector<PatternEntry>& patterns, const Team& team,
                                 const std::function<void(std::int64_t)>& before_bitmaps) {
    PatternIndex ix;
    ix.n_rows = n_rows;
    ix.words = (n_rows + 63) / 64;
    IdTable ids = slot_table(row_id_bound(rows, team), patterns);
    const RowBlocks blocks(ix.words, team);
    BlockCounts counts = count_block_rows(rows, blocks, ids, team);
    before_bitmaps(std::max(counts.largest_id, ids.id_limit));
    const SlotLayout layout = choose_layout(counts, blocks, ids.slots, ix.words);
    const PatternPlans plans = plan_patterns(patterns, ids, layout, ix);
    const ItemRowList list_rows = fill_item_rows(rows, blocks, layout, counts, ids, team, ix);
    store_listed_hits(plans, layout, list_rows, team, ix);
    return ix;
}

}  // namespace tanvor
