#include "mining/l2_miner.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/parallel.h"
#include "core/thread_slots.h"
#include "core/timeout.h"
#include "core/topk_heap.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"
#include "mining/two_item_scan.h"

namespace tanvor {

namespace {

// The pair phase runs on a team only above this many candidates.
constexpr std::int32_t kL2ParallelCandidates = 64;
// On a team the first items are dealt into this many bundles per thread.
constexpr int kL2BundlesPerThread = 2;
// Room for a bundle's notes of each kind: one per this many heap entries,
// plus a margin. Notes are few (a pair with the rows of a kept one, an entry
// a full heap drops); a bundle that has more stops early (work_bundle).
constexpr std::size_t kL2HeapEntriesPerNote = 2;
constexpr std::size_t kL2NotesMargin = 64;

// A pair that a bundle drops for the rows of a pair it kept, where one thread,
// with the higher threshold it may hold there, would keep it instead: it does
// exactly when its threshold at that first item lies in (shadow, reach].
struct L2Conditional {
    L2Child pair;
    double shadow = 0.0;  // the largest reach of the earlier pairs with its rows
    double reach = 0.0;   // its own reach in the pair table
};

// What one thread of the pair phase reuses from first item to first item,
// sized on the calling thread: a worker that allocated could fail where no
// handler of ours is reached.
struct L2PairScratch : PairLoopScratch {
    // By kept pair, when watching: the largest reach of it and of the later
    // pairs with its rows seen so far.
    std::vector<double> kept_reach;
    std::vector<L2Conditional> conditional;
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

// Everything the pair phase reads, and its one shared flag.
struct L2PairContext {
    const L2Scan& scan;
    const std::vector<std::int32_t>& rank;
    const std::vector<std::int32_t>& item_col;
    double G;
    std::int32_t K;
    Deadline deadline;
    // Set by the first thread that finds the deadline passed; the clock is
    // read once per first item.
    std::atomic<bool>& timed_out;

    std::int32_t first_item_at(std::int64_t i) const { return scan.m - 2 - static_cast<std::int32_t>(i); }
    // Loop position of the pairs whose first item is `item`.
    std::int64_t position_of(std::int32_t item) const { return static_cast<std::int64_t>(scan.m) - 2 - rank[item]; }

    // Whether the pairs of position i are to be joined: not once the deadline
    // has passed, and only when the first item's gate passes under theta.
    bool first_item_open(std::int64_t i, double theta) const {
        if (deadline.active && monotonic_now_ns() >= deadline.ns) timed_out.store(true, std::memory_order_relaxed);
        if (timed_out.load(std::memory_order_relaxed)) return false;
        const L2UL& A = scan.lists[first_item_at(i)];
        return !(G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru);
    }
};

struct L2ChildUtilityKey {
    double operator()(const L2Child& c) const { return c.utility; }
};

// The gate of the pair loop of one first item on a team or on one thread,
// under theta. With `watch` (a bundle on a team, whose theta may lie below the
// threshold one thread holds here) s.conditional gets the dropped pairs that
// one thread could keep: the only decision a higher threshold can turn the
// other way is the cover rule, where one thread may prune the kept pair by its
// table cells and keep a later pair with the same rows in its place.
struct L2PairGate {
    const L2PairContext& ctx;
    std::int32_t a;
    double theta;
    bool watch;
    L2PairScratch& s;

    static bool halts() { return false; }
    bool admits(std::int32_t b) const { return partner_admitted(ctx.scan, ctx.item_col, a, b, ctx.G, theta); }
    bool keeps(double ig) const { return ig > ctx.G; }
    void duplicate(std::int32_t b, const PairJoin& pair, double ig, std::size_t sibling) {
        if (!watch) return;
        // Offered by one thread only under a threshold above the shadow that
        // reaches neither its cells nor its utility.
        const double reach = ctx.scan.pair_table_reach(a, b);
        double& shadow = s.kept_reach[sibling];
        if (pair.utility > 0.0 && shadow < std::min(reach, pair.utility)) {
            const L2Child child{pair.utility, ig, ctx.scan.lists[a].item, ctx.scan.lists[b].item};
            s.conditional.push_back(L2Conditional{child, shadow, reach});
        }
        shadow = std::max(shadow, reach);
    }
    void kept(std::int32_t b) {
        if (watch) s.kept_reach.push_back(ctx.scan.pair_table_reach(a, b));
    }
};

// The pairs of first item a kept under theta, covers seen before dropped, into
// s.kept; with `watch`, the conditional pairs into s.conditional.
void keep_pairs_of(const L2PairContext& ctx, std::int32_t a, double theta, L2PairScratch& s, bool watch) {
    s.kept_reach.clear();
    s.conditional.clear();
    L2PairGate gate{ctx, a, theta, watch && ctx.scan.eucs_on, s};
    keep_pairs(ctx.scan, ctx.rank, a, s, gate);
}

// The kept pairs offered to a heap of pairs, the last kept first, under the
// save gate (the shared top-K rule; entries hold no items vector, so a
// worker's offer allocates nothing). With `evicted`, every entry the heap
// drops is appended there.
void offer_kept(const L2PairContext& ctx, const std::vector<L2Child>& kept, std::vector<L2Child>& heap, double& theta,
                std::vector<L2Child>* evicted) {
    const std::size_t K = static_cast<std::size_t>(ctx.K);
    for (std::size_t j = kept.size(); j-- > 0;) {
        const L2Child& c = kept[j];
        if (!(c.utility > 0.0 && c.utility >= theta && c.ig > ctx.G)) continue;
        if (evicted != nullptr && heap.size() == K && c.utility > theta) evicted->push_back(heap[0]);
        topk_offer(heap, theta, K, c, L2ChildUtilityKey{});
    }
}

// Position i worked through under theta as one thread does it.
void first_item(const L2PairContext& ctx, std::int64_t i, std::vector<L2Child>& heap, double& theta, L2PairScratch& s) {
    if (!ctx.first_item_open(i, theta)) return;
    keep_pairs_of(ctx, ctx.first_item_at(i), theta, s, false);
    offer_kept(ctx, s.kept, heap, theta, nullptr);
}

using Positions = std::vector<std::int64_t>;  // loop positions i (first item m - 2 - i), ascending

// What the plan knows of each loop position before the phase: the rows its
// joins would walk at the starting threshold (which only rises), and the most
// pairs it can offer.
struct PositionWork {
    std::vector<std::int64_t> cost;
    std::vector<std::int64_t> offers;
};

PositionWork estimate_position_work(const L2Scan& scan, const std::vector<std::int32_t>& item_col, double G,
                                    double thr) {
    const std::int32_t m = scan.m;
    const std::int64_t n_pos = static_cast<std::int64_t>(m) - 1;
    PositionWork w;
    w.cost.assign(static_cast<std::size_t>(n_pos), 1);
    w.offers.assign(static_cast<std::size_t>(n_pos), 0);
    for (std::int64_t i = 0; i < n_pos; ++i) {
        const std::int32_t a = m - 2 - static_cast<std::int32_t>(i);
        const L2UL& A = scan.lists[a];
        if (G >= A.ig || A.sum_iu <= 0.0 || thr > A.sum_iu + A.sum_ru) continue;
        w.cost[i] += static_cast<std::int64_t>(A.tids.size());
        for (std::int32_t b = a + 1; b < m; ++b) {
            if (!partner_admitted(scan, item_col, a, b, G, thr)) continue;
            w.cost[i] += static_cast<std::int64_t>(scan.lists[b].tids.size());
            ++w.offers[i];
        }
    }
    return w;
}

// The positions cut, in loop order, into rounds of growing shares of the
// estimated work: the first, small round lifts the threshold that prunes the
// rest.
std::vector<Positions> cut_rounds(const std::vector<std::int64_t>& cost) {
    const std::int64_t n_pos = static_cast<std::int64_t>(cost.size());
    std::int64_t total = 0;
    for (const std::int64_t c : cost) total += c;
    std::vector<Positions> rounds;
    std::int64_t begin = 0;
    std::int64_t done = 0;
    for (const std::int64_t share : {64, 16, 4, 1}) {  // rounds end at 1/64, 1/16, 1/4 and all of the work
        std::int64_t end = begin;
        while (end < n_pos && (share == 1 || (done + cost[end]) * share <= total)) {
            done += cost[end];
            ++end;
        }
        if (end == begin) continue;
        Positions round(static_cast<std::size_t>(end - begin));
        for (std::int64_t i = begin; i < end; ++i) round[i - begin] = i;
        rounds.push_back(std::move(round));
        begin = end;
    }
    return rounds;
}

// Positions dealt heaviest first, each to the bundle with the least estimated
// work, so the heaviest first items land in different bundles; each bundle
// ascending.
std::vector<Positions> deal_bundles(const Positions& positions, const std::vector<std::int64_t>& cost,
                                    std::int32_t n_bundles) {
    Positions order = positions;
    std::sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        const std::int64_t cx = cost[x];
        const std::int64_t cy = cost[y];
        return cx != cy ? cx > cy : x < y;
    });
    std::vector<Positions> bundles(static_cast<std::size_t>(n_bundles));
    std::vector<std::int64_t> load(static_cast<std::size_t>(n_bundles), 0);
    for (const std::int64_t i : order) {
        const std::size_t k = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[k] += cost[i];
        bundles[k].push_back(i);
    }
    for (Positions& b : bundles) std::sort(b.begin(), b.end());
    return bundles;
}

constexpr std::int64_t kNoPosition = std::numeric_limits<std::int64_t>::max();

// One bundle of a team's pass: its positions, heap and threshold, and its
// notes for the calling thread, each preallocated.
struct L2Bundle {
    Positions positions;
    std::vector<L2Child> heap;
    std::vector<L2Child> evicted;  // every entry the heap dropped, with the pair table
    std::vector<L2Conditional> conditional;
    std::int64_t last_done = -1;  // the last position worked through
};

// Empties the bundle for a pass from the pool's threshold, with room for all
// it can offer and for its notes.
void reset_bundle(L2Bundle& b, const PositionWork& work, std::int32_t K, bool notes, double pool_threshold,
                  double& theta) {
    std::uint64_t offers = 0;
    for (const std::int64_t i : b.positions) offers += static_cast<std::uint64_t>(work.offers[i]);
    const std::size_t capacity = heap_reserve(K, offers);
    b.heap.clear();
    b.heap.reserve(capacity);
    b.evicted.clear();
    b.conditional.clear();
    if (notes) {
        // A heap drops entries only once it holds K, so at most one per offer
        // beyond K.
        const std::uint64_t room = capacity / kL2HeapEntriesPerNote;
        const std::uint64_t k = static_cast<std::uint64_t>(K);
        b.evicted.reserve(static_cast<std::size_t>(std::min(offers > k ? offers - k : 0, room)) + kL2NotesMargin);
        b.conditional.reserve(static_cast<std::size_t>(std::min(offers, room)) + kL2NotesMargin);
    }
    b.last_done = -1;
    theta = pool_threshold;
}

// Works the bundle through its positions below `below`, none past `stop`. A
// position whose notes would not fit is left undone and lowers `stop` to it.
void work_bundle(const L2PairContext& ctx, L2Bundle& b, double& theta, L2PairScratch& s, std::int64_t below,
                 std::atomic<std::int64_t>& stop) {
    const bool notes = ctx.scan.eucs_on;
    const std::size_t K = static_cast<std::size_t>(ctx.K);
    for (const std::int64_t i : b.positions) {
        if (i >= below || i > stop.load(std::memory_order_relaxed)) return;
        if (ctx.first_item_open(i, theta)) {
            keep_pairs_of(ctx, ctx.first_item_at(i), theta, s, true);
            // An offer drops at most one entry, and none while the heap has room.
            const std::size_t room = K - b.heap.size();
            const std::size_t drops = s.kept.size() > room ? s.kept.size() - room : 0;
            if (notes && (b.evicted.size() + drops > b.evicted.capacity() ||
                          b.conditional.size() + s.conditional.size() > b.conditional.capacity())) {
                std::int64_t seen = stop.load(std::memory_order_relaxed);
                while (i < seen && !stop.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                }
                return;
            }
            b.conditional.insert(b.conditional.end(), s.conditional.begin(), s.conditional.end());
            offer_kept(ctx, s.kept, b.heap, theta, notes ? &b.evicted : nullptr);
        }
        b.last_done = i;
    }
}

// The conditional pairs of a pass, in position order, that one thread keeps.
// Its threshold at a first item is the pool's rule applied to every pair
// offered before it: the pool's entries, everything the bundles' heaps took
// (what they hold and what they dropped) and the conditional pairs found
// kept, in position order. What a bundle offers beyond one thread lies below
// one thread's threshold there, so it leaves that rule's outcome alone.
std::vector<L2Child> kept_conditionals(const L2PairContext& ctx, const std::vector<L2Bundle>& bundles,
                                       const std::vector<L2Child>& pool, double floor) {
    std::vector<const L2Conditional*> conditional;
    for (const L2Bundle& b : bundles) {
        for (const L2Conditional& c : b.conditional) conditional.push_back(&c);
    }
    std::vector<L2Child> kept;
    if (conditional.empty()) return kept;
    std::stable_sort(conditional.begin(), conditional.end(), [&](const L2Conditional* x, const L2Conditional* y) {
        return ctx.position_of(x->pair.item_a) < ctx.position_of(y->pair.item_a);
    });
    std::vector<std::pair<std::int64_t, double>> taken;  // (position, utility)
    for (const L2Bundle& b : bundles) {
        for (const L2Child& e : b.heap) taken.emplace_back(ctx.position_of(e.item_a), e.utility);
        for (const L2Child& e : b.evicted) taken.emplace_back(ctx.position_of(e.item_a), e.utility);
    }
    std::sort(taken.begin(), taken.end());

    const std::size_t K = static_cast<std::size_t>(ctx.K);
    auto identity = [](double v) { return v; };
    std::vector<double> utilities;
    double threshold = floor;
    for (const L2Child& e : pool) topk_offer(utilities, threshold, K, e.utility, identity);
    std::size_t next_taken = 0;
    std::size_t next_kept = 0;  // kept conditionals not yet in `utilities`
    for (const L2Conditional* c : conditional) {
        const std::int64_t q = ctx.position_of(c->pair.item_a);
        for (; next_taken < taken.size() && taken[next_taken].first < q; ++next_taken)
            topk_offer(utilities, threshold, K, taken[next_taken].second, identity);
        for (; next_kept < kept.size() && ctx.position_of(kept[next_kept].item_a) < q; ++next_kept)
            topk_offer(utilities, threshold, K, kept[next_kept].utility, identity);
        if (c->shadow < threshold && threshold <= c->reach) kept.push_back(c->pair);
    }
    return kept;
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
    const std::int64_t n_pos = static_cast<std::int64_t>(m) - 1;

    // Every buffer a worker touches is sized here, on the calling thread.
    std::size_t longest = 0;
    for (const L2UL& ul : lists) longest = std::max(longest, ul.tids.size());
    ThreadSlots<L2PairScratch> scratch(n_threads > 1);
    for (L2PairScratch& s : scratch) {
        s.counts.assign(width, 0);
        s.rest.assign(width, 0);
        s.kept.reserve(static_cast<std::size_t>(m));
        s.kept_hashes.reserve(static_cast<std::size_t>(m));
        if (n_threads > 1 && scan.eucs_on) {
            s.kept_reach.reserve(static_cast<std::size_t>(m));
            s.conditional.reserve(static_cast<std::size_t>(m));
        }
        s.rows.reserve(longest);
        s.sibling_rows.reserve(longest);
        if (!repeated_rows) s.first_rows.reset(td.transactions.size());
    }
    std::atomic<bool> timed_out{false};
    const L2PairContext ctx{scan, cand.rank, item_col, G, K, ticker.deadline, timed_out};

    // The pairs as one thread's heap holds them: every pair offered under a
    // threshold that starts at the singles' and is raised by pairs alone.
    std::vector<L2Child> pairs;
    pairs.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));
    double pair_thr = thr;
    auto to_pool = [&](const L2Child& c) {
        topk_offer(pairs, pair_thr, static_cast<std::size_t>(K), c, L2ChildUtilityKey{});
    };
    if (n_bundles == 1) {
        for (std::int64_t i = 0; i < n_pos; ++i) first_item(ctx, i, pairs, pair_thr, scratch[0]);
    } else {
        // On a team the positions run in rounds, each in passes of bundles.
        // A bundle works through its positions in ascending order with a heap
        // and threshold of its own, both starting from the pool's; after the
        // pass the heaps are merged into the pool in bundle order. A bundle's
        // threshold never exceeds the one a single thread holds at the same
        // position, so the bounds prune nothing one thread keeps, and what a
        // bundle offers beyond one thread lies below one thread's threshold.
        // The cover rule alone can differ: the pairs it may have dropped
        // wrongly are noted and decided after the pass (kept_conditionals).
        // A bundle whose notes would outgrow their buffers stops before that
        // position; the pass then ends there: the bundles that went past it
        // run again up to it, and that first item is worked through on the
        // calling thread, at the pool's threshold, before the next pass.
        // Everything depends on the plan and the data only: the same input
        // gives the same list at the same thread count.
        const PositionWork work = estimate_position_work(scan, item_col, G, thr);
        std::vector<L2Bundle> bundles(static_cast<std::size_t>(n_bundles));
        std::vector<PaddedThreshold> thresholds(static_cast<std::size_t>(n_bundles));
        auto run = [&](const std::vector<std::size_t>& which, std::int64_t below, std::atomic<std::int64_t>& stop) {
            for (const std::size_t k : which)
                reset_bundle(bundles[k], work, K, scan.eucs_on, pair_thr, thresholds[k].value);
            parallel_for(static_cast<std::int64_t>(which.size()), LoopOptions{true, Schedule::Dynamic, 1},
                         [&](std::int64_t w) {
                             const std::size_t k = which[w];
                             work_bundle(ctx, bundles[k], thresholds[k].value, scratch.local(), below, stop);
                         });
        };
        std::vector<std::size_t> all(static_cast<std::size_t>(n_bundles));
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
        for (Positions pending : cut_rounds(work.cost)) {
            while (!pending.empty() && !timed_out.load(std::memory_order_relaxed)) {
                std::vector<Positions> dealt = deal_bundles(pending, work.cost, n_bundles);
                for (std::size_t k = 0; k < all.size(); ++k) bundles[k].positions = std::move(dealt[k]);
                std::atomic<std::int64_t> stop{kNoPosition};
                run(all, kNoPosition, stop);
                const std::int64_t q = stop.load(std::memory_order_relaxed);
                if (q != kNoPosition) {
                    // Bundles that went past q hold pairs of later positions:
                    // they run again up to q, which reproduces their state there.
                    std::vector<std::size_t> past;
                    for (const std::size_t k : all) {
                        if (bundles[k].last_done > q) past.push_back(k);
                    }
                    run(past, q, stop);
                }
                if (timed_out.load(std::memory_order_relaxed)) break;
                const std::vector<L2Child> conditional = kept_conditionals(ctx, bundles, pairs, thr);
                for (const L2Bundle& b : bundles) {
                    for (const L2Child& c : b.heap) to_pool(c);
                }
                for (const L2Child& c : conditional) to_pool(c);
                if (q == kNoPosition) break;
                first_item(ctx, q, pairs, pair_thr, scratch[0]);
                pending.erase(pending.begin(), std::upper_bound(pending.begin(), pending.end(), q));
            }
        }
    }

    // A phase cut short by the deadline is discarded whole (what each bundle
    // holds depends on how far it got): the singles alone are returned.
    if (timed_out.load(std::memory_order_relaxed)) return result;
    for (const L2Child& c : pairs) offer_pattern(result, thr, K, {c.item_a, c.item_b}, c.utility, c.ig);
    return result;
}

}  // namespace tanvor
