#include "mining/l2_miner.h"

#include <algorithm>
#include <limits>

#include "core/timeout.h"
#include "core/topk_heap.h"
#include "mining/candidates.h"
#include "mining/first_item_team.h"
#include "mining/miner_common.h"
#include "mining/two_item_scan.h"

namespace tanvor {

namespace {

// The pair phase runs on a team only above this many candidates.
constexpr std::int32_t kL2ParallelCandidates = 64;
constexpr int kL2Chunk = 4;
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the pair loop of one first item reuses from first item to first item;
// with the pair table, the reach of each kept pair.
struct L2PairScratch : PairLoopScratch {
    std::vector<double> kept_reach;
};

// The pair phase's records per worker: at most this many offers, 1.5 MiB.
constexpr std::uint64_t kL2MostOffers = std::uint64_t{1} << 16;

// A pair a worker offered, in offer order.
struct L2Offer {
    std::int32_t rank_b = 0;
    double utility = 0.0;
    double ig = 0.0;
};

struct L2Worker : TeamWorker {
    L2PairScratch scratch;
    std::vector<L2Offer> offers;

    void clear_records() { offers.clear(); }
};

// Everything the pair phase reads and nothing writes.
struct L2PairContext {
    const L2Scan& scan;
    const std::vector<std::int32_t>& rank;
    const std::vector<std::int32_t>& item_col;
    double G;
    std::int32_t K;
};

// The gate of the pair loop of one first item under theta. Under a higher
// threshold the pair table drops exactly the pairs whose reach is below it;
// the others stay as they are unless a dropped one had made a later partner a
// duplicate, so `hazard`, the least reach of a kept pair that did, is the
// highest threshold at which the kept pairs are these less the dropped ones.
struct L2PairGate {
    const L2PairContext& ctx;
    std::int32_t a;
    double theta;
    L2PairScratch& s;
    double hazard = kInf;

    static bool halts() { return false; }
    bool admits(std::int32_t b) const {
        const L2UL& A = ctx.scan.lists[a];
        const L2UL& B = ctx.scan.lists[b];
        if (same_source_column(ctx.item_col, A.item, B.item)) return false;
        if (ctx.G >= B.ig) return false;
        return !ctx.scan.pair_table_prunes(a, b, theta);
    }
    bool keeps(double ig) const { return ig > ctx.G; }
    void duplicate(std::int32_t, const PairJoin&, double, std::size_t sibling) {
        if (ctx.scan.eucs_on) hazard = least(hazard, s.kept_reach[sibling]);
    }
    void kept(std::int32_t b) {
        if (ctx.scan.eucs_on) s.kept_reach.push_back(ctx.scan.pair_table_reach(a, b));
    }
};

// The pairs of first item a kept under theta, covers seen before dropped,
// into s.kept; returns the gate's hazard.
double keep_pairs_of(const L2PairContext& ctx, std::int32_t a, double theta, L2PairScratch& s) {
    s.kept_reach.clear();
    L2PairGate gate{ctx, a, theta, s};
    keep_pairs(ctx.scan, ctx.rank, a, s, gate);
    return gate.hazard;
}

struct L2ChildUtilityKey {
    double operator()(const L2Child& c) const { return c.utility; }
};

// The heap of the pair phase as one thread fills it: every pair offered under
// a threshold that starts at the singles' and is raised by pairs alone.
// Entries hold no items vector, so an offer allocates nothing.
struct PairHeap {
    std::vector<L2Child> heap;
    double theta = 0.0;
    std::size_t K = 1;

    void offer(const L2Child& c) { topk_offer(heap, theta, K, c, L2ChildUtilityKey{}); }
};

// First item a worked through as one thread does it: its pairs kept under the
// heap's threshold, then offered from the last kept under the save gate.
void pairs_of_first_item(const L2PairContext& ctx, std::int32_t a, PairHeap& heap, L2PairScratch& s) {
    keep_pairs_of(ctx, a, heap.theta, s);
    for (std::size_t j = s.kept.size(); j-- > 0;) {
        const L2Child& c = s.kept[j];
        if (passes_save_gate(c.utility, c.ig, heap.theta, ctx.G)) heap.offer(c);
    }
}

// The pair phase on a team (mining/first_item_team.h): workers record the
// pairs they offer with their reach and the hazard of their first item; the
// calling thread replays the offers its threshold keeps, or works the first
// item through again when its threshold lies above the hazard.
class L2Team {
  public:
    L2Team(const L2PairContext& ctx, std::size_t n_rows, const Deadline& deadline)
        : ctx_(ctx),
          records_(record_capacity(ctx.K, ctx.scan.m, kL2MostOffers)),
          team_(ctx.scan.m, 1, ctx.K, records_, deadline, ctx.scan.m > kL2ParallelCandidates, kL2Chunk) {
        const L2Scan& scan = ctx.scan;
        std::size_t longest = 0;
        for (const L2UL& ul : scan.lists) longest = std::max(longest, ul.tids.size());
        const std::size_t m = static_cast<std::size_t>(scan.m);
        for (L2Worker& w : team_.workers()) {
            L2PairScratch& s = w.scratch;
            s.counts.assign(scan.width, 0);
            s.rest.assign(scan.width, 0);
            s.kept.reserve(m);
            s.kept_hashes.reserve(m);
            if (scan.eucs_on) s.kept_reach.reserve(m);
            // No pair has more rows than the longest list.
            s.rows.reserve(longest);
            s.sibling_rows.reserve(longest);
            if (!scan.repeated_rows) s.first_rows.reset(n_rows);
            if (team_.on_team()) w.offers.reserve(records_);
        }
    }

    bool timed_out() const { return team_.timed_out(); }

    void run(PairHeap& heap) {
        const std::int32_t m = ctx_.scan.m;
        team_.run(
            heap.theta,
            [&](std::int64_t i) {
                const std::int32_t a = first_item_at(m, i);
                if (first_item_passes(ctx_.scan.lists[a], ctx_.G, heap.theta))
                    pairs_of_first_item(ctx_, a, heap, team_.calling_worker().scratch);
            },
            [&](std::int64_t i, L2Worker& w, FirstItemRecord& record) { speculate(i, w, record); },
            [&](std::int64_t i, const FirstItemRecord& record) { settle(i, record, heap); });
    }

  private:
    // A worker's offer raises its threshold only when the utility is at most
    // every value the one-thread run tested on the way to it (the first
    // item's bound and the pair's reach): were that run to stop at one of
    // those tests, the utility would lie below its threshold. Without
    // negative utilities that always holds.
    void speculate(std::int64_t i, L2Worker& w, FirstItemRecord& record) {
        const std::int32_t a = first_item_at(ctx_.scan.m, i);
        const L2UL& A = ctx_.scan.lists[a];
        const double& theta = w.heap.theta();
        if (!first_item_passes(A, ctx_.G, theta)) return;
        L2PairScratch& s = w.scratch;
        const double hazard = keep_pairs_of(ctx_, a, theta, s);
        const double path = least(kInf, A.sum_iu + A.sum_ru);
        const std::size_t first = w.offers.size();
        for (std::size_t j = s.kept.size(); j-- > 0;) {
            const L2Child& c = s.kept[j];
            if (!passes_save_gate(c.utility, c.ig, theta, ctx_.G)) continue;
            if (!room_for(w.offers, 1)) {
                w.offers.resize(first);
                record.status = FirstItemRecord::kRedo;
                return;
            }
            const double reach = ctx_.scan.eucs_on ? s.kept_reach[j] : kInf;
            w.offers.push_back(L2Offer{ctx_.rank[c.item_b], c.utility, c.ig});
            if (!(c.utility > least(path, reach))) w.heap.offer(c.utility);
        }
        record.status = FirstItemRecord::kRecorded;
        record.hazard = hazard;
        record.first = first;
        record.count = w.offers.size() - first;
    }

    // One thread's kept pairs are the worker's less those whose reach lies
    // below the threshold the list is built under, and every pair one thread
    // offers the worker offered too, since the worker's threshold was never
    // above one thread's.
    void settle(std::int64_t i, const FirstItemRecord& record, PairHeap& heap) {
        const std::int32_t a = first_item_at(ctx_.scan.m, i);
        if (!first_item_passes(ctx_.scan.lists[a], ctx_.G, heap.theta)) return;
        if (record.status != FirstItemRecord::kRecorded || heap.theta > record.hazard) {
            pairs_of_first_item(ctx_, a, heap, team_.calling_worker().scratch);
            return;
        }
        const double list_theta = heap.theta;
        const std::vector<L2UL>& lists = ctx_.scan.lists;
        const std::vector<L2Offer>& offers = team_.worker(record).offers;
        for (std::size_t k = record.first; k < record.first + record.count; ++k) {
            const L2Offer& o = offers[k];
            if (ctx_.scan.pair_table_prunes(a, o.rank_b, list_theta)) continue;
            if (passes_save_gate(o.utility, o.ig, heap.theta, ctx_.G))
                heap.offer(L2Child{o.utility, o.ig, lists[a].item, lists[o.rank_b].item});
        }
    }

    const L2PairContext& ctx_;
    std::size_t records_;
    FirstItemTeam<L2Worker> team_;
};

}  // namespace

std::vector<PatternEntry> mine_patterns_l2_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MinerStart start = start_miner(td, K, timeout_s);
    TimeoutTicker& ticker = start.ticker;
    double thr = start.thr;
    const Candidates& cand = start.cand;
    const std::int32_t m = start.m();
    std::vector<PatternEntry> result;
    if (m == 0) return result;

    L2Scan scan;
    if (!l2_scan_candidates(td, ytrain, n_cls, cand, true, ticker, scan)) return result;

    result.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    offer_single_items(result, thr, K, G, scan.lists);

    const L2PairContext ctx{scan, cand.rank, td.item_col, G, K};
    L2Team team(ctx, td.transactions.size(), ticker.deadline);
    PairHeap pairs{{}, thr, static_cast<std::size_t>(K)};
    pairs.heap.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    team.run(pairs);

    // A phase cut short by the deadline is discarded whole: the singles alone
    // are returned.
    if (team.timed_out()) return result;
    for (const L2Child& c : pairs.heap) offer_pattern(result, thr, K, {c.item_a, c.item_b}, c.utility, c.ig);
    return result;
}

}  // namespace tanvor
