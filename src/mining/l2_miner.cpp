#include "mining/l2_miner.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "core/deadline.h"
#include "core/parallel.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/l2_common.h"

namespace tanvor {

namespace {

// The pair phase runs on a team only above this many candidates.
constexpr std::int32_t kL2ParallelCandidates = 64;
constexpr int kL2Chunk = 4;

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
    if (!l2_scan_candidates(td, ytrain, n_cls, cand, ticker, scan)) return result;
    const std::vector<L2UL>& lists = scan.lists;
    const std::size_t width = scan.width;
    const std::int64_t n = scan.n;

    result.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    for (std::int32_t r = m - 1; r >= 0; --r) {
        const L2UL& ul = lists[r];
        if (ul.sum_iu > 0.0 && ul.sum_iu >= thr && ul.ig > G) l2_save(result, thr, K, {ul.item}, ul.sum_iu, ul.ig);
    }

    const bool repeated_rows = any_repeated_row(lists);
    const int n_threads = omp_get_max_threads();
    std::vector<std::vector<PatternEntry>> heaps(static_cast<std::size_t>(n_threads));
    std::vector<PaddedThreshold> thresholds(static_cast<std::size_t>(n_threads), PaddedThreshold{thr});
    std::vector<L2PairScratch> scratch(static_cast<std::size_t>(n_threads));
    std::atomic<bool> timed_out{false};
    const std::vector<std::int32_t>& item_col = td.item_col;

    auto setup = [&](int tn) {
        heaps[tn].reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
        L2PairScratch& s = scratch[tn];
        s.counts.assign(width, 0);
        s.rest.assign(width, 0);
        s.kept.reserve(static_cast<std::size_t>(m));
        s.kept_hashes.reserve(static_cast<std::size_t>(m));
        if (!repeated_rows) s.first_rows.reset(td.transactions.size());
    };

    // Iteration i takes the first item a = m - 2 - i, so the heaviest TWUs go
    // first and the long partner lists of low ranks balance out at the end.
    auto first_item = [&](std::int64_t i) {
        if (ticker.deadline.active && monotonic_now_ns() >= ticker.deadline.ns)
            timed_out.store(true, std::memory_order_relaxed);
        if (timed_out.load(std::memory_order_relaxed)) return;
        const int tn = omp_get_thread_num();
        double& theta = thresholds[tn].value;
        L2PairScratch& s = scratch[tn];
        const std::int32_t a = m - 2 - static_cast<std::int32_t>(i);
        const L2UL& A = lists[a];
        if (G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru) return;

        s.kept.clear();
        s.kept_hashes.clear();
        const FirstItemRows* marked = repeated_rows ? nullptr : &s.first_rows;
        if (marked != nullptr) s.first_rows.mark(A.tids);
        for (std::int32_t b = a + 1; b < m; ++b) {
            const L2UL& B = lists[b];
            if (same_source_column(item_col, A.item, B.item)) continue;
            if (G >= B.ig) continue;
            if (scan.eucs_on) {
                const std::int64_t cell = eucs_cell(a, b, m);
                if (theta > scan.pair_twu[cell] || theta > scan.pair_util[cell]) continue;
            }
            if (A.tids.empty() || B.tids.empty()) continue;

            const PairJoin pair = join_pair(A, B, marked, scan.row_class, s.counts);
            if (pair.rows == 0 || pair.rows == n) continue;
            const double ig = l2_ig_against_all(s.counts.data(), pair.rows, scan.totals, n, scan.h_all, s.rest.data());
            if (!(ig > G)) continue;
            if (duplicate_cover(A, B, pair.hash, s.kept, s.kept_hashes, lists, cand.rank, s.rows, s.sibling_rows))
                continue;
            s.kept_hashes.push_back(pair.hash);
            s.kept.push_back(L2Child{pair.utility, ig, A.item, B.item});
        }
        if (marked != nullptr) s.first_rows.unmark(A.tids);

        std::vector<PatternEntry>& heap = heaps[tn];
        for (std::size_t j = s.kept.size(); j-- > 0;) {
            const L2Child& c = s.kept[j];
            if (c.utility > 0.0 && c.utility >= theta && c.ig > G)
                l2_save(heap, theta, K, {c.item_a, c.item_b}, c.utility, c.ig);
        }
    };

    parallel_for(static_cast<std::int64_t>(m) - 1,
                 LoopOptions{m > kL2ParallelCandidates, Schedule::NonmonotonicDynamic, kL2Chunk}, first_item, setup);

    // A phase cut short by the deadline is discarded whole: what each thread
    // holds depends on how far it got.
    if (timed_out.load(std::memory_order_relaxed)) return result;
    for (std::vector<PatternEntry>& heap : heaps) {
        for (PatternEntry& e : heap) l2_save(result, thr, K, std::move(e.items), e.utility, e.ig);
    }
    return result;
}

}  // namespace tanvor
