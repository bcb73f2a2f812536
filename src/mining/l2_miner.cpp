#include "mining/l2_miner.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "core/deadline.h"
#include "core/parallel.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"

namespace tanvor {

namespace {

// The pair phase runs on a team only above this many candidates.
constexpr std::int32_t kL2ParallelCandidates = 64;
// On a team the first items are dealt into this many bundles per thread.
constexpr int kL2BundlesPerThread = 2;

// What one thread of the pair phase reuses from first item to first item.
struct L2PairScratch {
    std::vector<std::int32_t> counts;  // class counts of the pair being joined
    std::vector<std::int32_t> rest;
    std::vector<L2Child> kept;
    std::vector<std::uint64_t> kept_hashes;
    std::vector<std::int32_t> rows;  // materialised only on a hash hit
    std::vector<std::int32_t> sibling_rows;
    FirstItemRows first_rows;
};

// The partner test of the pair phase that needs no join: other column, gain
// not at or below G, and, with the EUCS table, neither cell below theta.
bool partner_admitted(const L2Scan& scan, const std::vector<std::int32_t>& item_col, std::int32_t a, std::int32_t b,
                      double G, double theta) {
    const L2UL& A = scan.lists[a];
    const L2UL& B = scan.lists[b];
    if (same_source_column(item_col, A.item, B.item)) return false;
    if (G >= B.ig) return false;
    return !scan.pair_table_prunes(a, b, theta);
}

// Everything the pair phase reads and nothing writes.
struct L2PairContext {
    const L2Scan& scan;
    const std::vector<std::int32_t>& rank;
    const std::vector<std::int32_t>& item_col;
    double G;
    std::int32_t K;
    bool repeated_rows;  // then joins merge instead of using FirstItemRows
};

// The pairs of first item a kept under theta, covers seen before dropped,
// offered to one bundle's heap.
void offer_pairs_of(const L2PairContext& ctx, std::int32_t a, std::vector<PatternEntry>& heap, double& theta,
                    L2PairScratch& s) {
    const L2Scan& scan = ctx.scan;
    const std::vector<L2UL>& lists = scan.lists;
    const L2UL& A = lists[a];
    s.kept.clear();
    s.kept_hashes.clear();
    const FirstItemRows* marked = ctx.repeated_rows ? nullptr : &s.first_rows;
    if (marked != nullptr) s.first_rows.mark(A.tids);
    for (std::int32_t b = a + 1; b < scan.m; ++b) {
        if (!partner_admitted(scan, ctx.item_col, a, b, ctx.G, theta)) continue;
        const L2UL& B = lists[b];
        if (A.tids.empty() || B.tids.empty()) continue;

        const PairJoin pair = join_pair(A, B, marked, scan.per_item_utilities, scan.row_class, s.counts);
        if (pair.rows == 0 || pair.rows == scan.n) continue;
        const double ig = ig_against_all(s.counts.data(), pair.rows, scan.totals, scan.n, scan.h_all, s.rest.data());
        if (!(ig > ctx.G)) continue;
        if (duplicate_cover(A, B, pair.hash, s.kept, s.kept_hashes, lists, ctx.rank, s.rows, s.sibling_rows)) continue;
        s.kept_hashes.push_back(pair.hash);
        s.kept.push_back(L2Child{pair.utility, ig, A.item, B.item});
    }
    if (marked != nullptr) s.first_rows.unmark(A.tids);

    for (std::size_t j = s.kept.size(); j-- > 0;) {
        const L2Child& c = s.kept[j];
        if (c.utility > 0.0 && c.utility >= theta && c.ig > ctx.G)
            offer_pattern(heap, theta, ctx.K, {c.item_a, c.item_b}, c.utility, c.ig);
    }
}

using Bundle = std::vector<std::int64_t>;  // loop positions i (first item m - 2 - i), ascending

// The pair phase's plan: rounds of bundles of first items. Each bundle is
// worked through with its own heap and threshold, in ascending i; after each
// round its heaps are merged into the result in bundle order, and the next
// round's bundles start from the result's raised threshold. The result thus
// depends on the plan only, never on which thread ran which bundle: the same
// input gives the same list at the same thread count. One round of one bundle
// holding every position is the serial order.
//
// On a team the positions are cut, in loop order, into rounds of growing
// shares of the estimated work (the first, small round lifts the threshold
// that prunes the rest), and each round is dealt heaviest first, each first
// item to the bundle with the least estimated work, so the heaviest first
// items land in different bundles. The estimate is the rows walked by a first
// item's joins at the starting threshold, which only rises.
std::vector<std::vector<Bundle>> plan_pair_rounds(const L2Scan& scan, const std::vector<std::int32_t>& item_col,
                                                  double G, double thr, std::int32_t n_bundles) {
    const std::int64_t n_pos = static_cast<std::int64_t>(scan.m) - 1;
    if (n_bundles == 1) {
        Bundle all(static_cast<std::size_t>(n_pos));
        for (std::int64_t i = 0; i < n_pos; ++i) all[i] = i;
        return {{all}};
    }
    const std::int32_t m = scan.m;
    std::vector<std::int64_t> cost(static_cast<std::size_t>(n_pos));
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < n_pos; ++i) {
        const std::int32_t a = m - 2 - static_cast<std::int32_t>(i);
        const L2UL& A = scan.lists[a];
        std::int64_t work = 1;
        if (!(G >= A.ig || A.sum_iu <= 0.0 || thr > A.sum_iu + A.sum_ru)) {
            work += static_cast<std::int64_t>(A.tids.size());
            for (std::int32_t b = a + 1; b < m; ++b) {
                if (partner_admitted(scan, item_col, a, b, G, thr))
                    work += static_cast<std::int64_t>(scan.lists[b].tids.size());
            }
        }
        cost[i] = work;
        total += work;
    }
    std::vector<std::vector<Bundle>> rounds;
    std::int64_t begin = 0;
    std::int64_t done = 0;
    for (const std::int64_t share : {64, 16, 4, 1}) {  // rounds end at 1/64, 1/16, 1/4 and all of the work
        std::int64_t end = begin;
        while (end < n_pos && (share == 1 || (done + cost[end]) * share <= total)) {
            done += cost[end];
            ++end;
        }
        if (end == begin) continue;
        std::vector<std::int64_t> order(static_cast<std::size_t>(end - begin));
        for (std::int64_t i = begin; i < end; ++i) order[i - begin] = i;
        std::sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
            const std::int64_t cx = cost[x];
            const std::int64_t cy = cost[y];
            return cx != cy ? cx > cy : x < y;
        });
        std::vector<Bundle> bundles(static_cast<std::size_t>(n_bundles));
        std::vector<std::int64_t> load(static_cast<std::size_t>(n_bundles), 0);
        for (const std::int64_t i : order) {
            const std::size_t k = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            load[k] += cost[i];
            bundles[k].push_back(i);
        }
        for (Bundle& b : bundles) std::sort(b.begin(), b.end());
        rounds.push_back(std::move(bundles));
        begin = end;
    }
    return rounds;
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    TimeoutTicker ticker{deadline_after(timeout_s)};
    double thr = td.riu_thresh(K);

    const Candidates cand = select_candidates(td.item_twu, thr);
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    std::vector<PatternEntry> result;
    if (m == 0) return result;

    L2Scan scan;
    if (!l2_scan_candidates(td, ytrain, n_cls, cand, true, ticker, scan)) return result;
    const std::vector<L2UL>& lists = scan.lists;
    const std::size_t width = scan.width;

    result.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    offer_single_items(result, thr, K, G, lists);

    const bool repeated_rows = scan.repeated_rows;
    const bool team = m > kL2ParallelCandidates;
    const int n_threads = team ? team_size() : 1;
    const std::int32_t n_bundles = n_threads > 1 ? n_threads * kL2BundlesPerThread : 1;
    const std::vector<std::int32_t>& item_col = td.item_col;
    const std::vector<std::vector<Bundle>> rounds = plan_pair_rounds(scan, item_col, G, thr, n_bundles);

    // Every buffer is sized here, on the calling thread: memory a worker
    // allocates stays with its arena after the call.
    std::vector<std::vector<PatternEntry>> heaps(static_cast<std::size_t>(n_bundles));
    for (std::vector<PatternEntry>& heap : heaps) heap.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    std::vector<PaddedThreshold> thresholds(static_cast<std::size_t>(n_bundles));
    std::vector<L2PairScratch> scratch(static_cast<std::size_t>(n_threads));
    for (L2PairScratch& s : scratch) {
        s.counts.assign(width, 0);
        s.rest.assign(width, 0);
        s.kept.reserve(static_cast<std::size_t>(m));
        s.kept_hashes.reserve(static_cast<std::size_t>(m));
        if (!repeated_rows) s.first_rows.reset(td.transactions.size());
    }
    std::atomic<bool> timed_out{false};

    const L2PairContext ctx{scan, cand.rank, item_col, G, K, repeated_rows};
    auto first_item = [&](std::int64_t i, std::vector<PatternEntry>& heap, double& theta, L2PairScratch& s) {
        if (ticker.deadline.active && monotonic_now_ns() >= ticker.deadline.ns)
            timed_out.store(true, std::memory_order_relaxed);
        if (timed_out.load(std::memory_order_relaxed)) return;
        const std::int32_t a = m - 2 - static_cast<std::int32_t>(i);
        const L2UL& A = lists[a];
        if (G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru) return;
        offer_pairs_of(ctx, a, heap, theta, s);
    };

    // A phase cut short by the deadline is discarded whole (what each bundle
    // holds depends on how far it got), so the singles are kept aside.
    std::vector<PatternEntry> singles;
    if (ticker.deadline.active) singles = result;
    for (const std::vector<Bundle>& bundles : rounds) {
        for (std::vector<PatternEntry>& heap : heaps) heap.clear();
        for (PaddedThreshold& t : thresholds) t.value = thr;
        parallel_for(static_cast<std::int64_t>(bundles.size()), LoopOptions{n_threads > 1, Schedule::Dynamic, 1},
                     [&](std::int64_t k) {
                         const std::size_t bk = static_cast<std::size_t>(k);
                         L2PairScratch& s = scratch[n_threads > 1 ? static_cast<std::size_t>(omp_get_thread_num()) : 0];
                         for (std::int64_t i : bundles[bk]) first_item(i, heaps[bk], thresholds[bk].value, s);
                     });
        if (timed_out.load(std::memory_order_relaxed)) return singles;
        for (std::vector<PatternEntry>& heap : heaps) {
            for (PatternEntry& e : heap) offer_pattern(result, thr, K, std::move(e.items), e.utility, e.ig);
        }
    }
    return result;
}

}  // namespace tanvor
