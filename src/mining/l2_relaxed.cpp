#include "mining/l2_relaxed.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/deadline.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/ig_ranking.h"
#include "mining/l2_common.h"

namespace tanvor {

namespace {

// The IG twin of l2_save: the pool is keyed, and its threshold kept, on IG.
void l2_save_by_ig(std::vector<PatternEntry>& pool, double& threshold, std::int32_t capacity,
                   std::vector<std::int32_t> items, double utility, double ig) {
    topk_offer(pool, threshold, static_cast<std::size_t>(capacity), PatternEntry{utility, std::move(items), ig},
               pattern_ig_key);
}

// By item id: whether the item's source column is one of relaxed_cols.
std::vector<char> relaxed_item_flags(const std::vector<std::int32_t>& item_col,
                                     const std::vector<std::int32_t>& relaxed_cols, std::size_t n_items) {
    std::vector<char> flags(n_items + 1, 0);
    if (relaxed_cols.empty() || item_col.empty()) return flags;
    const std::unordered_set<std::int32_t> cols(relaxed_cols.begin(), relaxed_cols.end());
    const std::size_t known = std::min(n_items, item_col.size());
    for (std::size_t i = 0; i < known; ++i) flags[i + 1] = cols.count(item_col[i]) != 0 ? 1 : 0;
    return flags;
}

struct Pools {
    std::vector<PatternEntry> ordinary;  // keyed on utility; its threshold is thr
    std::vector<PatternEntry> relaxed;   // keyed on IG
    std::int32_t ordinary_capacity = 0;
    std::int32_t relaxed_capacity = 0;
    double thr = 0.0;
    double ig_thr = -std::numeric_limits<double>::infinity();

    void offer_relaxed(std::vector<std::int32_t> items, double utility, double ig) {
        // No threshold or gain gate here: only a positive utility.
        if (relaxed_capacity >= 1 && utility > 0.0)
            l2_save_by_ig(relaxed, ig_thr, relaxed_capacity, std::move(items), utility, ig);
    }
    void offer_ordinary(std::vector<std::int32_t> items, double utility, double ig, double G) {
        if (ordinary_capacity >= 1 && utility > 0.0 && utility >= thr && ig > G)
            l2_save(ordinary, thr, ordinary_capacity, std::move(items), utility, ig);
    }
};

// Fills the pools; returns false when the deadline passed during the scan, in
// which case the caller returns empty results.
bool mine_relaxed_pairs(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s,
                        Pools& pools) {
    TimeoutTicker ticker{deadline_after(timeout_s)};
    const std::size_t n_items = td.item_twu.size();
    const std::vector<char> relaxed = relaxed_item_flags(td.item_col, relaxed_cols, n_items);
    auto is_relaxed = [&](std::int32_t id) {
        return id >= 0 && static_cast<std::size_t>(id) < relaxed.size() && relaxed[id] != 0;
    };

    // The seed uses the full K, also when a quota shrinks the ordinary pool.
    pools.thr = td.riu_thresh(K);
    const Candidates cand = select_candidates(td.item_twu, pools.thr, is_relaxed);
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    if (m == 0) return true;

    std::vector<double> pair_twu;
    std::vector<double> pair_util;
    const bool eucs_on = l2_configure_eucs(td.transactions, cand.rank, m, pair_twu, pair_util);

    const std::size_t width = class_count_width(ytrain, n_cls);
    const std::vector<std::int32_t> row_class = row_classes(ytrain, td.transactions.size(), n_cls);
    const std::vector<std::int32_t> totals = class_totals(ytrain, width);
    const std::int64_t n = static_cast<std::int64_t>(ytrain.size());
    const double h_all = n >= 1 ? miner_entropy(totals.data(), width, n) : 0.0;

    std::vector<L2UL> lists(static_cast<std::size_t>(m));
    std::vector<char> list_relaxed(static_cast<std::size_t>(m), 0);
    for (std::int32_t r = 0; r < m; ++r) {
        lists[r].item = cand.ids[r];
        list_relaxed[r] = is_relaxed(cand.ids[r]) ? 1 : 0;
    }
    std::vector<std::int32_t> class_counts(static_cast<std::size_t>(m) * width, 0);

    std::vector<std::int32_t> scratch_ranks;
    std::vector<std::int32_t> scratch_cols;
    const bool scanned = scan_candidate_rows(td, cand.rank, ticker, [&](std::size_t t, const ProjectedRow& row) {
        if (eucs_on)
            l2_update_eucs_for_active(row, cand.rank, td.item_col, m, pair_twu, pair_util, scratch_ranks,
                                      scratch_cols);
        const std::int32_t cls = row_class[t];
        double ru = 0.0;
        for (std::size_t p = row.size(); p-- > 0;) {
            const std::size_t r = static_cast<std::size_t>(cand.rank[row[p].first]);
            const double u = row[p].second;
            L2UL& ul = lists[r];
            ul.sum_iu += u;
            ul.sum_ru += ru;
            ul.tids.push_back(static_cast<std::int32_t>(t));
            ul.iu.push_back(u);
            if (cls >= 0) ++class_counts[r * width + static_cast<std::size_t>(cls)];
            ru += u;
        }
    });
    if (!scanned) return false;

    std::vector<std::int32_t> rest(width);
    for (std::size_t r = 0; r < lists.size(); ++r) {
        lists[r].ig = l2_ig_against_all(class_counts.data() + r * width,
                                        static_cast<std::int64_t>(lists[r].tids.size()), totals, n, h_all,
                                        rest.data());
    }

    pools.ordinary.reserve(heap_reserve(pools.ordinary_capacity, static_cast<std::uint64_t>(m)));
    pools.relaxed.reserve(heap_reserve(pools.relaxed_capacity, static_cast<std::uint64_t>(m)));
    for (std::int32_t r = m - 1; r >= 0; --r) {
        const L2UL& ul = lists[r];
        if (list_relaxed[r])
            pools.offer_relaxed({ul.item}, ul.sum_iu, ul.ig);
        else
            pools.offer_ordinary({ul.item}, ul.sum_iu, ul.ig, G);
    }

    std::vector<std::int32_t> counts(width, 0);
    std::vector<L2Child> kept;
    std::vector<std::uint64_t> kept_hashes;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> sibling_rows;
    for (std::int32_t a = m - 2; a >= 0; --a) {
        if (ticker.tick()) return true;
        const L2UL& A = lists[a];
        const bool a_relaxed = list_relaxed[a] != 0;
        if (a_relaxed) {
            if (!(A.sum_iu > 0.0)) continue;
        } else if (!(A.ig > G && A.sum_iu > 0.0 && A.sum_iu + A.sum_ru >= pools.thr)) {
            continue;
        }

        kept.clear();
        kept_hashes.clear();
        for (std::int32_t b = a + 1; b < m; ++b) {
            // A deadline here drops the pairs accepted so far for this a.
            if (ticker.tick()) return true;
            const L2UL& B = lists[b];
            const bool b_relaxed = list_relaxed[b] != 0;
            if (same_source_column(td.item_col, A.item, B.item)) continue;
            if (!(B.ig > G || b_relaxed)) continue;
            const bool pair_relaxed = a_relaxed || b_relaxed;
            if (eucs_on && !pair_relaxed) {
                const std::int64_t cell = eucs_cell(a, b, m);
                if (pools.thr > pair_twu[cell] || pools.thr > pair_util[cell]) continue;
            }
            if (A.tids.empty() || B.tids.empty()) continue;

            std::fill(counts.begin(), counts.end(), 0);
            double utility = 0.0;
            std::int64_t common = 0;
            CoverHash hash;
            std::size_t x = 0;
            std::size_t y = 0;
            while (x < A.tids.size() && y < B.tids.size()) {
                const std::int32_t ta = A.tids[x];
                const std::int32_t tb = B.tids[y];
                if (ta < tb) {
                    ++x;
                } else if (tb < ta) {
                    ++y;
                } else {
                    hash.add(ta);
                    utility = utility + (A.iu[x] + B.iu[y]);
                    const std::int32_t cls = row_class[static_cast<std::size_t>(ta)];
                    if (cls >= 0) ++counts[static_cast<std::size_t>(cls)];
                    ++common;
                    ++x;
                    ++y;
                }
            }
            if (common == 0) continue;
            const double ig = l2_ig_against_all(counts.data(), common, totals, n, h_all, rest.data());
            if (!(ig > G || pair_relaxed)) continue;

            bool rows_built = false;
            const bool duplicate = cover_seen(hash.h, kept_hashes, [&](std::size_t j) {
                if (!rows_built) {
                    intersect_rows(A.tids, B.tids, rows);
                    rows_built = true;
                }
                const L2UL& sibling = lists[static_cast<std::size_t>(cand.rank[kept[j].item_b])];
                intersect_rows(A.tids, sibling.tids, sibling_rows);
                return rows == sibling_rows;
            });
            if (duplicate) continue;
            kept_hashes.push_back(hash.h);
            kept.push_back(L2Child{utility, ig, A.item, B.item});
        }

        for (std::size_t j = kept.size(); j-- > 0;) {
            const L2Child& c = kept[j];
            const bool relaxed_pair = a_relaxed || list_relaxed[static_cast<std::size_t>(cand.rank[c.item_b])] != 0;
            if (relaxed_pair)
                pools.offer_relaxed({c.item_a, c.item_b}, c.utility, c.ig);
            else
                pools.offer_ordinary({c.item_a, c.item_b}, c.utility, c.ig, G);
        }
    }
    return true;
}

}  // namespace

AugmentedPatternsResult mine_patterns_l2_augmented_patterns_cpp(const TransactionDataCpp& td,
                                                                const std::vector<std::int32_t>& ytrain,
                                                                std::int32_t n_cls, std::int32_t K, double G,
                                                                const std::vector<std::int32_t>& relaxed_cols,
                                                                std::int32_t relaxed_quota, double timeout_s) {
    std::int32_t q = relaxed_quota < 0 ? 0 : relaxed_quota;
    q = K >= 2 ? std::min(q, K - 1) : std::min(q, K);
    Pools pools;
    pools.relaxed_capacity = q;
    pools.ordinary_capacity = K - q;
    AugmentedPatternsResult result;
    if (!mine_relaxed_pairs(td, ytrain, n_cls, K, G, relaxed_cols, timeout_s, pools)) return result;
    result.patterns = std::move(pools.ordinary);
    result.relaxed_patterns = std::move(pools.relaxed);
    return result;
}

std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2_cpp(const TransactionDataCpp& td,
                                                                     const std::vector<std::int32_t>& ytrain,
                                                                     std::int32_t n_cls, std::int32_t K, double G,
                                                                     const std::vector<std::int32_t>& relaxed_cols,
                                                                     double timeout_s) {
    Pools pools;
    pools.relaxed_capacity = K;
    pools.ordinary_capacity = K;
    if (!mine_relaxed_pairs(td, ytrain, n_cls, K, G, relaxed_cols, timeout_s, pools)) return {};
    return merge_by_ig_descending(std::move(pools.ordinary), pools.relaxed, K);
}

}  // namespace tanvor
