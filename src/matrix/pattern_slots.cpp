/*
 * Numbers the item ids that patterns ask for and turns each pattern into a sorted list of those
 * numbers. row_id_bound gives the largest id a row can hold. slot_table numbers, in ascending
 * order, the asked-for ids up to that bound. pattern_slots then reads each pattern's ids through
 * that table, so the table must be built first from the same pattern list.
 */
#include "matrix/pattern_slots.h"

#include <algorithm>

namespace tanvor {

namespace {

// Block b covers the stored rows from stored*b/n_blocks up to stored*(b+1)/n_blocks, so the blocks
// are contiguous and together cover every stored row. Each block writes only its own entry of
// block_max, so the threads share no counter.
std::int64_t largest_row_id(const TransactionRows& rows, const Team& team) {
    // Four blocks a thread, so that a thread that falls behind leaves its
    // later blocks to the others.
    const std::int64_t n_blocks = team.pieces(rows.stored, 4);
    std::vector<std::int64_t> block_max(static_cast<std::size_t>(n_blocks), 0);
    team.run(n_blocks, Schedule::Dynamic, 1, [&](std::int64_t b) {
        std::int32_t m = 0;
        rows.for_each_id(rows.stored * b / n_blocks, rows.stored * (b + 1) / n_blocks,
                         [&](std::int32_t, std::int32_t id) { m = std::max(m, id); });
        block_max[b] = m;
    });
    return *std::max_element(block_max.begin(), block_max.end());
}

}  // namespace

std::int64_t row_id_bound(const TransactionRows& rows, const Team& team) {
    return rows.id_bound >= 0 ? rows.id_bound : largest_row_id(rows, team);
}

IdTable slot_table(std::int64_t id_bound, const std::vector<PatternEntry>& patterns) {
    IdTable ids;
    for (const auto& p : patterns)
        for (std::int32_t id : p.items)
            if (id <= id_bound) ids.id_limit = std::max<std::int64_t>(ids.id_limit, id);
    ids.code_of.assign(static_cast<std::size_t>(ids.id_limit) + 1, -1);
    for (const auto& p : patterns)
        for (std::int32_t id : p.items)
            if (id > 0 && id <= ids.id_limit) ids.code_of[id] = 0;
    std::int64_t n_slots = 0;
    for (auto& s : ids.code_of)
        if (s == 0) s = static_cast<std::int32_t>(n_slots++);
    ids.slots = static_cast<std::size_t>(n_slots);
    return ids;
}

PatternSlots pattern_slots(const std::vector<PatternEntry>& patterns, const IdTable& ids) {
    const IdCodes slot_for = ids.codes();
    PatternSlots plans;
    plans.begin.assign(patterns.size() + 1, 0);
    plans.never.assign(patterns.size(), false);
    for (std::size_t j = 0; j < patterns.size(); ++j) {
        const std::size_t first = plans.slots.size();
        for (std::int32_t id : patterns[j].items) {
            if (id < 0) continue;
            const std::int32_t s = slot_for(id);
            if (s < 0)
                plans.never[j] = true;
            else
                plans.slots.push_back(s);
        }
        // A never pattern drops the slots it already pushed, so the next pattern's range starts
        // right after the last kept slot.
        if (plans.never[j]) plans.slots.resize(first);
        const auto begin = plans.slots.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, plans.slots.end());
        // Repeated ids of one pattern collapse to a single slot here.
        plans.slots.erase(std::unique(begin, plans.slots.end()), plans.slots.end());
        plans.begin[j + 1] = static_cast<std::int64_t>(plans.slots.size());
    }
    return plans;
}

}  // namespace tanvor
