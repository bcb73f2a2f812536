#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/bin_code.h"
#include "core/memory_guard.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

namespace {

// The row's 0-based bin in one column, or -1 when the row has none there.
template <class T>
std::int32_t row_code(const L1FitInput<T>& in, const L1ColDesc& desc, std::int64_t i) {
    if (desc.is_cat) {
        if (!desc.cached_codes.empty()) return desc.cached_codes[static_cast<std::size_t>(i)];
        const std::size_t j = static_cast<std::size_t>(desc.col);
        if (in.cat_raw_strs.empty() || in.cat_raw_strs[j].empty() || in.cat_raw_valid.empty() ||
            in.cat_raw_valid[j].empty() || !in.cat_raw_valid[j][static_cast<std::size_t>(i)])
            return -1;
        const auto found = desc.cat_code.find(in.cat_raw_strs[j][static_cast<std::size_t>(i)]);
        return found == desc.cat_code.end() ? -1 : found->second;
    }
    const double x = static_cast<double>(in.X.at(i, desc.col));
    if (!std::isfinite(x)) return -1;
    if (desc.is_adaptive) return clamped_edge_bin_code(desc.raw_edges.data(), desc.raw_edges.size(), desc.nb, x);
    if (desc.is_precoded) return precoded_bin_code(x, desc.nb);
    // Scaled exactly as preparation and test coding scale, so training and
    // test rows of a column with a tiny range land in the same bins.
    const double v = desc.is_int ? x : scaled_value(x, desc.col_min, desc.col_range);
    return clamped_edge_bin_code(desc.edges.data(), desc.edges.size(), desc.nb, v);
}

}  // namespace

template <class T>
void scan_and_select_l1(const L1FitInput<T>& in, L1Prepared& prep, L1FitResult& result) {
    const std::int64_t n = in.X.rows;
    const std::int32_t n32 = static_cast<std::int32_t>(n);
    TransactionDataCpp& td = prep.td;
    const std::vector<L1ColDesc>& descs = prep.descs;
    ensure_native_memory_available(8ULL * static_cast<std::uint64_t>(n) * descs.size(),
                                   "prepare_and_mine_l1 item TID/COO buffers", 0.9);

    const std::size_t n_items = static_cast<std::size_t>(prep.n_items);
    const std::vector<std::int32_t>& class_counts = prep.labels.class_counts;
    const std::size_t k_cls = class_counts.size();
    L1ItemCounts items;
    items.support.assign(n_items, 0);
    items.class_counts.assign(n_items * k_cls, 0);
    std::vector<std::vector<std::int32_t>> item_rows(n_items);

    std::int64_t rows_seen = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // The clock is read before every 256th row only.
        if (prep.deadline.active && ++rows_seen % 256 == 0)
            check_timeout_deadline(prep.deadline, "prepare_and_mine_l1 scan");
        const std::int32_t c_label = prep.labels.cls[static_cast<std::size_t>(i)];
        for (const L1ColDesc& desc : descs) {
            const std::int32_t code = row_code(in, desc, i);
            if (code < 0 || code >= desc.nb) continue;
            const std::int32_t id = desc.bin_item[static_cast<std::size_t>(code)];
            if (id <= 0) continue;
            const std::size_t t = static_cast<std::size_t>(id - 1);
            ++items.support[t];
            if (c_label >= 0) ++items.class_counts[t * k_cls + static_cast<std::size_t>(c_label)];
            item_rows[t].push_back(static_cast<std::int32_t>(i));
        }
    }
    td.RIU = item_utility_sums(td.item_iu, items.support);
    td.item_twu = td.RIU;

    items.riu = td.RIU;
    result.patterns = select_l1_patterns(items, class_counts, n32, in.K, in.G);
    std::size_t entries = 0;
    for (const PatternEntry& e : result.patterns) entries += item_rows[static_cast<std::size_t>(e.items[0] - 1)].size();
    result.coo_rows.reserve(entries);
    result.coo_cols.reserve(entries);
    for (std::size_t k = 0; k < result.patterns.size(); ++k) {
        const std::vector<std::int32_t>& rows = item_rows[static_cast<std::size_t>(result.patterns[k].items[0] - 1)];
        result.coo_rows.insert(result.coo_rows.end(), rows.begin(), rows.end());
        result.coo_cols.insert(result.coo_cols.end(), rows.size(), static_cast<std::int32_t>(k));
    }
    result.td = std::move(td);
}

template void scan_and_select_l1<double>(const L1FitInput<double>&, L1Prepared&, L1FitResult&);
template void scan_and_select_l1<float>(const L1FitInput<float>&, L1Prepared&, L1FitResult&);

}  // namespace tanvor
