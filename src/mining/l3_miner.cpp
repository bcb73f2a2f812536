#include "mining/l3_miner.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/timeout.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/first_item_team.h"
#include "mining/l3_pair_lists.h"
#include "mining/miner_common.h"
#include "mining/row_joins.h"

namespace tanvor {

namespace {

// Both phases run on a team only above this many candidates.
constexpr std::int32_t kL3ParallelCandidates = 32;
constexpr int kL3Chunk = 2;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A triplet (a, b, c) that passed the tests of its pair ab, in partner order.
struct TripletCandidate {
    std::int32_t item_c = 0;
    std::int32_t group = 0;  // index, among its pair's candidates, of the first with the same rows
    double utility = 0.0;
    double ig = 0.0;
};

// What a triplet's tests compare with a threshold: `presence` with the one
// its first item's list was built under (the pair-table cell of (a, c), when
// the list is built anew), `pass` with the one in force for its pair ab (the
// cell of (b, c) and the utility). A threshold above one of them drops it.
struct TripletTests {
    double presence = kInf;
    double pass = kInf;
    double cell_bc = kInf;
};

// What one thread reuses from first item to first item, sized on the
// calling thread.
struct L3Scratch : L3PairScratch {
    std::vector<TripletCandidate> cands;
    std::vector<TripletTests> tests;          // aligned with cands, when recorded
    std::vector<std::uint64_t> group_hashes;  // of each group's first candidate
    std::vector<std::size_t> group_partner;   // its partner's position in the pair list
    std::vector<std::int32_t> group_first;    // its index among the candidates
    std::vector<std::uint8_t> group_kept;
    std::vector<std::size_t> kept;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> sibling_rows;
};

// The gates on a kept pair ab before it is extended under theta.
bool pair_extends(const L3Context& ctx, const L3Pair& ab, double theta) {
    return !(ctx.G >= ab.ig || ab.utility <= 0.0 || theta > ab.utility + ab.max_after_total);
}

TripletTests triplet_tests(const L3Context& ctx, std::int32_t a, std::int32_t rank_b, std::int32_t rank_c,
                           double utility, bool list_rebuilt) {
    TripletTests t;
    if (ctx.table()) {
        if (list_rebuilt) t.presence = least(kInf, ctx.cell(a, rank_c));
        t.cell_bc = least(kInf, ctx.cell(rank_b, rank_c));
    }
    t.pass = least(t.cell_bc, utility);
    return t;
}

// The candidates (a, b, c) of pair ab = list.pairs[y] that pass theta, in
// partner order, into s.cands; each joins the group of the first with its
// rows. Under theta only a group's first is kept. With `speculative` the
// others are recorded too, with every candidate's tests, when a higher
// threshold could make them the first that passes: when no recorded member
// of their group passes every threshold they pass.
void collect_triplets(const L3Context& ctx, std::int32_t a, const PairListView& list, std::size_t y, double theta,
                      bool list_rebuilt, bool speculative, L3Scratch& s) {
    const L3UL& A = ctx.lists[a];
    const L3Pair& ab = list.pairs[y];
    s.cands.clear();
    s.tests.clear();
    s.group_hashes.clear();
    s.group_partner.clear();
    s.group_first.clear();
    const bool has_cols = !ctx.item_col.empty();
    const RowSpan ab_rows = rows_of(ab);
    const double* ab_iu = ab.iu;
    for (std::size_t z = y + 1; z < list.size; ++z) {
        const L3Pair& ac = list.pairs[z];
        const std::int32_t c = ac.item_b;
        if (has_cols && (same_source_column(ctx.item_col, c, A.item) || same_source_column(ctx.item_col, c, ab.item_b)))
            continue;
        if (ctx.G >= ac.ig) continue;
        if (ctx.table()) {
            const std::int32_t rank_b = ctx.rank[ab.item_b];
            const std::int32_t rank_c = ctx.rank[c];
            if (!(rank_b >= 0 && rank_c >= 0 && rank_b != rank_c)) continue;
            if (theta > ctx.cell(rank_b, rank_c)) continue;
        }
        if (ab.rows == 0 || ac.rows == 0 || A.tids.empty()) continue;

        // One pass over the three ascending lists; a's pointer only moves
        // forward and stops at its end.
        const RowSpan ac_rows = rows_of(ac);
        const double* ac_iu = ac.iu;
        std::fill(s.counts.begin(), s.counts.end(), 0);
        double utility = 0.0;
        std::size_t pa = 0;
        std::size_t x = 0;
        std::size_t w = 0;
        while (x < ab_rows.n && w < ac_rows.n) {
            const std::int32_t tx = ab_rows[x];
            const std::int32_t tw = ac_rows[w];
            if (tx < tw) {
                ++x;
            } else if (tw < tx) {
                ++w;
            } else {
                while (pa < A.tids.size() && A.tids[pa] < tx) ++pa;
                const double ua = pa < A.tids.size() ? A.iu[pa] : 0.0;
                utility += (ab_iu[x] + ac_iu[w]) - ua;
                const std::int32_t cls = ctx.row_class[tx];
                if (cls >= 0) ++s.counts[cls];
                ++x;
                ++w;
            }
        }
        std::int64_t labelled = 0;
        for (std::int32_t v : s.counts) labelled += v;
        // Against the rows of a, with the labelled rows as the child.
        const double ig = l3_ig_from_counts(A.class_counts, static_cast<std::int64_t>(A.tids.size()), s.counts,
                                            labelled, s.rest.data());
        if (utility <= 0.0 || theta > utility || ctx.G >= ig) continue;

        intersect_rows(ab_rows, ac_rows, s.rows);
        if (s.rows.empty()) continue;
        CoverHash hash;
        for (std::int32_t r : s.rows) hash.add(r);
        std::size_t group = 0;
        const bool duplicate = cover_seen(hash.h, s.group_hashes, [&](std::size_t j) {
            intersect_rows(ab_rows, rows_of(list.pairs[s.group_partner[j]]), s.sibling_rows);
            if (s.sibling_rows != s.rows) return false;
            group = j;
            return true;
        });
        if (duplicate && !speculative) continue;
        TripletTests tests;
        if (speculative) {
            tests = triplet_tests(ctx, a, ab.rank_b, ac.rank_b, utility, list_rebuilt);
            if (duplicate) {
                const std::int32_t first = s.group_first[group];
                bool dominated = false;
                for (std::size_t k = static_cast<std::size_t>(first); k < s.cands.size() && !dominated; ++k) {
                    dominated = s.cands[k].group == first && s.tests[k].presence >= tests.presence &&
                                s.tests[k].pass >= tests.pass;
                }
                if (dominated) continue;
            }
        }
        const std::int32_t index = static_cast<std::int32_t>(s.cands.size());
        if (!duplicate) {
            s.group_hashes.push_back(hash.h);
            s.group_partner.push_back(z);
            s.group_first.push_back(index);
        }
        s.cands.push_back(TripletCandidate{c, duplicate ? s.group_first[group] : index, utility, ig});
        if (speculative) s.tests.push_back(tests);
    }
}

// Keeps, among candidates [0, n) of one pair in partner order, the first of
// each group for which passes(k) holds, and offers the kept from the last,
// each that passes the save gate under the threshold in force.
template <class Passes, class Offer>
void offer_kept_triplets(const TripletCandidate* cands, std::size_t n, Passes passes, double G, const double& theta,
                         L3Scratch& s, Offer offer) {
    s.group_kept.assign(n, 0);
    s.kept.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = static_cast<std::size_t>(cands[k].group);
        if (s.group_kept[g] != 0 || !passes(k)) continue;
        s.group_kept[g] = 1;
        s.kept.push_back(k);
    }
    for (std::size_t j = s.kept.size(); j-- > 0;) {
        const TripletCandidate& t = cands[s.kept[j]];
        if (passes_save_gate(t.utility, t.ig, theta, G)) offer(t);
    }
}

// The heap of one phase, as a one-thread run fills it.
struct PhaseHeap {
    std::vector<PatternEntry> heap;
    double theta = 0.0;
    std::int32_t K = 1;

    void offer(std::vector<std::int32_t> items, double utility, double ig) {
        offer_pattern(heap, theta, K, std::move(items), utility, ig);
    }
};

// Phase 1 for first item a, as a one-thread run does it: its pairs offered,
// its triplet bound recorded in bounds[a] and its pair list cached when it
// may still extend.
void pairs_of_first_item(const L3Context& ctx, std::int32_t a, PhaseHeap& heap, PairListCache& cache,
                         std::vector<double>& bounds, L3Scratch& s) {
    const PairListFacts facts = build_pair_list_l3(ctx, a, heap.theta, s);
    const PairListView list = s.list.view();
    const std::int32_t item_a = ctx.lists[a].item;
    offer_pairs(list.pairs, list.size, ctx.G, heap.theta,
                [&](const L3Pair& p) { heap.offer({item_a, p.item_b}, p.utility, p.ig); });
    const double bound = triplet_bound(list, ctx.G);
    bounds[a] = bound;
    if (cache.on() && bound >= heap.theta && cache.admit(facts.rows)) cache.store(a, list);
}

// Phase 2 for first item a, once its gates have passed, as a one-thread run
// does it: triplets (a, b, c) from the kept pairs ab = pairs[y] and
// ac = pairs[z], y < z.
void triplets_of_first_item(const L3Context& ctx, std::int32_t a, PhaseHeap& heap, const PairListCache& cache,
                            L3Scratch& s) {
    PairListView list;
    if (cache.has(a)) {
        list = cache.view(a);
    } else {
        build_pair_list_l3(ctx, a, heap.theta, s);
        list = s.list.view();
    }
    if (list.size < 2) return;
    const std::int32_t item_a = ctx.lists[a].item;
    for (std::size_t y = list.size - 1; y-- > 0;) {
        const L3Pair& ab = list.pairs[y];
        if (!pair_extends(ctx, ab, heap.theta)) continue;
        collect_triplets(ctx, a, list, y, heap.theta, false, false, s);
        offer_kept_triplets(
            s.cands.data(), s.cands.size(), [](std::size_t) { return true; }, ctx.G, heap.theta, s,
            [&](const TripletCandidate& t) { heap.offer({item_a, ab.item_b, t.item_c}, t.utility, t.ig); });
    }
}

// ---------------------------------------------------------------------------
// On a team (mining/first_item_team.h): workers record the pairs they offer
// and, in phase 2, every triplet candidate with any later sibling a higher
// threshold could make the survivor; the calling thread takes from the
// records which pairs and triplets pass its threshold, which sibling with
// equal rows is the first to pass, and which lists the cache keeps.

// A pair offered in phase 1, in list order.
struct PairOffer {
    std::int32_t item_b = 0;
    double utility = 0.0;
    double ig = 0.0;
};

// A pair ab of phase 2 with its candidates [first, first + count).
struct ExtendedPair {
    std::int32_t item_b = 0;
    std::int32_t rank_b = 0;
    double gate = 0.0;  // utility + max-after total, the threshold test of ab
    std::size_t first = 0;
    std::size_t count = 0;
};

struct L3Worker : TeamWorker {
    L3Scratch scratch;
    std::vector<PairOffer> pair_offers;
    std::vector<ExtendedPair> extended;
    std::vector<TripletCandidate> triplets;

    void clear_records() {
        pair_offers.clear();
        extended.clear();
        triplets.clear();
    }
};

// Both phases on one team. Every buffer a worker fills is sized here, on the
// calling thread, so no worker allocation can fail and none stays with a
// worker's arena after the call; the one thing a worker allocates is the copy
// of a pair list the cache may keep, within the cache's budget and without
// throwing.
class L3Team {
  public:
    L3Team(const L3Context& ctx, std::int32_t K, std::size_t n_rows, const Deadline& deadline)
        : ctx_(ctx),
          K_(K),
          team_(ctx.m, 2, K, record_capacity(K, ctx.m), deadline, ctx.m > kL3ParallelCandidates, kL3Chunk) {
        std::size_t longest_list = 0;
        std::int64_t longest_pair_list = 0;
        for (const L3UL& ul : ctx.lists) {
            longest_list = std::max(longest_list, ul.tids.size());
            longest_pair_list = std::max(longest_pair_list, ul.row_partners);
        }
        const std::size_t m = static_cast<std::size_t>(ctx.m);
        for (L3Worker& w : team_.workers()) {
            L3Scratch& s = w.scratch;
            s.list.pairs.reserve(m);
            s.list.tids.reserve(static_cast<std::size_t>(longest_pair_list));
            s.list.iu.reserve(static_cast<std::size_t>(longest_pair_list));
            s.pair_hashes.reserve(m);
            s.counts.assign(ctx.width, 0);
            s.rest.assign(ctx.width, 0);
            s.cands.reserve(m);
            s.tests.reserve(m);
            s.group_hashes.reserve(m);
            s.group_partner.reserve(m);
            s.group_first.reserve(m);
            s.group_kept.reserve(m);
            s.kept.reserve(m);
            // No pair has more rows than the longest list.
            s.rows.reserve(longest_list);
            s.sibling_rows.reserve(longest_list);
            if (!ctx.repeated_rows) s.first_rows.reset(n_rows);
        }
    }

    bool timed_out() const { return team_.timed_out(); }

    // Phase 1 into `heap` (whose threshold it raises), bounds and the cache.
    void run_pairs(PhaseHeap& heap, PairListCache& cache, std::vector<double>& bounds) {
        reserve_records(record_capacity(K_, ctx_.m), 0);
        team_.run(
            heap.theta,
            [&](std::int64_t i) {
                const std::int32_t a = first_item_at(ctx_.m, i);
                if (first_item_passes(ctx_.lists[a], ctx_.G, heap.theta))
                    pairs_of_first_item(ctx_, a, heap, cache, bounds, calling_scratch());
            },
            [&](std::int64_t i, L3Worker& w, FirstItemRecord& record) { speculate_pairs(i, w, record, cache); },
            [&](std::int64_t i, const FirstItemRecord& record) { settle_pairs(i, record, heap, cache, bounds); });
        release_records();
    }

    // Phase 2 into `heap`; bounds and the cache are final.
    void run_triplets(PhaseHeap& heap, PairListCache& cache, const std::vector<double>& bounds) {
        const std::size_t capacity = record_capacity(K_, ctx_.m);
        reserve_records(0, capacity);
        team_.run(
            heap.theta,
            [&](std::int64_t i) {
                const std::int32_t a = first_item_at(ctx_.m, i);
                if (first_item_passes(ctx_.lists[a], ctx_.G, heap.theta) && !(heap.theta > bounds[a]))
                    triplets_of_first_item(ctx_, a, heap, cache, calling_scratch());
                cache.drop(a);
            },
            [&](std::int64_t i, L3Worker& w, FirstItemRecord& record) {
                speculate_triplets(i, w, record, cache, bounds);
            },
            [&](std::int64_t i, const FirstItemRecord& record) { settle_triplets(i, record, heap, cache, bounds); });
        release_records();
    }

  private:
    L3Scratch& calling_scratch() { return team_.calling_worker().scratch; }

    // Every record buffer sized here, on the calling thread: a worker only
    // fills what is reserved.
    void reserve_records(std::size_t pair_capacity, std::size_t triplet_capacity) {
        if (!team_.on_team()) return;
        for (L3Worker& w : team_.workers()) {
            w.pair_offers.reserve(pair_capacity);
            w.extended.reserve(triplet_capacity);
            w.triplets.reserve(triplet_capacity);
        }
    }

    void release_records() {
        for (L3Worker& w : team_.workers()) {
            w.pair_offers = std::vector<PairOffer>{};
            w.extended = std::vector<ExtendedPair>{};
            w.triplets = std::vector<TripletCandidate>{};
        }
    }

    // A worker's offer is safe for its threshold when the utility is at most
    // every value the one-thread run tested on the way to it: were that run
    // to stop at one of those tests, the utility would lie below its
    // threshold. That holds whenever no utility is negative; otherwise an
    // unsafe offer is recorded but does not raise the worker's threshold.
    void speculate_pairs(std::int64_t i, L3Worker& w, FirstItemRecord& record, PairListCache& cache) {
        const std::int32_t a = first_item_at(ctx_.m, i);
        const L3UL& A = ctx_.lists[a];
        if (!first_item_passes(A, ctx_.G, w.heap.theta())) return;
        const PairListFacts facts = build_pair_list_l3(ctx_, a, w.heap.theta(), w.scratch);
        const PairListView list = w.scratch.list.view();
        const std::size_t first = w.pair_offers.size();
        const double path = A.sum_iu + A.sum_ru;
        bool full = false;
        offer_pairs(list.pairs, list.size, ctx_.G, w.heap.theta(), [&](const L3Pair& p) {
            if (!room_for(w.pair_offers, 1)) full = true;
            if (!full) w.pair_offers.push_back(PairOffer{p.item_b, p.utility, p.ig});
            const double cell = ctx_.table() ? ctx_.cell(a, p.rank_b) : kInf;
            if (!(p.utility > least(least(kInf, path), cell))) w.heap.offer(p.utility);
        });
        if (full) {
            w.pair_offers.resize(first);
            record.status = FirstItemRecord::kRedo;
            return;
        }
        std::reverse(w.pair_offers.begin() + static_cast<std::ptrdiff_t>(first), w.pair_offers.end());
        record.status = FirstItemRecord::kRecorded;
        record.first = first;
        record.count = w.pair_offers.size() - first;
        if (ctx_.table())
            record.hazard = least(least(facts.least_blocking_cell, facts.least_unbounded_cell), facts.last_cell);
        record.bound = triplet_bound(list, ctx_.G);
        if (cache.on() && record.bound >= w.heap.theta()) cache.keep_worker_copy(a, list, facts.rows);
    }

    void settle_pairs(std::int64_t i, const FirstItemRecord& record, PhaseHeap& heap, PairListCache& cache,
                      std::vector<double>& bounds) {
        const std::int32_t a = first_item_at(ctx_.m, i);
        if (!first_item_passes(ctx_.lists[a], ctx_.G, heap.theta)) {
            cache.drop(a);
            return;
        }
        if (record.status != FirstItemRecord::kRecorded || heap.theta > record.hazard) {
            cache.drop(a);
            pairs_of_first_item(ctx_, a, heap, cache, bounds, calling_scratch());
            return;
        }
        const double list_theta = heap.theta;
        const std::int32_t item_a = ctx_.lists[a].item;
        const std::vector<PairOffer>& offers = team_.worker(record).pair_offers;
        offer_pairs(offers.data() + record.first, record.count, ctx_.G, heap.theta,
                    [&](const PairOffer& p) { heap.offer({item_a, p.item_b}, p.utility, p.ig); });
        // The recorded bound may count pairs the one-thread list lacks, but
        // only below list_theta, which every later test of it exceeds.
        bounds[a] = record.bound;
        // Without the pair table a pair list does not depend on the
        // threshold, so which lists the cache keeps changes no result, only
        // the work of the second phase: the workers' copies stand.
        if (!cache.on() || !ctx_.table()) return;
        if (!(record.bound >= heap.theta)) {
            cache.drop(a);
            return;
        }
        if (cache.has(a)) {
            // The worker's copy, cut to the one-thread list.
            const std::int64_t rows =
                cache.retain(a, [&](const L3Pair& p) { return !(list_theta > ctx_.cell(a, p.rank_b)); });
            if (!cache.admit(rows)) cache.drop(a);
            return;
        }
        // The worker could not keep a copy within its share of the budget.
        L3Scratch& s = calling_scratch();
        const PairListFacts facts = build_pair_list_l3(ctx_, a, list_theta, s);
        if (cache.admit(facts.rows)) cache.store(a, s.list.view());
    }

    void speculate_triplets(std::int64_t i, L3Worker& w, FirstItemRecord& record, const PairListCache& cache,
                            const std::vector<double>& bounds) {
        const std::int32_t a = first_item_at(ctx_.m, i);
        const double& theta = w.heap.theta();
        const L3UL& A = ctx_.lists[a];
        if (!first_item_passes(A, ctx_.G, theta) || theta > bounds[a]) return;
        L3Scratch& s = w.scratch;
        const bool rebuilt = !cache.has(a);
        PairListView list;
        if (rebuilt) {
            const PairListFacts facts = build_pair_list_l3(ctx_, a, theta, s);
            if (ctx_.table()) record.hazard = facts.least_blocking_cell;
            list = s.list.view();
        } else {
            list = cache.view(a);
        }
        const std::size_t first = w.extended.size();
        const std::size_t first_triplet = w.triplets.size();
        const double path_a = least(least(kInf, A.sum_iu + A.sum_ru), bounds[a]);
        for (std::size_t y = list.size < 2 ? 0 : list.size - 1; y-- > 0;) {
            const L3Pair& ab = list.pairs[y];
            if (!pair_extends(ctx_, ab, theta)) continue;
            collect_triplets(ctx_, a, list, y, theta, rebuilt, true, s);
            if (s.cands.empty()) continue;
            if (!room_for(w.extended, 1) || !room_for(w.triplets, s.cands.size())) {
                w.extended.resize(first);
                w.triplets.resize(first_triplet);
                record.status = FirstItemRecord::kRedo;
                return;
            }
            const double gate = ab.utility + ab.max_after_total;
            w.extended.push_back(ExtendedPair{ab.item_b, ab.rank_b, gate, w.triplets.size(), s.cands.size()});
            w.triplets.insert(w.triplets.end(), s.cands.begin(), s.cands.end());
            double path_ab = least(path_a, gate);
            if (rebuilt && ctx_.table()) path_ab = least(path_ab, ctx_.cell(a, ab.rank_b));
            const TripletCandidate* cands = s.cands.data();
            offer_kept_triplets(
                cands, s.cands.size(), [](std::size_t) { return true; }, ctx_.G, theta, s,
                [&](const TripletCandidate& t) {
                    const TripletTests& tests = s.tests[static_cast<std::size_t>(&t - cands)];
                    if (!(t.utility > least(least(path_ab, tests.presence), tests.cell_bc))) w.heap.offer(t.utility);
                });
        }
        record.status = FirstItemRecord::kRecorded;
        record.first = first;
        record.count = w.extended.size() - first;
    }

    void settle_triplets(std::int64_t i, const FirstItemRecord& record, PhaseHeap& heap, PairListCache& cache,
                         const std::vector<double>& bounds) {
        const std::int32_t a = first_item_at(ctx_.m, i);
        if (!first_item_passes(ctx_.lists[a], ctx_.G, heap.theta) || heap.theta > bounds[a]) {
            cache.drop(a);
            return;
        }
        if (record.status != FirstItemRecord::kRecorded || heap.theta > record.hazard) {
            triplets_of_first_item(ctx_, a, heap, cache, calling_scratch());
            cache.drop(a);
            return;
        }
        const bool rebuilt = !cache.has(a);
        const double list_theta = heap.theta;
        const std::int32_t item_a = ctx_.lists[a].item;
        const L3Worker& w = team_.worker(record);
        for (std::size_t k = record.first; k < record.first + record.count; ++k) {
            const ExtendedPair& ab = w.extended[k];
            if (rebuilt && ctx_.table() && list_theta > ctx_.cell(a, ab.rank_b)) continue;
            if (heap.theta > ab.gate) continue;
            const TripletCandidate* cands = w.triplets.data() + ab.first;
            auto passes = [&](std::size_t j) {
                const TripletCandidate& t = cands[j];
                const TripletTests tests = triplet_tests(ctx_, a, ab.rank_b, ctx_.rank[t.item_c], t.utility, rebuilt);
                return !(list_theta > tests.presence) && !(heap.theta > tests.pass);
            };
            offer_kept_triplets(
                cands, ab.count, passes, ctx_.G, heap.theta, calling_scratch(),
                [&](const TripletCandidate& t) { heap.offer({item_a, ab.item_b, t.item_c}, t.utility, t.ig); });
        }
        cache.drop(a);
    }

    const L3Context& ctx_;
    std::int32_t K_;
    FirstItemTeam<L3Worker> team_;
};

}  // namespace

std::vector<PatternEntry> mine_patterns_l3_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MinerStart start = start_miner(td, K, timeout_s);
    TimeoutTicker& ticker = start.ticker;
    double thr = start.thr;
    const Candidates& cand = start.cand;
    const std::int32_t m = start.m();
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
    std::vector<double> bounds(static_cast<std::size_t>(m), -kInf);
    PairListCache cache(m);
    L3Team team(ctx, K, td.transactions.size(), ticker.deadline);

    PhaseHeap phase{{}, thr, K};
    phase.heap.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    team.run_pairs(phase, cache, bounds);
    if (team.timed_out()) return result;
    for (PatternEntry& e : phase.heap) offer_pattern(result, thr, K, std::move(e.items), e.utility, e.ig);

    double best_bound = -kInf;
    for (double b : bounds) {
        if (b > best_bound) best_bound = b;
    }
    if (result.size() == static_cast<std::size_t>(K) && thr > best_bound) return result;

    phase.heap.clear();
    phase.theta = thr;
    team.run_triplets(phase, cache, bounds);
    if (team.timed_out()) return result;
    for (PatternEntry& e : phase.heap) offer_pattern(result, thr, K, std::move(e.items), e.utility, e.ig);
    return result;
}

}  // namespace tanvor
