// The items that patterns ask for, numbered: every id 1 .. id_limit that some
// pattern lists gets a slot (slots follow ascending ids), and each pattern
// becomes the list of its slots. The index and the row-block writer of the
// pattern matrix both hold their bitmaps by slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/team.h"
#include "matrix/transaction_rows.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// The code of every id: ids 1 .. span read theirs from the table, every
// other id has the code -1. Loops take their own constant copy, so that the
// table's address and span stay in registers (an int32 store might otherwise
// alias the span) and are never read from another thread's stack.
struct IdCodes {
    const std::int32_t* code = nullptr;
    std::uint32_t span = 0;

    // Ids 1 .. span in one unsigned comparison: 0 and negative ids wrap past
    // the span.
    std::int32_t operator()(std::int32_t id) const {
        return static_cast<std::uint32_t>(id) - 1u < span ? code[id] : -1;
    }
};

struct IdTable {
    std::int64_t id_limit = 0;
    std::vector<std::int32_t> code_of;  // id_limit + 1 entries: the slot, -1 for the ids no pattern asks for
    std::size_t slots = 0;

    IdCodes codes() const { return IdCodes{code_of.data(), static_cast<std::uint32_t>(id_limit)}; }
};

// The largest id the rows can hold: their bound, or without one the
// largest id they hold, read on every thread of the team.
std::int64_t row_id_bound(const TransactionRows& rows, const Team& team);

// Ids are looked up in a table up to the largest id a pattern asks for
// among those a row can hold (up to id_bound). An id past that bound
// (unpickled patterns may carry ids near 2^31) is in no row: its pattern
// hits nothing, and the table stays the size of what the rows can name.
IdTable slot_table(std::int64_t id_bound, const std::vector<PatternEntry>& patterns);

// Each pattern's distinct slots, ascending: slots[begin[j] .. begin[j + 1]).
// A pattern that asks for id 0 or for an id without a slot hits no row
// (`never`, and no slots); one without any id >= 0 hits every row.
struct PatternSlots {
    std::vector<std::int64_t> begin;
    std::vector<std::int64_t> slots;
    std::vector<bool> never;
};

PatternSlots pattern_slots(const std::vector<PatternEntry>& patterns, const IdTable& ids);

}  // namespace tanvor
