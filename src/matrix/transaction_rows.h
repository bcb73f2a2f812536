// The rows of a pattern matrix as item-id lists, and the 64-bit words in
// which the builders hold one bit per row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tanvor {

using MatrixWord = std::uint64_t;

// The record's nested transactions, or a flat row-major block with a length
// per row (coded test rows). Rows at or past `stored` are empty; ids <= 0
// form no item. No row holds an id above `id_bound`; when it is -1 the
// builders find the largest id by a pass.
struct TransactionRows {
    const std::vector<std::vector<std::int32_t>>* nested = nullptr;
    const std::int32_t* flat = nullptr;
    const std::int32_t* flat_lengths = nullptr;
    std::int64_t flat_stride = 0;
    std::int64_t stored = 0;
    std::int64_t id_bound = -1;

    std::pair<const std::int32_t*, const std::int32_t*> row(std::int64_t r) const {
        if (nested != nullptr) {
            const auto& ids = (*nested)[r];
            return {ids.data(), ids.data() + ids.size()};
        }
        const std::int32_t* first = flat + r * flat_stride;
        return {first, first + flat_lengths[r]};
    }

    // visit(r, id) for every id of rows [row_begin, row_end) below `stored`,
    // rows ascending, each row's ids in stored order.
    template <class Visit>
    void for_each_id(std::int64_t row_begin, std::int64_t row_end, Visit&& visit) const {
        const std::int64_t end = std::min(row_end, stored);
        for (std::int64_t r = row_begin; r < end; ++r) {
            const auto ids = row(r);
            for (const std::int32_t* id = ids.first; id != ids.second; ++id) visit(static_cast<std::int32_t>(r), *id);
        }
    }
};

}  // namespace tanvor
