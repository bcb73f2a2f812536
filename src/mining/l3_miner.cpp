#include "mining/l3_miner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/environment.h"
#include "core/parallel.h"
#include "core/thread_slots.h"
#include "core/timeout.h"
#include "core/topk_heap.h"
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
constexpr double kInf = std::numeric_limits<double>::infinity();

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
    // Over its rows, the other entries of each row: no pair list of this first
    // item holds more rows.
    std::int64_t row_partners = 0;
};

// A kept pair (a, b), ranks a < b, with its rows, held by its list.
struct L3Pair {
    std::int32_t item_b = 0;
    std::int32_t rank_b = 0;
    const std::int32_t* tids = nullptr;
    const double* iu = nullptr;  // u_a + u_b per row
    std::int64_t rows = 0;
    double utility = 0.0;          // sum over the rows of u_a + u_b
    double max_after_total = 0.0;  // sum over the rows of b's max-after utility
    double ig = 0.0;
};

struct RowSpan {
    const std::int32_t* data = nullptr;
    std::size_t n = 0;
    std::size_t size() const { return n; }
    std::int32_t operator[](std::size_t k) const { return data[k]; }
};

// The kept pairs of one first item, in partner order.
struct PairListView {
    const L3Pair* pairs = nullptr;
    std::size_t size = 0;
};

RowSpan rows_of(const L3Pair& p) { return {p.tids, static_cast<std::size_t>(p.rows)}; }

// A pair list being built, its rows laid end to end in buffers sized on the
// calling thread for the longest list of any first item (so that they never
// move while the list is read).
struct PairListBuffer {
    std::vector<L3Pair> pairs;
    std::vector<std::int32_t> tids;
    std::vector<double> iu;

    void clear() {
        pairs.clear();
        tids.clear();
        iu.clear();
    }
    PairListView view() const { return {pairs.data(), pairs.size()}; }

    // Points the kept pairs at their rows again, should the row buffers ever
    // have moved; their reserved size (the most rows a first item's partners
    // can share with it) rules that out.
    void rebase() {
        std::size_t offset = 0;
        for (L3Pair& p : pairs) {
            p.tids = tids.data() + offset;
            p.iu = iu.data() + offset;
            offset += static_cast<std::size_t>(p.rows);
        }
    }
};

// A pair list kept from the first phase for the second, each pair's rows in a
// block of their own: small blocks are what the allocator recycles from call
// to call, where one block per list would be mapped anew every time. Workers
// copy with `may_throw` false, so that an allocation failure keeps nothing
// instead of throwing: a worker's first exception allocates the thread's
// exception state, which fails the same way and ends the process. (The
// nothrow forms of new throw inside, so the blocks come from malloc.)
class StoredPairList {
  public:
    StoredPairList() = default;
    StoredPairList(StoredPairList&& other) noexcept : pairs_(other.pairs_), size_(other.size_) {
        other.pairs_ = nullptr;
        other.size_ = 0;
    }
    StoredPairList(const StoredPairList&) = delete;
    StoredPairList& operator=(const StoredPairList&) = delete;
    StoredPairList& operator=(StoredPairList&&) = delete;
    ~StoredPairList() { clear(); }

    bool assign(const PairListView& list, bool may_throw) {
        clear();
        pairs_ = static_cast<L3Pair*>(std::malloc(std::max<std::size_t>(list.size, 1) * sizeof(L3Pair)));
        for (std::size_t j = 0; pairs_ != nullptr && j < list.size; ++j) {
            L3Pair p = list.pairs[j];
            const std::size_t n = static_cast<std::size_t>(p.rows);
            // The utilities after the row ids, on an 8-byte boundary.
            const std::size_t tid_bytes = (n * sizeof(std::int32_t) + 7) / 8 * 8;
            char* block = static_cast<char*>(std::malloc(tid_bytes + n * sizeof(double)));
            if (block == nullptr) break;
            std::memcpy(block, p.tids, n * sizeof(std::int32_t));
            std::memcpy(block + tid_bytes, p.iu, n * sizeof(double));
            p.tids = reinterpret_cast<const std::int32_t*>(block);
            p.iu = reinterpret_cast<const double*>(block + tid_bytes);
            pairs_[size_++] = p;
        }
        if (pairs_ != nullptr && size_ == list.size) return true;
        clear();
        if (may_throw) throw std::bad_alloc();
        return false;
    }
    // Keeps the pairs for which keep(pair) holds; returns the rows kept.
    template <class Keep>
    std::int64_t retain(Keep keep) {
        std::size_t kept = 0;
        std::int64_t rows = 0;
        for (std::size_t j = 0; j < size_; ++j) {
            const L3Pair p = pairs_[j];
            if (!keep(p)) {
                release(p);
                continue;
            }
            rows += p.rows;
            pairs_[kept++] = p;
        }
        size_ = kept;
        return rows;
    }
    void clear() {
        for (std::size_t j = 0; j < size_; ++j) release(pairs_[j]);
        std::free(pairs_);
        pairs_ = nullptr;
        size_ = 0;
    }
    PairListView view() const { return {pairs_, size_}; }

  private:
    static void release(const L3Pair& p) { std::free(const_cast<std::int32_t*>(p.tids)); }

    L3Pair* pairs_ = nullptr;
    std::size_t size_ = 0;
};

// The shared counts rule with the parent first; `rest` has room for the
// parent's classes.
double l3_ig_from_counts(const std::vector<std::int32_t>& parent_counts, std::int64_t n_parent,
                         const std::vector<std::int32_t>& child_counts, std::int64_t n_child, std::int32_t* rest) {
    return information_gain_from_child_parent_counts(child_counts, static_cast<std::int32_t>(n_child), parent_counts,
                                                     static_cast<std::int32_t>(n_parent), rest);
}

// The save gate of every offer: a positive utility that reaches the threshold
// and a gain above G (each fails on NaN).
bool offered(double utility, double ig, double theta, double G) {
    return utility > 0.0 && utility >= theta && ig > G;
}

// Of the values of several pruning tests `theta > v`, the one above which a
// threshold fails one of them; a NaN value (a test that never fails) counts
// as +inf.
double least(double x, double v) { return std::isnan(v) || v >= x ? x : v; }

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
struct L3Scratch {
    PairListBuffer list;
    std::vector<std::uint64_t> pair_hashes;
    std::vector<std::int32_t> counts;  // of the pair or triplet being joined
    std::vector<std::int32_t> rest;    // for its gain
    std::vector<TripletCandidate> cands;
    std::vector<TripletTests> tests;           // aligned with cands, when recorded
    std::vector<std::uint64_t> group_hashes;   // of each group's first candidate
    std::vector<std::size_t> group_partner;    // its partner's position in the pair list
    std::vector<std::int32_t> group_first;     // its index among the candidates
    std::vector<std::uint8_t> group_kept;
    std::vector<std::size_t> kept;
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

    bool table() const { return !pair_twu.empty(); }
    double cell(std::int32_t r, std::int32_t s) const { return pair_twu[eucs_cell(r, s, m)]; }
};

// The gates on a first item under theta: a gain above G, a positive utility
// and a remaining bound that reaches theta.
bool first_item_passes(const L3Context& ctx, std::int32_t a, double theta) {
    const L3UL& A = ctx.lists[a];
    return !(ctx.G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru);
}

// The gates on a kept pair ab before it is extended under theta.
bool pair_extends(const L3Context& ctx, const L3Pair& ab, double theta) {
    return !(ctx.G >= ab.ig || ab.utility <= 0.0 || theta > ab.utility + ab.max_after_total);
}

// Appends the rows of pair (A, B) to the list's row arrays and returns the
// pair with its sums; `counts` receives its labelled rows by class.
L3Pair join_pair_l3(const L3Context& ctx, const L3UL& A, const L3UL& B, std::int32_t rank_b,
                    const FirstItemRows* marked, PairListBuffer& list, std::vector<std::int32_t>& counts) {
    L3Pair p;
    p.item_b = B.item;
    p.rank_b = rank_b;
    const std::size_t start = list.tids.size();
    const std::int32_t* const tids_base = list.tids.data();
    const double* const iu_base = list.iu.data();
    p.tids = tids_base + start;
    p.iu = iu_base + start;
    if (A.tids.empty() || B.tids.empty()) return p;
    std::fill(counts.begin(), counts.end(), 0);
    // Sums kept in locals: through `p` they would go back to memory at every
    // row, since the pushes may alias them.
    double utility = 0.0;
    double max_after_total = 0.0;
    std::int32_t* class_counts = counts.data();
    auto take = [&](double ua, std::size_t y) {
        const double u = ua + B.iu[y];
        list.tids.push_back(B.tids[y]);
        list.iu.push_back(u);
        utility += u;
        max_after_total += B.max_after[y];
        const std::int32_t cls = B.row_class[y];
        if (cls >= 0) ++class_counts[cls];
    };
    // Per-item utilities: a's utility is the same in every row.
    for_each_joined_row(
        A.tids, B.tids, marked, ctx.per_item, A.iu.front(), [&](std::size_t x) { return A.iu[x]; }, take);
    p.rows = static_cast<std::int64_t>(list.tids.size() - start);
    if (list.tids.data() != tids_base || list.iu.data() != iu_base) {
        list.rebase();
        p.tids = list.tids.data() + start;
        p.iu = list.iu.data() + start;
    }
    p.utility = utility;
    p.max_after_total = max_after_total;
    return p;
}

// What building a pair list under theta found besides the list. Under a
// higher threshold the pair table drops exactly the kept pairs whose cell is
// below it, and the others stay as they are unless a dropped one had made a
// later partner a duplicate. A dropped pair whose utility and utility +
// max-after total are at most its cell (always so without negative
// utilities) lies below that threshold in every test the list serves: only
// which pair is the last, left out of the triplet bound, can still change.
struct PairListFacts {
    std::int64_t rows = 0;
    double least_blocking_cell = kInf;   // of a kept pair that made a later partner a duplicate
    double least_unbounded_cell = kInf;  // of a kept pair whose sums exceed its cell
    double last_cell = kInf;             // of the last kept pair
};

// The pairs (a, b) kept for first item a under theta, into s.list. A pair
// covering every row (NaN gain) stays: it cannot be offered but can still
// start or end a triplet.
PairListFacts build_pair_list_l3(const L3Context& ctx, std::int32_t a, double theta, L3Scratch& s) {
    const L3UL& A = ctx.lists[a];
    PairListBuffer& list = s.list;
    list.clear();
    s.pair_hashes.clear();
    const FirstItemRows* marked = ctx.repeated_rows ? nullptr : &s.first_rows;
    if (marked != nullptr) s.first_rows.mark(A.tids);
    PairListFacts facts;
    for (std::int32_t b = a + 1; b < ctx.m; ++b) {
        const L3UL& B = ctx.lists[b];
        if (same_source_column(ctx.item_col, A.item, B.item)) continue;
        if (ctx.G >= B.ig) continue;
        const double cell = ctx.table() ? ctx.cell(a, b) : kInf;
        if (theta > cell) continue;
        L3Pair p = join_pair_l3(ctx, A, B, b, marked, list, s.counts);
        if (p.rows == 0) continue;
        auto drop = [&] {
            list.tids.resize(list.tids.size() - static_cast<std::size_t>(p.rows));
            list.iu.resize(list.iu.size() - static_cast<std::size_t>(p.rows));
        };
        p.ig = l3_ig_from_counts(ctx.totals, ctx.n, s.counts, p.rows, s.rest.data());
        if (ctx.G >= p.ig) {
            drop();
            continue;
        }
        const RowSpan rows = rows_of(p);
        CoverHash hash;
        for (std::size_t k = 0; k < rows.n; ++k) hash.add(rows[k]);
        std::size_t blocker = 0;
        const bool duplicate = cover_seen(hash.h, s.pair_hashes, [&](std::size_t j) {
            const L3Pair& kept = list.pairs[j];
            if (kept.rows != p.rows || !std::equal(rows.data, rows.data + rows.n, kept.tids))
                return false;
            blocker = j;
            return true;
        });
        if (duplicate) {
            if (ctx.table())
                facts.least_blocking_cell = least(facts.least_blocking_cell, ctx.cell(a, list.pairs[blocker].rank_b));
            drop();
            continue;
        }
        s.pair_hashes.push_back(hash.h);
        list.pairs.push_back(p);
        facts.rows += p.rows;
        if (!(p.utility <= cell && p.utility + p.max_after_total <= cell))
            facts.least_unbounded_cell = least(facts.least_unbounded_cell, cell);
        facts.last_cell = cell;
    }
    if (marked != nullptr) s.first_rows.unmark(A.tids);
    facts.last_cell = least(kInf, facts.last_cell);
    return facts;
}

// Largest utility + max-after total over the kept pairs that can be offered,
// leaving out the last one, which no later pair extends. NaN values never win.
double triplet_bound(const PairListView& list, double G) {
    double bound = -kInf;
    if (list.size < 2) return bound;
    for (std::size_t j = 0; j + 1 < list.size; ++j) {
        const L3Pair& p = list.pairs[j];
        if (!(p.ig > G && p.utility > 0.0)) continue;
        const double v = p.utility + p.max_after_total;
        if (v > bound) bound = v;
    }
    return bound;
}

// Offers pairs [0, n) of a list from the last, each that passes the save gate
// under the threshold in force (which every offer may raise).
template <class Pair, class Offer>
void offer_pairs(const Pair* pairs, std::size_t n, double G, const double& theta, Offer offer) {
    for (std::size_t j = n; j-- > 0;) {
        if (offered(pairs[j].utility, pairs[j].ig, theta, G)) offer(pairs[j]);
    }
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
        if (offered(t.utility, t.ig, theta, G)) offer(t);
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
    const RangeWeights weights{1, pair_twu.empty() ? 0 : 1, 0};
    const std::vector<std::int32_t> rank_ranges =
        parallel ? balanced_rank_ranges(rows, team_size(), weights) : std::vector<std::int32_t>{0, m};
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
                                     ul.row_partners += rows.length[t] - 1;
                                 });
    rows = RankedRows{};

    std::vector<std::int32_t> rest(labels.width);
    for (L3UL& ul : lists)
        ul.ig = l3_ig_from_counts(labels.totals, labels.n, ul.class_counts, static_cast<std::int64_t>(ul.tids.size()),
                                  rest.data());
    return true;
}

// Pair lists built in the first phase and kept for the second, within a budget
// of summed rows, when TANVOR_L3_PAIR_CACHE_ENABLE is on. With the pair table
// a list depends on the threshold it was built under, so which lists the
// cache keeps is decided in first-item order on the calling thread, as a
// one-thread run decides it, from copies that workers keep of the lists that
// may be chosen; without the table it changes nothing but the work.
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

    // Whether a list of `rows` rows fits what the budget has left.
    bool admit(std::int64_t rows) {
        if (admitted_ + rows > budget_) return false;
        admitted_ += rows;
        return true;
    }

    void store(std::int32_t a, const PairListView& list) {
        lists_[a].assign(list, true);
        cached_[a] = 1;
    }

    // A worker's copy of a list that may be admitted, counted against the
    // budget on its own: workers never hold more rows than it allows.
    void keep_worker_copy(std::int32_t a, const PairListView& list, std::int64_t rows) {
        // Reserve first, undo on overflow: two threads reserving at once may
        // both be refused, never both admitted past the budget.
        const std::int64_t prev = worker_rows_.fetch_add(rows, std::memory_order_relaxed);
        if (prev + rows > budget_ || !lists_[a].assign(list, false)) {
            worker_rows_.fetch_sub(rows, std::memory_order_relaxed);
            return;
        }
        cached_[a] = 1;
    }

    template <class Keep>
    std::int64_t retain(std::int32_t a, Keep keep) {
        return lists_[a].retain(keep);
    }

    bool has(std::int32_t a) const { return on_ && cached_[a] != 0; }
    PairListView view(std::int32_t a) const { return lists_[a].view(); }

    void drop(std::int32_t a) {
        if (!has(a)) return;
        lists_[a].clear();
        cached_[a] = 0;
    }

  private:
    bool on_;
    std::int64_t budget_;
    std::vector<StoredPairList> lists_;
    std::vector<std::uint8_t> cached_;  // bytes: neighbouring flags are written by different threads
    std::int64_t admitted_ = 0;
    std::atomic<std::int64_t> worker_rows_{0};
};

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
// On a team. Each worker runs its first items with a threshold of its own,
// which never exceeds the one-thread run's at the same point, so it prunes
// nothing that run would keep; it records what it found, and the calling
// thread then goes through the first items in loop order with the one-thread
// heap, taking from the records every decision that depends on the threshold
// (which pairs and triplets pass it, which of several siblings with equal
// rows is the first to pass, which lists the cache keeps). Where a record
// cannot tell, the calling thread does the first item's work again. The
// result is the one-thread run's, whatever the number of threads.

// A worker's top-K of the utilities it offered: only its threshold is read.
// Sized on the calling thread; with K beyond that size the threshold stays
// where the phase started, which prunes less but never wrongly.
class UtilityHeap {
  public:
    void reserve(std::int32_t K, std::size_t capacity) {
        capacity_ = static_cast<std::size_t>(K);
        tracking_ = capacity_ <= capacity;
        if (tracking_) values_.reserve(capacity_);
    }
    // Empty, as the one-thread heap of a phase starts.
    void restart(double theta) {
        values_.clear();
        theta_ = theta;
    }
    const double& theta() const { return theta_; }
    void offer(double utility) {
        if (tracking_) topk_offer(values_, theta_, capacity_, utility, [](double v) { return v; });
    }

  private:
    std::vector<double> values_;
    std::size_t capacity_ = 0;
    bool tracking_ = false;
    double theta_ = 0.0;
};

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

// What the worker of one loop position found.
struct FirstItemRecord {
    enum Status : std::uint8_t { kNotRun, kRecorded, kRedo };
    Status status = kNotRun;
    std::int32_t thread = 0;
    // Above this threshold the first item's pair list would not be the one
    // recorded.
    double hazard = kInf;
    double bound = -kInf;  // phase 1
    std::size_t first = 0;  // PairOffer (phase 1) or ExtendedPair (phase 2) records
    std::size_t count = 0;
};

struct L3Worker {
    L3Scratch scratch;
    UtilityHeap heap;
    std::int64_t last_position = -1;
    std::vector<PairOffer> pair_offers;
    std::vector<ExtendedPair> extended;
    std::vector<TripletCandidate> triplets;
};

// Records per worker: enough for a few times K offers, within bounds that
// keep them a small share of memory; a first item whose records do not fit
// is done again on the calling thread.
std::size_t record_capacity(std::int32_t K, std::int32_t m) {
    const std::uint64_t want = 4 * static_cast<std::uint64_t>(K) + 16 * static_cast<std::uint64_t>(m);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(want, std::uint64_t{1} << 12, std::uint64_t{1} << 18));
}

template <class T>
bool room_for(const std::vector<T>& v, std::size_t more) {
    return v.capacity() - v.size() >= more;
}

// The per-thread state of both phases and their shared timed-out flag. Every
// buffer a worker fills is sized here, on the calling thread, so no worker
// allocation can fail and none stays with a worker's arena after the call;
// the one thing a worker allocates is the copy of a pair list the cache may
// keep, within the cache's budget and without throwing.
class L3Team {
  public:
    L3Team(const L3Context& ctx, std::int32_t K, std::size_t n_rows, const Deadline& deadline, bool on_team)
        : ctx_(ctx), K_(K), deadline_(deadline), on_team_(on_team), workers_(on_team) {
        std::size_t longest_list = 0;
        std::int64_t longest_pair_list = 0;
        for (const L3UL& ul : ctx.lists) {
            longest_list = std::max(longest_list, ul.tids.size());
            longest_pair_list = std::max(longest_pair_list, ul.row_partners);
        }
        const std::size_t m = static_cast<std::size_t>(ctx.m);
        for (L3Worker& w : workers_) {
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
            if (on_team) w.heap.reserve(K, record_capacity(K, ctx.m));
        }
    }

    bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }
    L3Scratch& calling_scratch() { return workers_[0].scratch; }

    // The deadline, read once per first item.
    bool deadline_passed_now() {
        if (deadline_.active && monotonic_now_ns() >= deadline_.ns) timed_out_.store(true, std::memory_order_relaxed);
        return timed_out();
    }

    // Phase 1 into `heap` (whose threshold it raises), bounds and the cache.
    void run_pairs(PhaseHeap& heap, PairListCache& cache, std::vector<double>& bounds) {
        const std::int64_t n = static_cast<std::int64_t>(ctx_.m) - 1;
        if (!on_team_) {
            for (std::int64_t i = 0; i < n && !deadline_passed_now(); ++i) {
                const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
                if (first_item_passes(ctx_, a, heap.theta))
                    pairs_of_first_item(ctx_, a, heap, cache, bounds, workers_[0].scratch);
            }
            return;
        }
        start_phase(n, heap.theta, record_capacity(K_, ctx_.m), 0);
        parallel_for(n, loop_options(), [&](std::int64_t i) { speculate_pairs(i, cache); });
        // Settled as one thread runs them, the deadline read once per first
        // item: the settling is the one-thread run's order and so its cut.
        for (std::int64_t i = 0; i < n && !deadline_passed_now(); ++i) settle_pairs(i, heap, cache, bounds);
        release_records();
    }

    // Phase 2 into `heap`; bounds and the cache are final.
    void run_triplets(PhaseHeap& heap, PairListCache& cache, const std::vector<double>& bounds) {
        const std::int64_t n = static_cast<std::int64_t>(ctx_.m) - 1;
        if (!on_team_) {
            for (std::int64_t i = 0; i < n && !deadline_passed_now(); ++i) {
                const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
                if (first_item_passes(ctx_, a, heap.theta) && !(heap.theta > bounds[a]))
                    triplets_of_first_item(ctx_, a, heap, cache, workers_[0].scratch);
                cache.drop(a);
            }
            return;
        }
        const std::size_t capacity = record_capacity(K_, ctx_.m);
        start_phase(n, heap.theta, capacity, capacity);
        parallel_for(n, loop_options(), [&](std::int64_t i) { speculate_triplets(i, cache, bounds); });
        for (std::int64_t i = 0; i < n && !deadline_passed_now(); ++i) settle_triplets(i, heap, cache, bounds);
        release_records();
    }

  private:
    LoopOptions loop_options() const { return LoopOptions{true, Schedule::NonmonotonicDynamic, kL3Chunk}; }

    // Every record buffer sized here, on the calling thread: a worker only
    // fills what is reserved.
    void start_phase(std::int64_t n, double theta, std::size_t pair_capacity, std::size_t triplet_capacity) {
        records_.assign(static_cast<std::size_t>(n), FirstItemRecord{});
        phase_theta_ = theta;
        for (L3Worker& w : workers_) {
            w.heap.restart(theta);
            w.last_position = -1;
            if (triplet_capacity == 0) {
                w.pair_offers.reserve(pair_capacity);
            } else {
                w.extended.reserve(triplet_capacity);
                w.triplets.reserve(triplet_capacity);
            }
        }
    }

    void release_records() {
        records_ = std::vector<FirstItemRecord>{};
        for (L3Worker& w : workers_) {
            w.pair_offers = std::vector<PairOffer>{};
            w.extended = std::vector<ExtendedPair>{};
            w.triplets = std::vector<TripletCandidate>{};
        }
    }

    // The worker of position i, its record reset. A worker's threshold bounds
    // the one-thread run's only while it takes positions in ascending order,
    // which the schedule does not promise; going back restarts it.
    L3Worker& worker_for(std::int64_t i, FirstItemRecord& record) {
        const std::size_t tn = workers_.local_index();
        L3Worker& w = workers_[tn];
        if (i < w.last_position) w.heap.restart(phase_theta_);
        w.last_position = i;
        record = FirstItemRecord{};
        record.thread = static_cast<std::int32_t>(tn);
        return w;
    }

    // A worker's offer is safe for its threshold when the utility is at most
    // every value the one-thread run tested on the way to it: were that run
    // to stop at one of those tests, the utility would lie below its
    // threshold. That holds whenever no utility is negative; otherwise an
    // unsafe offer is recorded but does not raise the worker's threshold.
    void speculate_pairs(std::int64_t i, PairListCache& cache) {
        FirstItemRecord& record = records_[static_cast<std::size_t>(i)];
        L3Worker& w = worker_for(i, record);
        if (deadline_passed_now()) return;
        const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
        if (!first_item_passes(ctx_, a, w.heap.theta())) return;
        const L3UL& A = ctx_.lists[a];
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

    void settle_pairs(std::int64_t i, PhaseHeap& heap, PairListCache& cache, std::vector<double>& bounds) {
        const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
        if (!first_item_passes(ctx_, a, heap.theta)) {
            cache.drop(a);
            return;
        }
        const FirstItemRecord& record = records_[static_cast<std::size_t>(i)];
        if (record.status != FirstItemRecord::kRecorded || heap.theta > record.hazard) {
            cache.drop(a);
            pairs_of_first_item(ctx_, a, heap, cache, bounds, calling_scratch());
            return;
        }
        const double list_theta = heap.theta;
        const std::int32_t item_a = ctx_.lists[a].item;
        const std::vector<PairOffer>& offers = workers_[static_cast<std::size_t>(record.thread)].pair_offers;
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

    void speculate_triplets(std::int64_t i, const PairListCache& cache, const std::vector<double>& bounds) {
        FirstItemRecord& record = records_[static_cast<std::size_t>(i)];
        L3Worker& w = worker_for(i, record);
        if (deadline_passed_now()) return;
        const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
        const double& theta = w.heap.theta();
        if (!first_item_passes(ctx_, a, theta) || theta > bounds[a]) return;
        const L3UL& A = ctx_.lists[a];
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

    void settle_triplets(std::int64_t i, PhaseHeap& heap, PairListCache& cache, const std::vector<double>& bounds) {
        const std::int32_t a = ctx_.m - 2 - static_cast<std::int32_t>(i);
        if (!first_item_passes(ctx_, a, heap.theta) || heap.theta > bounds[a]) {
            cache.drop(a);
            return;
        }
        const FirstItemRecord& record = records_[static_cast<std::size_t>(i)];
        if (record.status != FirstItemRecord::kRecorded || heap.theta > record.hazard) {
            triplets_of_first_item(ctx_, a, heap, cache, calling_scratch());
            cache.drop(a);
            return;
        }
        const bool rebuilt = !cache.has(a);
        const double list_theta = heap.theta;
        const std::int32_t item_a = ctx_.lists[a].item;
        const L3Worker& w = workers_[static_cast<std::size_t>(record.thread)];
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
            offer_kept_triplets(cands, ab.count, passes, ctx_.G, heap.theta, calling_scratch(),
                                [&](const TripletCandidate& t) {
                                    heap.offer({item_a, ab.item_b, t.item_c}, t.utility, t.ig);
                                });
        }
        cache.drop(a);
    }

    const L3Context& ctx_;
    std::int32_t K_;
    const Deadline& deadline_;
    bool on_team_;
    ThreadSlots<L3Worker> workers_;
    std::vector<FirstItemRecord> records_;  // by loop position, each written by the worker that ran it
    double phase_theta_ = 0.0;
    std::atomic<bool> timed_out_{false};
};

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
    std::vector<double> bounds(static_cast<std::size_t>(m), -kInf);
    PairListCache cache(m);
    L3Team team(ctx, K, td.transactions.size(), ticker.deadline, m > kL3ParallelCandidates && team_size() > 1);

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
