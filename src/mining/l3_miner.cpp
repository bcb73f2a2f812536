#include "mining/l3_miner.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/deadline.h"
#include "core/parallel.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"
#include "mining/ranked_rows.h"
#include "mining/utility_list.h"

namespace tanvor {

namespace {

// Both phases run on a team only above this many candidates.
constexpr std::int32_t kL3ParallelCandidates = 32;
constexpr int kL3Chunk = 2;
constexpr std::uint64_t kL3PairCacheMaxTidsDefault = 8000000;

// One candidate of the three-item path, in rank order.
struct L3UL {
    std::int32_t item = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    double ig = 0.0;
    std::vector<std::int32_t> tids;
    std::vector<double> iu;
    // Per row: the largest utility of a higher-rank candidate of the row, 0.0
    // when none is positive. Summed over a pair's rows it bounds what any third
    // item can add.
    std::vector<double> max_after;
    std::vector<std::int32_t> row_class;  // per row, aligned with tids: read in order by the joins
    std::vector<std::int32_t> class_counts;
};

// A pair (a, b), ranks a < b; moved into lists and the cache, never shared.
struct L3PairUL {
    std::int32_t item_a = 0;
    std::int32_t item_b = 0;
    double utility = 0.0;
    double max_after_total = 0.0;
    double ig = 0.0;
    std::vector<std::int32_t> tids;
    std::vector<double> iu;                  // u_a + u_b per row
    std::vector<std::int32_t> class_counts;  // empty when either list has no row
};

struct L3Triplet {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t c = 0;
    double utility = 0.0;
    double ig = 0.0;
};

// The pair list of (a, b) into `out`, whose buffers are reused from pair to
// pair: most pairs are dropped, and a kept one is copied out at its exact size.
void build_pair_ul_l3(const L3UL& list_a, const L3UL& list_b, std::size_t width, const FirstItemRows* marked_a,
                      bool per_item, L3PairUL& out) {
    out.item_a = list_a.item;
    out.item_b = list_b.item;
    out.utility = 0.0;
    out.max_after_total = 0.0;
    out.ig = 0.0;
    out.tids.clear();
    out.iu.clear();
    out.class_counts.clear();
    if (list_a.tids.empty() || list_b.tids.empty()) return;
    out.class_counts.assign(width, 0);
    // Sums kept in locals: through `out` they would go back to memory at
    // every row, since the pushes may alias them.
    double utility = 0.0;
    double max_after_total = 0.0;
    std::int32_t* counts = out.class_counts.data();
    auto take = [&](double ua, std::size_t y) {
        const std::int32_t t = list_b.tids[y];
        const double u = ua + list_b.iu[y];
        out.tids.push_back(t);
        out.iu.push_back(u);
        utility += u;
        max_after_total += list_b.max_after[y];
        const std::int32_t cls = list_b.row_class[y];
        if (cls >= 0) ++counts[cls];
    };
    // Per-item utilities: a's utility is the same in every row, so a common
    // row's position in a is never looked up.
    if (marked_a != nullptr && per_item) {
        const double ua = list_a.iu.front();
        for (std::size_t y = 0; y < list_b.tids.size(); ++y) {
            if (marked_a->contains(list_b.tids[y])) take(ua, y);
        }
    } else {
        for_each_common_row(list_a.tids, list_b.tids, marked_a,
                            [&](std::size_t x, std::size_t y) { take(list_a.iu[x], y); });
    }
    out.utility = utility;
    out.max_after_total = max_after_total;
}

void reconstruct_triplet_tid_l3(const L3PairUL& pair_p, const L3PairUL& pair_q, std::vector<std::int32_t>& out) {
    out.clear();
    if (pair_p.tids.empty() || pair_q.tids.empty()) return;
    intersect_rows(pair_p.tids, pair_q.tids, out);
}

// The shared counts rule with the parent first.
double l3_ig_from_counts(const std::vector<std::int32_t>& parent_counts, std::int64_t n_parent,
                         const std::vector<std::int32_t>& child_counts, std::int64_t n_child) {
    return information_gain_from_child_parent_counts(child_counts, static_cast<std::int32_t>(n_child), parent_counts,
                                                     static_cast<std::int32_t>(n_parent));
}

// What one thread of either phase reuses from first item to first item.
struct L3Scratch {
    L3PairUL pair;
    std::vector<std::uint64_t> pair_hashes;
    std::vector<std::int32_t> counts;  // of the triplet being joined
    std::vector<L3Triplet> triplets;
    std::vector<std::uint64_t> triplet_hashes;
    std::vector<std::size_t> triplet_pair;  // index in the pair list of each kept triplet's third item
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> sibling_rows;
    FirstItemRows first_rows;
};

// Everything both phases read and nothing writes.
struct L3Context {
    const std::vector<L3UL>& lists;
    const std::vector<std::int32_t>& rank;
    const std::vector<std::int32_t>& item_col;
    const std::vector<std::int32_t>& row_class;
    const std::vector<std::int32_t>& totals;
    const std::vector<double>& pair_twu;  // empty when the EUCS table was not built
    std::int32_t m;
    std::size_t width;
    std::int64_t n;
    double G;
    bool repeated_rows;  // then joins merge instead of using FirstItemRows
    bool per_item;       // every per-row utility of a list is its item's
};

// The pairs (a, b) kept for first item a under threshold theta, with their
// summed row counts. A pair covering every row (NaN gain) stays: it cannot be
// offered but can still start or end a triplet.
std::int64_t build_pair_list_l3(const L3Context& ctx, std::int32_t a, double theta, L3Scratch& s,
                                std::vector<L3PairUL>& pairs) {
    const L3UL& A = ctx.lists[a];
    pairs.reserve(static_cast<std::size_t>(ctx.m - a - 1));
    s.pair_hashes.clear();
    const FirstItemRows* marked = ctx.repeated_rows ? nullptr : &s.first_rows;
    if (marked != nullptr) s.first_rows.mark(A.tids);
    std::int64_t kept_rows = 0;
    for (std::int32_t b = a + 1; b < ctx.m; ++b) {
        const L3UL& B = ctx.lists[b];
        if (same_source_column(ctx.item_col, A.item, B.item)) continue;
        if (ctx.G >= B.ig) continue;
        if (!ctx.pair_twu.empty() && theta > ctx.pair_twu[eucs_cell(a, b, ctx.m)]) continue;
        build_pair_ul_l3(A, B, ctx.width, marked, ctx.per_item, s.pair);
        if (s.pair.tids.empty()) continue;
        s.pair.ig =
            l3_ig_from_counts(ctx.totals, ctx.n, s.pair.class_counts, static_cast<std::int64_t>(s.pair.tids.size()));
        if (ctx.G >= s.pair.ig) continue;
        const std::uint64_t hash = cover_hash(s.pair.tids);
        if (cover_seen(hash, s.pair_hashes, [&](std::size_t j) { return pairs[j].tids == s.pair.tids; })) continue;
        s.pair_hashes.push_back(hash);
        pairs.push_back(s.pair);
        kept_rows += static_cast<std::int64_t>(s.pair.tids.size());
    }
    if (marked != nullptr) s.first_rows.unmark(A.tids);
    return kept_rows;
}

// Largest utility + max-after total over the kept pairs that can be offered,
// leaving out the last one, which no later pair extends. NaN values never win.
double triplet_bound(const std::vector<L3PairUL>& pairs, double G) {
    double bound = -std::numeric_limits<double>::infinity();
    if (pairs.size() < 2) return bound;
    for (std::size_t j = 0; j + 1 < pairs.size(); ++j) {
        const L3PairUL& p = pairs[j];
        if (!(p.ig > G && p.utility > 0.0)) continue;
        const double v = p.utility + p.max_after_total;
        if (v > bound) bound = v;
    }
    return bound;
}

// Triplets (a, b, c) from the kept pairs ab = pairs[y] and ac = pairs[z], y < z,
// offered to one thread's heap.
void extend_pairs_l3(const L3Context& ctx, std::int32_t a, const std::vector<L3PairUL>& pairs, L3Scratch& s,
                     std::vector<PatternEntry>& heap, double& theta, std::int32_t K) {
    const L3UL& A = ctx.lists[a];
    const std::size_t k = pairs.size();
    if (k < 2) return;
    const bool has_cols = !ctx.item_col.empty();
    for (std::size_t y = k - 1; y-- > 0;) {
        const L3PairUL& ab = pairs[y];
        if (ctx.G >= ab.ig || ab.utility <= 0.0 || theta > ab.utility + ab.max_after_total) continue;
        s.triplets.clear();
        s.triplet_hashes.clear();
        s.triplet_pair.clear();
        const std::int32_t rank_b = ctx.rank[ab.item_b];
        for (std::size_t z = y + 1; z < k; ++z) {
            const L3PairUL& ac = pairs[z];
            const std::int32_t c = ac.item_b;
            if (has_cols &&
                (same_source_column(ctx.item_col, c, ab.item_a) || same_source_column(ctx.item_col, c, ab.item_b)))
                continue;
            if (ctx.G >= ac.ig) continue;
            if (!ctx.pair_twu.empty()) {
                const std::int32_t rank_c = ctx.rank[c];
                if (!(rank_b >= 0 && rank_c >= 0 && rank_b != rank_c)) continue;
                if (theta > ctx.pair_twu[eucs_cell(rank_b, rank_c, ctx.m)]) continue;
            }
            if (ab.tids.empty() || ac.tids.empty() || A.tids.empty()) continue;

            // One pass over the three ascending lists; a's pointer only moves
            // forward and stops at its end.
            std::fill(s.counts.begin(), s.counts.end(), 0);
            double utility = 0.0;
            std::size_t pa = 0;
            std::size_t x = 0;
            std::size_t w = 0;
            while (x < ab.tids.size() && w < ac.tids.size()) {
                const std::int32_t tx = ab.tids[x];
                const std::int32_t tw = ac.tids[w];
                if (tx < tw) {
                    ++x;
                } else if (tw < tx) {
                    ++w;
                } else {
                    while (pa < A.tids.size() && A.tids[pa] < tx) ++pa;
                    const double ua = pa < A.tids.size() ? A.iu[pa] : 0.0;
                    utility += (ab.iu[x] + ac.iu[w]) - ua;
                    const std::int32_t cls = ctx.row_class[tx];
                    if (cls >= 0) ++s.counts[cls];
                    ++x;
                    ++w;
                }
            }
            std::int64_t labelled = 0;
            for (std::int32_t v : s.counts) labelled += v;
            // Against the rows of a, with the labelled rows as the child.
            const double ig =
                l3_ig_from_counts(A.class_counts, static_cast<std::int64_t>(A.tids.size()), s.counts, labelled);
            if (utility <= 0.0 || theta > utility || ctx.G >= ig) continue;

            reconstruct_triplet_tid_l3(ab, ac, s.rows);
            if (s.rows.empty()) continue;
            const std::uint64_t hash = cover_hash(s.rows);
            const bool duplicate = cover_seen(hash, s.triplet_hashes, [&](std::size_t j) {
                intersect_rows(ab.tids, pairs[s.triplet_pair[j]].tids, s.sibling_rows);
                return s.sibling_rows == s.rows;
            });
            if (duplicate) continue;
            s.triplet_hashes.push_back(hash);
            s.triplet_pair.push_back(z);
            s.triplets.push_back(L3Triplet{ab.item_a, ab.item_b, c, utility, ig});
        }
        for (std::size_t j = s.triplets.size(); j-- > 0;) {
            const L3Triplet& t = s.triplets[j];
            if (t.utility > 0.0 && t.utility >= theta && t.ig > ctx.G)
                offer_pattern(heap, theta, K, {t.a, t.b, t.c}, t.utility, t.ig);
        }
    }
}

// The candidate lists in rank order from one scan of the transactions, with
// their gains against all rows; the scan also sums the EUCS table when it is
// sized. Returns false when the deadline passed.
bool scan_l3_lists(const TransactionDataCpp& td, const Candidates& cand, const LabelSummary& labels,
                   TimeoutTicker& ticker, std::vector<double>& pair_twu, std::vector<L3UL>& lists, bool& per_item) {
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    lists.resize(static_cast<std::size_t>(m));
    for (std::int32_t r = 0; r < m; ++r) {
        lists[r].item = cand.ids[r];
        lists[r].class_counts.assign(labels.width, 0);
    }

    const bool parallel = scan_on_threads(td.transactions.size());
    RankedRows rows;
    if (!build_ranked_rows(td, cand, parallel, !pair_twu.empty(), ticker, rows)) return false;
    per_item = rows.per_item();
    // Sized here, on the calling thread, so the workers only fill.
    for (std::int32_t r = 0; r < m; ++r) {
        const std::size_t count = static_cast<std::size_t>(rows.count[r]);
        lists[r].tids.reserve(count);
        lists[r].iu.reserve(count);
        lists[r].max_after.reserve(count);
        lists[r].row_class.reserve(count);
    }
    const std::vector<std::int32_t> rank_ranges =
        parallel ? balanced_rank_ranges(rows, team_size(), !pair_twu.empty())
                 : std::vector<std::int32_t>{0, m};
    for_each_entry_by_rank_range(rows, rank_ranges, parallel, m, &pair_twu, nullptr,
                                 [&](std::int32_t r, std::int32_t t, double u, double acc, double mx) {
                                     L3UL& ul = lists[r];
                                     const std::int32_t cls = labels.row_class[t];
                                     ul.sum_iu += u;
                                     ul.sum_ru += acc;
                                     ul.tids.push_back(t);
                                     ul.iu.push_back(u);
                                     ul.max_after.push_back(mx);
                                     ul.row_class.push_back(cls);
                                     if (cls >= 0) ++ul.class_counts[cls];
                                 });
    rows = RankedRows{};

    for (L3UL& ul : lists)
        ul.ig = l3_ig_from_counts(labels.totals, labels.n, ul.class_counts, static_cast<std::int64_t>(ul.tids.size()));
    return true;
}

// Pair lists built in the first phase and kept for the second, within a budget
// of summed rows, when TANVOR_L3_PAIR_CACHE_ENABLE is on.
class PairListCache {
  public:
    explicit PairListCache(std::int32_t m)
        : on_(env_switch_on("TANVOR_L3_PAIR_CACHE_ENABLE")),
          // Compared as a signed count, so a budget of 2^63 or more (such as
          // "-1") admits nothing.
          budget_(
              static_cast<std::int64_t>(eucs_env_size("TANVOR_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheMaxTidsDefault))) {
        if (on_) {
            lists_.resize(static_cast<std::size_t>(m));
            cached_.assign(static_cast<std::size_t>(m), 0);
        }
    }

    bool on() const { return on_; }

    // Keeps the pairs of first item a when their rows fit the budget.
    void offer(std::int32_t a, std::vector<L3PairUL>& pairs, std::int64_t kept_rows) {
        // Reserve first, undo on overflow: two threads reserving at once may
        // both be refused, never both admitted past the budget.
        const std::int64_t prev = rows_.fetch_add(kept_rows, std::memory_order_relaxed);
        if (prev + kept_rows > budget_) {
            rows_.fetch_sub(kept_rows, std::memory_order_relaxed);
        } else {
            lists_[a] = std::move(pairs);
            cached_[a] = 1;
        }
    }

    // Moves the kept pairs of a into `pairs`; false when none were kept.
    bool take(std::int32_t a, std::vector<L3PairUL>& pairs) {
        if (!on_ || cached_[a] == 0) return false;
        pairs = std::move(lists_[a]);
        cached_[a] = 0;
        return true;
    }

  private:
    bool on_;
    std::int64_t budget_;
    std::vector<std::vector<L3PairUL>> lists_;
    std::vector<std::uint8_t> cached_;  // bytes: neighbouring flags are written by different threads
    std::atomic<std::int64_t> rows_{0};
};

// The per-thread heaps, thresholds and scratch of both phases and their shared
// timed-out flag. Every per-thread buffer is sized here, on the calling thread:
// memory a worker allocates stays with its arena after the call.
class L3Team {
  public:
    L3Team(const L3Context& ctx, std::int32_t K, std::size_t n_rows, const Deadline& deadline)
        : ctx_(ctx), deadline_(deadline) {
        const int n_threads = team_size();
        heaps_.resize(static_cast<std::size_t>(n_threads));
        thresholds_.resize(static_cast<std::size_t>(n_threads));
        scratch_.resize(static_cast<std::size_t>(n_threads));
        std::size_t longest_list = 0;
        for (const L3UL& ul : ctx.lists) longest_list = std::max(longest_list, ul.tids.size());
        for (int tn = 0; tn < n_threads; ++tn) {
            heaps_[tn].reserve(heap_reserve(K, static_cast<std::uint64_t>(ctx.m)));
            L3Scratch& s = scratch_[tn];
            s.counts.assign(ctx.width, 0);
            // No pair has more rows than the longest list.
            s.pair.tids.reserve(longest_list);
            s.pair.iu.reserve(longest_list);
            if (!ctx.repeated_rows) s.first_rows.reset(n_rows);
        }
    }

    // Starts a phase: per-thread heaps emptied, thresholds at the global one.
    void start_phase(double thr) {
        for (std::vector<PatternEntry>& heap : heaps_) heap.clear();
        for (PaddedThreshold& t : thresholds_) t.value = thr;
        timed_out_.store(false, std::memory_order_relaxed);
    }

    // The deadline, read once per first item, and the gates on a.
    bool first_item_admitted(std::int32_t a, double theta) {
        if (deadline_.active && monotonic_now_ns() >= deadline_.ns) timed_out_.store(true, std::memory_order_relaxed);
        if (timed_out()) return false;
        const L3UL& A = ctx_.lists[a];
        return !(ctx_.G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru);
    }

    bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

    void merge_into(std::vector<PatternEntry>& result, double& thr, std::int32_t K) {
        for (std::vector<PatternEntry>& heap : heaps_) {
            for (PatternEntry& e : heap) offer_pattern(result, thr, K, std::move(e.items), e.utility, e.ig);
        }
    }

    std::vector<PatternEntry>& heap(int tn) { return heaps_[tn]; }
    double& threshold(int tn) { return thresholds_[tn].value; }
    L3Scratch& scratch(int tn) { return scratch_[tn]; }

  private:
    const L3Context& ctx_;
    const Deadline& deadline_;
    std::vector<std::vector<PatternEntry>> heaps_;
    std::vector<PaddedThreshold> thresholds_;
    std::vector<L3Scratch> scratch_;
    std::atomic<bool> timed_out_{false};
};

LoopOptions first_item_loop(const L3Context& ctx) {
    return LoopOptions{ctx.m > kL3ParallelCandidates, Schedule::NonmonotonicDynamic, kL3Chunk};
}

// Phase 1: the pairs of every admitted first item offered, its triplet bound
// recorded in bounds[a] and its pair list cached when it may still extend.
void offer_pairs(const L3Context& ctx, std::int32_t K, L3Team& team, PairListCache& cache,
                 std::vector<double>& bounds) {
    parallel_for(static_cast<std::int64_t>(ctx.m) - 1, first_item_loop(ctx), [&](std::int64_t i) {
        const std::int32_t a = ctx.m - 2 - static_cast<std::int32_t>(i);
        const int tn = omp_get_thread_num();
        double& theta = team.threshold(tn);
        if (!team.first_item_admitted(a, theta)) return;
        std::vector<L3PairUL> pairs;
        const std::int64_t kept_rows = build_pair_list_l3(ctx, a, theta, team.scratch(tn), pairs);
        std::vector<PatternEntry>& heap = team.heap(tn);
        for (std::size_t j = pairs.size(); j-- > 0;) {
            const L3PairUL& p = pairs[j];
            if (p.utility > 0.0 && p.utility >= theta && p.ig > ctx.G)
                offer_pattern(heap, theta, K, {p.item_a, p.item_b}, p.utility, p.ig);
        }
        const double bound = triplet_bound(pairs, ctx.G);
        bounds[a] = bound;
        if (cache.on() && bound >= theta) cache.offer(a, pairs, kept_rows);
    });
}

// Phase 2: the triplets of every first item whose bound reaches its thread's
// threshold, from the cached pair list or a rebuilt one.
void offer_triplets(const L3Context& ctx, std::int32_t K, L3Team& team, PairListCache& cache,
                    const std::vector<double>& bounds) {
    parallel_for(static_cast<std::int64_t>(ctx.m) - 1, first_item_loop(ctx), [&](std::int64_t i) {
        const std::int32_t a = ctx.m - 2 - static_cast<std::int32_t>(i);
        const int tn = omp_get_thread_num();
        double& theta = team.threshold(tn);
        if (!team.first_item_admitted(a, theta)) return;
        if (theta > bounds[a]) return;
        L3Scratch& s = team.scratch(tn);
        std::vector<L3PairUL> pairs;
        if (!cache.take(a, pairs)) build_pair_list_l3(ctx, a, theta, s, pairs);
        extend_pairs_l3(ctx, a, pairs, s, team.heap(tn), theta, K);
    });
}

}  // namespace

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    TimeoutTicker ticker{deadline_after(timeout_s)};
    double thr = td.riu_thresh(K);

    const Candidates cand = select_candidates(td.item_twu, thr);
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    std::vector<PatternEntry> result;
    if (m == 0) return result;

    std::vector<double> pair_twu;
    if (eucs_should_build(td.transactions, cand.rank, m, kEucsMaxDensityDefaultL3, EucsDensityTest::NotAbove))
        pair_twu.assign(static_cast<std::size_t>(eucs_cell_count(m)), 0.0);
    const LabelSummary labels = summarize_labels(ytrain, td.transactions.size(), n_cls);
    std::vector<L3UL> lists;
    bool per_item = true;
    if (!scan_l3_lists(td, cand, labels, ticker, pair_twu, lists, per_item)) return result;

    result.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    offer_single_items(result, thr, K, G, lists);

    const L3Context ctx{lists,        cand.rank, td.item_col, labels.row_class,        labels.totals, pair_twu, m,
                        labels.width, labels.n,  G,           any_repeated_row(lists), per_item};
    std::vector<double> bounds(static_cast<std::size_t>(m), -std::numeric_limits<double>::infinity());
    PairListCache cache(m);
    L3Team team(ctx, K, td.transactions.size(), ticker.deadline);

    team.start_phase(thr);
    offer_pairs(ctx, K, team, cache, bounds);
    if (team.timed_out()) return result;
    team.merge_into(result, thr, K);

    double best_bound = -std::numeric_limits<double>::infinity();
    for (double b : bounds) {
        if (b > best_bound) best_bound = b;
    }
    if (result.size() == static_cast<std::size_t>(K) && thr > best_bound) return result;

    team.start_phase(thr);
    offer_triplets(ctx, K, team, cache, bounds);
    if (!team.timed_out()) team.merge_into(result, thr, K);
    return result;
}

}  // namespace tanvor
