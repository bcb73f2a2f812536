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

    std::vector<double> pair_twu;
    std::vector<double> pair_util;
    const bool eucs_on = l2_configure_eucs(td.transactions, cand.rank, m, pair_twu, pair_util);

    const std::size_t width = class_count_width(ytrain, n_cls);
    const std::vector<std::int32_t> row_class = row_classes(ytrain, td.transactions.size(), n_cls);
    const std::vector<std::int32_t> totals = class_totals(ytrain, width);
    const std::int64_t n = static_cast<std::int64_t>(ytrain.size());
    const double h_all = n >= 1 ? miner_entropy(totals.data(), width, n) : 0.0;

    std::vector<L2UL> lists(static_cast<std::size_t>(m));
    for (std::int32_t r = 0; r < m; ++r) lists[r].item = cand.ids[r];
    std::vector<std::int32_t> class_counts(static_cast<std::size_t>(m) * width, 0);

    std::vector<std::int32_t> scratch_ranks;
    std::vector<std::int32_t> scratch_cols;
    const bool scanned = scan_candidate_rows(td, cand.rank, ticker, [&](std::size_t t, const ProjectedRow& row) {
        if (eucs_on)
            l2_update_eucs_for_active(row, cand.rank, td.item_col, m, pair_twu, pair_util, scratch_ranks,
                                      scratch_cols);
        const std::int32_t cls = row_class[t];
        double acc = 0.0;
        for (std::size_t p = row.size(); p-- > 0;) {
            const std::size_t r = static_cast<std::size_t>(cand.rank[row[p].first]);
            const double u = row[p].second;
            L2UL& ul = lists[r];
            ul.sum_iu += u;
            ul.sum_ru += acc;
            ul.tids.push_back(static_cast<std::int32_t>(t));
            ul.iu.push_back(u);
            if (cls >= 0) ++class_counts[r * width + static_cast<std::size_t>(cls)];
            acc += u;
        }
    });
    if (!scanned) return result;

    std::vector<std::int32_t> rest(width);
    for (std::size_t r = 0; r < lists.size(); ++r) {
        lists[r].ig = l2_ig_against_all(class_counts.data() + r * width,
                                        static_cast<std::int64_t>(lists[r].tids.size()), totals, n, h_all,
                                        rest.data());
    }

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
            if (eucs_on) {
                const std::int64_t cell = eucs_cell(a, b, m);
                if (theta > pair_twu[cell] || theta > pair_util[cell]) continue;
            }
            if (A.tids.empty() || B.tids.empty()) continue;

            std::fill(s.counts.begin(), s.counts.end(), 0);
            double utility = 0.0;
            std::int64_t rows = 0;
            CoverHash hash;
            for_each_common_row(A.tids, B.tids, marked, [&](std::size_t x, std::size_t y) {
                const std::int32_t t = B.tids[y];
                hash.add(t);
                utility += A.iu[x] + B.iu[y];
                const std::int32_t cls = row_class[static_cast<std::size_t>(t)];
                if (cls >= 0) ++s.counts[static_cast<std::size_t>(cls)];
                ++rows;
            });
            if (rows == 0 || rows == n) continue;
            const double ig = l2_ig_against_all(s.counts.data(), rows, totals, n, h_all, s.rest.data());
            if (!(ig > G)) continue;

            // Kept pairs store no rows: on a hash hit both covers are rebuilt
            // from the candidates' lists.
            bool rows_built = false;
            const bool duplicate = cover_seen(hash.h, s.kept_hashes, [&](std::size_t j) {
                if (!rows_built) {
                    intersect_rows(A.tids, B.tids, s.rows);
                    rows_built = true;
                }
                const L2UL& sibling = lists[static_cast<std::size_t>(cand.rank[s.kept[j].item_b])];
                intersect_rows(A.tids, sibling.tids, s.sibling_rows);
                return s.rows == s.sibling_rows;
            });
            if (duplicate) continue;
            s.kept_hashes.push_back(hash.h);
            s.kept.push_back(L2Child{utility, ig, A.item, B.item});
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
