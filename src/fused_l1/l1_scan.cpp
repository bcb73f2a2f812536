#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/column_coder.h"
#include "core/memory_guard.h"
#include "core/size_arithmetic.h"
#include "core/team.h"
#include "core/timeout.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

namespace {

// The coder of one column's rows for the scan: code_of(i) is row i's
// 0-based bin, or -1 when the row has none there.
template <class T>
auto row_coder(const L1FitInput<T>& in, const L1ColDesc& desc) {
    const std::size_t j = static_cast<std::size_t>(desc.col);
    const std::vector<std::string>& strs = input_column(in.cat_raw_strs, j);
    const std::vector<bool>& valid = input_column(in.cat_raw_valid, j);
    return [&in, &desc, &strs, &valid](std::int64_t i) {
        const ColumnCoder& coder = desc.coder;
        if (coder.rule == CodeRule::Category) return coder.category_code(strs, valid, static_cast<std::size_t>(i));
        return coder.code(static_cast<double>(in.X.at(i, desc.col)));
    };
}

// The COO comes out pattern by pattern, each pattern's rows ascending, so
// every row of a kept item has its place before any is written: columns fill
// their items' segments independently.
template <class T>
void fill_coo(const L1FitInput<T>& in, const L1Prepared& prep, const std::vector<std::int32_t>& support,
              L1FitResult& result) {
    const std::int64_t n = in.X.rows;
    const std::vector<L1ColDesc>& descs = prep.descs;
    std::vector<std::int64_t> segment(support.size(), -1);
    std::int64_t entries = 0;
    for (std::size_t k = 0; k < result.patterns.size(); ++k) {
        const std::size_t t = static_cast<std::size_t>(result.patterns[k].items[0] - 1);
        segment[t] = entries;
        entries += support[t];
    }
    result.coo_rows.resize(static_cast<std::size_t>(entries));
    result.coo_cols.resize(static_cast<std::size_t>(entries));
    for (std::size_t k = 0; k < result.patterns.size(); ++k) {
        const std::size_t t = static_cast<std::size_t>(result.patterns[k].items[0] - 1);
        std::fill_n(result.coo_cols.begin() + segment[t], support[t], static_cast<std::int32_t>(k));
    }

    std::vector<std::size_t> kept;
    for (std::size_t d = 0; d < descs.size(); ++d)
        for (std::int32_t id : descs[d].bin_item)
            if (id > 0 && segment[id - 1] >= 0) {
                kept.push_back(d);
                break;
            }
    const auto n_kept = static_cast<std::int64_t>(kept.size());
    // Per kept column and bin, the next place of the bin's rows (-1 for a bin
    // whose item is not kept), made here for the workers to advance.
    std::vector<std::int64_t> first_place(kept.size() + 1, 0);
    for (std::size_t c = 0; c < kept.size(); ++c)
        first_place[c + 1] = first_place[c] + static_cast<std::int64_t>(descs[kept[c]].bin_item.size());
    std::vector<std::int64_t> places(static_cast<std::size_t>(first_place.back()), -1);
    for (std::size_t c = 0; c < kept.size(); ++c) {
        const std::vector<std::int32_t>& bin_item = descs[kept[c]].bin_item;
        for (std::size_t b = 0; b < bin_item.size(); ++b)
            if (bin_item[b] > 0) places[static_cast<std::size_t>(first_place[c]) + b] = segment[bin_item[b] - 1];
    }
    const Team team(n_kept >= 2);
    team.run(n_kept, Schedule::Dynamic, 1, [&](std::int64_t c) {
        const std::size_t d = kept[c];
        const L1ColDesc& desc = descs[d];
        std::int64_t* next = places.data() + first_place[c];
        std::int32_t* rows = result.coo_rows.data();
        const std::int64_t offset = prep.desc_code_offset[d];
        if (offset >= 0) {
            const std::uint8_t* codes = prep.stored_codes.data() + offset;
            for (std::int64_t i = 0; i < n; ++i) {
                const std::uint8_t code = codes[i];
                if (code == kNoStoredCode) continue;
                std::int64_t& at = next[code];
                if (at >= 0) rows[at++] = static_cast<std::int32_t>(i);
            }
            return;
        }
        const auto code_of = row_coder(in, desc);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t code = code_of(i);
            if (code < 0 || code >= desc.nb) continue;
            std::int64_t& at = next[code];
            if (at >= 0) rows[at++] = static_cast<std::int32_t>(i);
        }
    });
}

}  // namespace

template <class T>
void scan_and_select_l1(const L1FitInput<T>& in, L1Prepared& prep, L1FitResult& result) {
    const std::int64_t n = in.X.rows;
    const std::int32_t n32 = static_cast<std::int32_t>(n);
    TransactionDataCpp& td = prep.td;
    const std::vector<L1ColDesc>& descs = prep.descs;
    ensure_native_memory_available(saturating_mul_size_t(8 * static_cast<std::uint64_t>(n), descs.size()),
                                   "prepare_and_mine_l1 item TID/COO buffers", kMemoryGuardFraction);

    const std::size_t n_items = static_cast<std::size_t>(prep.n_items);
    const std::vector<std::int32_t>& class_counts = prep.labels.class_counts;
    const std::size_t k_cls = class_counts.size();
    L1ItemCounts items;
    items.support.assign(n_items, 0);
    items.class_counts.assign(n_items * k_cls, 0);

    // The stored columns are counted from their codes here rather than by the
    // column stage, so this table is the only bin-by-class table the fit ever
    // holds. A column's items are its own, so no count has two writers; the
    // columns go to the threads in blocks, so neighbours, whose rows of counts
    // can share a cache line, are counted on one thread.
    std::vector<std::size_t> stored;
    std::vector<std::size_t> coded;
    for (std::size_t d = 0; d < descs.size(); ++d) (prep.desc_code_offset[d] >= 0 ? stored : coded).push_back(d);
    const auto n_stored = static_cast<std::int64_t>(stored.size());
    const Team team(n_stored >= 2);
    team.run(n_stored, Schedule::Static, 1, [&](std::int64_t c) {
        const L1ColDesc& desc = descs[stored[c]];
        const std::uint8_t* codes = prep.stored_codes.data() + prep.desc_code_offset[stored[c]];
        // Per code, its item's row of class counts: null for a bin without an
        // item and for kNoStoredCode (a stored column has fewer bins).
        std::array<std::int32_t*, 256> row_of{};
        std::array<std::int32_t, 256> bin_support{};
        for (std::int32_t b = 0; b < desc.nb; ++b)
            if (desc.bin_item[b] > 0)
                row_of[b] = items.class_counts.data() + static_cast<std::size_t>(desc.bin_item[b] - 1) * k_cls;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint8_t code = codes[i];
            std::int32_t* row = row_of[code];
            if (row == nullptr) continue;
            ++bin_support[code];
            const std::int32_t c_label = prep.labels.cls[i];
            if (c_label >= 0) ++row[c_label];
        }
        for (std::int32_t b = 0; b < desc.nb; ++b)
            if (desc.bin_item[b] > 0) items.support[static_cast<std::size_t>(desc.bin_item[b] - 1)] = bin_support[b];
    });
    std::int64_t rows_seen = 0;
    for (std::size_t d : coded) {
        const L1ColDesc& desc = descs[d];
        const auto code_of = row_coder(in, desc);
        for (std::int64_t i = 0; i < n; ++i) {
            // The clock is read before every 256th row only.
            if (prep.deadline.active && ++rows_seen % 256 == 0)
                check_timeout_deadline(prep.deadline, "prepare_and_mine_l1 scan");
            const std::int32_t code = code_of(i);
            if (code < 0 || code >= desc.nb) continue;
            const std::int32_t id = desc.bin_item[code];
            if (id <= 0) continue;
            const std::size_t t = static_cast<std::size_t>(id - 1);
            ++items.support[t];
            const std::int32_t c_label = prep.labels.cls[i];
            if (c_label >= 0) ++items.class_counts[t * k_cls + static_cast<std::size_t>(c_label)];
        }
    }
    td.RIU = item_utility_sums(td.item_iu, items.support);
    td.item_twu = td.RIU;

    items.riu = td.RIU;
    result.patterns = select_l1_patterns(items, class_counts, n32, in.K, in.G);
    fill_coo(in, prep, items.support, result);
    result.td = std::move(td);
}

template void scan_and_select_l1<double>(const L1FitInput<double>&, L1Prepared&, L1FitResult&);
template void scan_and_select_l1<float>(const L1FitInput<float>&, L1Prepared&, L1FitResult&);

}  // namespace tanvor
