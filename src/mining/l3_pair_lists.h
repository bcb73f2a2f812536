// The three-item path's pair lists: the candidate lists of its scan, the
// kept pairs (a, b) of one first item with their rows, built under a
// threshold, and the cache that keeps them from the first phase for the
// second.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/timeout.h"
#include "core/transaction_data.h"
#include "mining/candidates.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"
#include "mining/row_joins.h"

namespace tanvor {

// The pair cache's budget of summed rows when TANVOR_L3_PAIR_CACHE_MAX_TIDS
// gives none.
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

inline RowSpan rows_of(const L3Pair& p) { return {p.tids, static_cast<std::size_t>(p.rows)}; }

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
                         const std::vector<std::int32_t>& child_counts, std::int64_t n_child, std::int32_t* rest);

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

// What building a pair list reuses from first item to first item, sized on
// the calling thread.
struct L3PairScratch {
    PairListBuffer list;
    std::vector<std::uint64_t> pair_hashes;
    std::vector<std::int32_t> counts;  // of the pair or triplet being joined
    std::vector<std::int32_t> rest;    // for its gain
    FirstItemRows first_rows;
};

// What building a pair list under theta found besides the list. Under a
// higher threshold the pair table drops exactly the kept pairs whose cell is
// below it, and the others stay as they are unless a dropped one had made a
// later partner a duplicate. A dropped pair whose utility and utility +
// max-after total are at most its cell (always so without negative
// utilities) lies below that threshold in every test the list serves: only
// which pair is the last, left out of the triplet bound, can still change.
struct PairListFacts {
    std::int64_t rows = 0;
    // of a kept pair that made a later partner a duplicate
    double least_blocking_cell = std::numeric_limits<double>::infinity();
    // of a kept pair whose sums exceed its cell
    double least_unbounded_cell = std::numeric_limits<double>::infinity();
    double last_cell = std::numeric_limits<double>::infinity();  // of the last kept pair
};

// The pairs (a, b) kept for first item a under theta, into s.list. A pair
// covering every row (NaN gain) stays: it cannot be offered but can still
// start or end a triplet.
PairListFacts build_pair_list_l3(const L3Context& ctx, std::int32_t a, double theta, L3PairScratch& s);

// Largest utility + max-after total over the kept pairs that can be offered,
// leaving out the last one, which no later pair extends. NaN values never win.
double triplet_bound(const PairListView& list, double G);

// Offers pairs [0, n) of a list from the last, each that passes the save gate
// under the threshold in force (which every offer may raise).
template <class Pair, class Offer>
void offer_pairs(const Pair* pairs, std::size_t n, double G, const double& theta, Offer offer) {
    for (std::size_t j = n; j-- > 0;) {
        if (passes_save_gate(pairs[j].utility, pairs[j].ig, theta, G)) offer(pairs[j]);
    }
}

// The candidate lists in rank order from one scan of the transactions, with
// their gains against all rows; the scan also sums the EUCS table when it is
// sized. Returns false when the deadline passed.
bool scan_l3_lists(const TransactionDataCpp& td, const Candidates& cand, const LabelSummary& labels,
                   TimeoutTicker& ticker, std::vector<double>& pair_twu, std::vector<L3UL>& lists, bool& per_item);

// Pair lists built in the first phase and kept for the second, within a budget
// of summed rows, when TANVOR_L3_PAIR_CACHE_ENABLE is on. With the pair table
// a list depends on the threshold it was built under, so which lists the
// cache keeps is decided in first-item order on the calling thread, as a
// one-thread run decides it, from copies that workers keep of the lists that
// may be chosen; without the table it changes nothing but the work.
class PairListCache {
  public:
    explicit PairListCache(std::int32_t m);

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

}  // namespace tanvor
