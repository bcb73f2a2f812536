/*
 * Mines patterns of one or two items into two pools, on the calling thread alone.
 * mine_relaxed_pairs flags the items of the chosen columns, seeds the candidates with that flag,
 * and scans the lists. It then offers every single item and every kept pair to one of two pools.
 * The relaxed pool is keyed on gain and open to any positive utility. The ordinary pool is keyed
 * on utility and guarded by the save gate. Each public variant only sets the two capacities, then
 * reads the pools: the first returns them separately, the second merges them by gain.
 */
#include "mining/l2_relaxed.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/timeout.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/ig_ranking.h"
#include "mining/miner_common.h"
#include "mining/two_item_scan.h"

namespace tanvor {

namespace {

// The IG twin of offer_pattern: the pool is keyed, and its threshold kept, on IG.
void offer_pattern_by_ig(std::vector<PatternEntry>& pool, double& threshold, std::int32_t capacity,
                         std::vector<std::int32_t> items, double utility, double ig) {
    topk_offer(pool, threshold, static_cast<std::size_t>(capacity), PatternEntry{utility, std::move(items), ig},
               pattern_ig_key);
}

// Pool state shared by the item loop and the pair loop. Both capacities must be set before
// mine_relaxed_pairs runs, and a capacity below one closes that pool to every offer.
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
            offer_pattern_by_ig(relaxed, ig_thr, relaxed_capacity, std::move(items), utility, ig);
    }
    void offer_ordinary(std::vector<std::int32_t> items, double utility, double ig, double G) {
        // Ordinary entries must pass passes_save_gate under thr and G, the same gate the plain
        // two-item miner applies before its offers.
        if (ordinary_capacity >= 1 && passes_save_gate(utility, ig, thr, G))
            offer_pattern(ordinary, thr, ordinary_capacity, std::move(items), utility, ig);
    }
};

// The gate of the relaxed pair loop of first item a: a tick per partner; a
// relaxed partner passes the gain tests, and a pair with a relaxed item the
// pair table too.
template <class IsRelaxed>
struct RelaxedPairGate {
    const L2Scan& scan;
    const std::vector<std::int32_t>& item_col;
    TimeoutTicker& ticker;
    const IsRelaxed& is_relaxed;
    std::int32_t a;
    bool a_relaxed;
    // keeps reads the value that admits left, so a pair touching a relaxed item is kept whatever
    // its gain.
    bool pair_relaxed;  // of the partner last admitted
    double G;
    double thr;

    bool halts() { return ticker.tick(); }
    bool admits(std::int32_t b) {
        const L2UL& A = scan.lists[a];
        const L2UL& B = scan.lists[b];
        const bool b_relaxed = is_relaxed(B.item);
        if (same_source_column(item_col, A.item, B.item)) return false;
        // A relaxed partner is admitted whatever its own gain; an ordinary partner needs a gain
        // above G.
        if (!(B.ig > G || b_relaxed)) return false;
        pair_relaxed = a_relaxed || b_relaxed;
        // Only pairs of two ordinary items face pair-table pruning under thr.
        return pair_relaxed || !scan.pair_table_prunes(a, b, thr);
    }
    bool keeps(double ig) const { return ig > G || pair_relaxed; }
    // The relaxed loop records nothing for duplicates or kept pairs; it tracks no hazard.
    static void duplicate(std::int32_t, const PairJoin&, double, std::size_t) {}
    static void kept(std::int32_t) {}
};

// Fills the pools; returns false when the deadline passed during the scan, in
// which case the caller returns empty results.
bool mine_relaxed_pairs(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                        std::int32_t K, double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s,
                        Pools& pools) {
    const std::size_t n_items = td.item_twu.size();
    // One flag per item id, set for items whose source column is in relaxed_cols.
    const std::vector<char> relaxed = relaxed_item_flags(td.item_col, relaxed_cols, n_items);
    // Ids outside the flag vector, negative ones included, count as ordinary.
    auto is_relaxed = [&](std::int32_t id) {
        return id >= 0 && static_cast<std::size_t>(id) < relaxed.size() && relaxed[id] != 0;
    };

    // The seed uses the full K, also when a quota shrinks the ordinary pool.
    MinerStart start = start_miner(td, K, timeout_s, is_relaxed);
    TimeoutTicker& ticker = start.ticker;
    pools.thr = start.thr;
    const Candidates& cand = start.cand;
    const std::int32_t m = start.m();
    // Having no candidates is a finished run: the function returns true with both pools empty.
    if (m == 0) return true;

    L2Scan scan;
    // The relaxed variants run on the calling thread alone.
    if (!l2_scan_candidates(td, ytrain, n_cls, cand, false, ticker, scan)) return false;
    const std::vector<L2UL>& lists = scan.lists;

    pools.ordinary.reserve(heap_reserve(pools.ordinary_capacity, static_cast<std::uint64_t>(m)));
    pools.relaxed.reserve(heap_reserve(pools.relaxed_capacity, static_cast<std::uint64_t>(m)));
    // Singles are offered from the last rank to the first. A relaxed single needs only a positive
    // sum_iu; an ordinary single must also pass the save gate.
    for (std::int32_t r = m - 1; r >= 0; --r) {
        const L2UL& ul = lists[r];
        if (is_relaxed(ul.item))
            pools.offer_relaxed({ul.item}, ul.sum_iu, ul.ig);
        else
            pools.offer_ordinary({ul.item}, ul.sum_iu, ul.ig, G);
    }

    PairLoopScratch scratch;
    scratch.counts.assign(scan.width, 0);
    scratch.rest.assign(scan.width, 0);
    if (!scan.repeated_rows) scratch.first_rows.reset(td.transactions.size());
    const std::vector<L2Child>& kept = scratch.kept;
    // The last rank is never a first item, since a pair puts its lower-ranked item first.
    for (std::int32_t a = m - 2; a >= 0; --a) {
        // A deadline between first items ends the run with true, so every pattern offered so far
        // is kept.
        if (ticker.tick()) return true;
        const L2UL& A = lists[a];
        const bool a_relaxed = is_relaxed(A.item);
        // A relaxed first item needs only a positive sum_iu. An ordinary one also needs a gain
        // above G and sum_iu + sum_ru of at least pools.thr; for example, 4 + 3 passes a threshold
        // of 7 but not one of 7.5.
        if (a_relaxed) {
            if (!(A.sum_iu > 0.0)) continue;
        } else if (!(A.ig > G && A.sum_iu > 0.0 && A.sum_iu + A.sum_ru >= pools.thr)) {
            continue;
        }

        // pools.thr is copied into the gate by value, so offers made for this a do not tighten the
        // pruning of a's own partners.
        RelaxedPairGate<decltype(is_relaxed)> gate{scan,      td.item_col, ticker, is_relaxed, a,
                                                   a_relaxed, false,       G,      pools.thr};
        // A deadline here drops the pairs accepted so far for this a.
        if (!keep_pairs(scan, cand.rank, a, scratch, gate)) return true;

        // Kept pairs are offered from the last kept to the first, each routed by whether either of
        // its items is relaxed.
        for (std::size_t j = kept.size(); j-- > 0;) {
            const L2Child& c = kept[j];
            const bool relaxed_pair = a_relaxed || is_relaxed(c.item_b);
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
    // The quota is clamped to [0, K - 1] when K >= 2, so at least one ordinary slot remains. For
    // example, K = 5 with quota 9 gives 4 relaxed slots and 1 ordinary slot. With K = 1 the quota
    // may take the only slot.
    std::int32_t q = relaxed_quota < 0 ? 0 : relaxed_quota;
    q = K >= 2 ? std::min(q, K - 1) : std::min(q, K);
    Pools pools;
    pools.relaxed_capacity = q;
    pools.ordinary_capacity = K - q;
    AugmentedPatternsResult result;
    // A timeout during the scan returns both lists empty; a deadline reached later still returns
    // whatever the pools hold.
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
    // Each pool may hold K entries, so the merge picks the K of highest gain from up to 2K
    // entries.
    pools.ordinary_capacity = K;
    if (!mine_relaxed_pairs(td, ytrain, n_cls, K, G, relaxed_cols, timeout_s, pools)) return {};
    // The ordinary pool is moved in as the working vector, and the relaxed pool is appended to it
    // before the sort.
    return merge_by_ig_descending(std::move(pools.ordinary), pools.relaxed, K);
}

}  // namespace tanvor
