#include "matrix/pattern_index.h"

#include <omp.h>

#include <algorithm>
#include <functional>

#include "core/parallel.h"

namespace tanvor {

namespace {

// Blocks of whole 64-row words, so that blocks never share a bitmap word;
// four per thread, so that a thread that falls behind (a shared machine)
// leaves its later blocks to the others.
struct RowBlocks {
    std::int64_t words = 0;
    std::int64_t count = 1;

    RowBlocks(std::int64_t n_words, bool parallel)
        : words(n_words),
          count(parallel ? std::max<std::int64_t>(
                               1, std::min<std::int64_t>(4 * std::int64_t{team_size()}, n_words))
                         : 1) {}
    std::int64_t first_word(std::int64_t b) const { return words * b / count; }
};

template <class Visit>
void for_each_block_id(const TransactionRows& rows, const RowBlocks& blocks, std::int64_t b, Visit&& visit) {
    const std::int64_t row_end = std::min(64 * blocks.first_word(b + 1), rows.stored);
    for (std::int64_t r = 64 * blocks.first_word(b); r < row_end; ++r) {
        const auto ids = rows.row(r);
        for (const std::int32_t* id = ids.first; id != ids.second; ++id) visit(static_cast<std::int32_t>(r), *id);
    }
}

LoopOptions block_loop(bool parallel) { return LoopOptions{parallel, Schedule::Dynamic, 1}; }

std::int64_t largest_row_id(const TransactionRows& rows, bool parallel) {
    const RowBlocks blocks((rows.stored + 63) / 64, parallel);
    std::vector<std::int64_t> block_max(static_cast<std::size_t>(blocks.count), 0);
    parallel_for(blocks.count, block_loop(parallel), [&](std::int64_t b) {
        std::int64_t m = 0;
        for_each_block_id(rows, blocks, b, [&](std::int32_t, std::int32_t id) { m = std::max<std::int64_t>(m, id); });
        block_max[b] = m;
    });
    return *std::max_element(block_max.begin(), block_max.end());
}

}  // namespace

PatternIndex build_pattern_index(const TransactionRows& rows, std::int64_t n_rows,
                                 const std::vector<PatternEntry>& patterns, bool parallel,
                                 const std::function<void(std::int64_t)>& before_bitmaps) {
    PatternIndex ix;
    ix.n_rows = n_rows;
    ix.words = (n_rows + 63) / 64;
    const std::size_t n_patterns = patterns.size();

    // Ids are looked up in a table up to the largest id a pattern asks for
    // among those a row can hold. An id past the rows' bound (unpickled
    // patterns may carry ids near 2^31) is in no row: its pattern hits
    // nothing, and the table stays the size of what the rows can name.
    const std::int64_t id_bound = rows.id_bound >= 0 ? rows.id_bound : largest_row_id(rows, parallel);
    std::int64_t id_limit = 0;
    for (const auto& p : patterns)
        for (std::int32_t id : p.items)
            if (id <= id_bound) id_limit = std::max<std::int64_t>(id_limit, id);

    // Slots for the ids some pattern asks for, in ascending id order.
    std::vector<std::int32_t> slot_of(static_cast<std::size_t>(id_limit) + 1, -1);
    for (const auto& p : patterns)
        for (std::int32_t id : p.items)
            if (id > 0 && id <= id_limit) slot_of[id] = 0;
    std::int64_t n_slots = 0;
    for (auto& s : slot_of)
        if (s == 0) s = static_cast<std::int32_t>(n_slots++);
    const std::size_t slots = static_cast<std::size_t>(n_slots);

    // Rows per slot and row-block, and the largest id per block. An id
    // listed twice in a row counts once: each block remembers the last row
    // (plus one) it counted per slot.
    const RowBlocks blocks(ix.words, parallel);
    const std::size_t cells = static_cast<std::size_t>(blocks.count) * slots;
    std::vector<std::int64_t> block_rows(cells, 0);
    std::vector<std::int32_t> last_row(cells, 0);
    std::vector<std::int64_t> block_max(static_cast<std::size_t>(blocks.count), 0);
    // Ids 1 .. id_limit in one unsigned comparison: 0 and negative ids wrap
    // past the limit.
    const std::uint32_t id_span = static_cast<std::uint32_t>(id_limit);
    const auto slot_for = [&](std::int32_t id) {
        return static_cast<std::uint32_t>(id) - 1u < id_span ? slot_of[id] : -1;
    };
    parallel_for(blocks.count, block_loop(parallel), [&](std::int64_t b) {
        std::int64_t* counted = block_rows.data() + static_cast<std::size_t>(b) * slots;
        std::int32_t* last = last_row.data() + static_cast<std::size_t>(b) * slots;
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
    const std::int64_t max_row_id = *std::max_element(block_max.begin(), block_max.end());
    before_bitmaps(std::max(max_row_id, id_limit));

    // A row list costs 4 bytes per row, a bitmap 8 bytes per word: the
    // cheaper one is kept. Lists of a slot are laid out block after block,
    // so block_rows becomes each block's first write position.
    std::vector<std::int64_t> slot_rows(slots, 0);
    std::vector<std::int64_t> bitmap_of(slots, -1);
    std::vector<std::int64_t> list_begin(slots + 1, 0);
    std::int64_t n_bitmaps = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        std::int64_t pos = list_begin[s];
        for (std::int64_t b = 0; b < blocks.count; ++b) {
            std::int64_t& cell = block_rows[static_cast<std::size_t>(b) * slots + s];
            slot_rows[s] += cell;
            const std::int64_t n = cell;
            cell = pos;
            pos += n;
        }
        if (4 * slot_rows[s] < 8 * ix.words) {
            list_begin[s + 1] = pos;
        } else {
            list_begin[s + 1] = list_begin[s];
            bitmap_of[s] = n_bitmaps++;
        }
    }
    // Each pattern's slots, rarest first (ties by slot): the AND empties
    // soonest, and a pattern with any row list starts from its shortest list.
    ix.kind.assign(n_patterns, PatternKind::Bitmaps);
    std::vector<std::int64_t> plan_begin(n_patterns + 1, 0);
    std::vector<std::int64_t> plan_slots;
    ix.bits_begin.assign(n_patterns + 1, 0);
    for (std::size_t j = 0; j < n_patterns; ++j) {
        const std::size_t first = plan_slots.size();
        for (std::int32_t id : patterns[j].items) {
            if (id < 0) continue;
            // Id 0 and ids that no row holds: the pattern can hit no row.
            const std::int32_t s = slot_for(id);
            if (s < 0 || slot_rows[s] == 0)
                ix.kind[j] = PatternKind::Never;
            else
                plan_slots.push_back(s);
        }
        if (ix.kind[j] == PatternKind::Never) plan_slots.resize(first);
        const auto begin = plan_slots.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, plan_slots.end(), [&](std::int64_t a, std::int64_t b) {
            const std::int64_t ra = slot_rows[a];
            const std::int64_t rb = slot_rows[b];
            return ra != rb ? ra < rb : a < b;
        });
        plan_slots.erase(std::unique(begin, plan_slots.end()), plan_slots.end());
        plan_begin[j + 1] = static_cast<std::int64_t>(plan_slots.size());
        if (ix.kind[j] == PatternKind::Bitmaps && plan_slots.size() > first &&
            bitmap_of[static_cast<std::size_t>(plan_slots[first])] < 0)
            ix.kind[j] = PatternKind::Listed;
        if (ix.kind[j] == PatternKind::Bitmaps)
            for (std::size_t k = first; k < plan_slots.size(); ++k)
                ix.bit_items.push_back(bitmap_of[static_cast<std::size_t>(plan_slots[k])]);
        ix.bits_begin[j + 1] = static_cast<std::int64_t>(ix.bit_items.size());
    }

    // The id table now names what the fill pass writes: bitmap k as k, row
    // list slot s as -2 - s, nothing as -1.
    for (auto& code : slot_of)
        if (code >= 0) {
            const std::int64_t bitmap = bitmap_of[code];
            code = bitmap >= 0 ? static_cast<std::int32_t>(bitmap) : -2 - code;
        }
    ix.item_bits.assign(static_cast<std::size_t>(n_bitmaps * ix.words), 0);
    std::vector<std::int32_t> list_rows(static_cast<std::size_t>(list_begin[slots]));
    std::fill(last_row.begin(), last_row.end(), 0);
    parallel_for(blocks.count, block_loop(parallel), [&](std::int64_t b) {
        std::int64_t* next = block_rows.data() + static_cast<std::size_t>(b) * slots;
        std::int32_t* last = last_row.data() + static_cast<std::size_t>(b) * slots;
        for_each_block_id(rows, blocks, b, [&](std::int32_t r, std::int32_t id) {
            const std::int32_t code = slot_for(id);
            if (code >= 0) {
                ix.item_bits[static_cast<std::size_t>(code * ix.words + (r >> 6))] |= MatrixWord{1} << (r & 63);
            } else if (code < -1) {
                const std::size_t s = static_cast<std::size_t>(-2 - code);
                if (last[s] == r + 1) return;
                last[s] = r + 1;
                list_rows[static_cast<std::size_t>(next[s]++)] = r;
            }
        });
    });

    // Listed patterns: the rows of the shortest list that hold every other
    // item, counted, then written into place.
    const auto holds = [&](std::int64_t s, std::int32_t r) {
        const std::int64_t bitmap = bitmap_of[s];
        if (bitmap >= 0)
            return ((ix.item_bits[static_cast<std::size_t>(bitmap * ix.words + (r >> 6))] >> (r & 63)) & 1) != 0;
        return std::binary_search(list_rows.begin() + list_begin[s],
                                  list_rows.begin() + list_begin[static_cast<std::size_t>(s) + 1], r);
    };
    const auto listed_hits = [&](std::size_t j, auto&& emit) {
        const std::int64_t* first = plan_slots.data() + plan_begin[j];
        const std::int64_t* last = plan_slots.data() + plan_begin[j + 1];
        const std::size_t s0 = static_cast<std::size_t>(*first);
        for (std::int64_t k = list_begin[s0]; k < list_begin[s0 + 1]; ++k) {
            const std::int32_t r = list_rows[k];
            bool all = true;
            for (const std::int64_t* s = first + 1; s != last && all; ++s) all = holds(*s, r);
            if (all) emit(r);
        }
    };
    ix.hits_begin.assign(n_patterns + 1, 0);
    // Without a listed pattern the two loops would only start the team.
    if (std::find(ix.kind.begin(), ix.kind.end(), PatternKind::Listed) == ix.kind.end()) return ix;
    const LoopOptions pattern_loop{parallel, Schedule::NonmonotonicDynamic, 16};
    parallel_for(static_cast<std::int64_t>(n_patterns), pattern_loop, [&](std::int64_t j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        if (ix.kind[ju] != PatternKind::Listed) return;
        std::int64_t n = 0;
        listed_hits(ju, [&](std::int32_t) { ++n; });
        ix.hits_begin[ju + 1] = n;
    });
    for (std::size_t j = 0; j < n_patterns; ++j) ix.hits_begin[j + 1] += ix.hits_begin[j];
    ix.hit_rows.resize(static_cast<std::size_t>(ix.hits_begin[n_patterns]));
    parallel_for(static_cast<std::int64_t>(n_patterns), pattern_loop, [&](std::int64_t j) {
        const std::size_t ju = static_cast<std::size_t>(j);
        if (ix.kind[ju] != PatternKind::Listed) return;
        std::int32_t* out = ix.hit_rows.data() + ix.hits_begin[ju];
        listed_hits(ju, [&](std::int32_t r) { *out++ = r; });
    });
    return ix;
}

}  // namespace tanvor
