// Records and rules shared by the miners: the label summary every miner counts
// by, the pattern offer to a top-K heap, the gain against all rows, the hashed
// de-duplication of siblings with equal covers, and the row joins of the two-
// and three-item paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/topk_heap.h"
#include "mining/pattern_entry.h"

namespace tanvor {

// The offer of a one-, two- or three-item pattern to a utility-ranked heap:
// the shared top-K rule with the heap and its threshold as arguments. It applies
// no gate of its own; callers gate before offering, except in the merge of the
// per-thread heaps. K >= 1.
inline void offer_pattern(std::vector<PatternEntry>& heap, double& threshold, std::int32_t K,
                          std::vector<std::int32_t> items, double utility, double ig) {
    topk_offer(heap, threshold, static_cast<std::size_t>(K), PatternEntry{utility, std::move(items), ig},
               pattern_utility_key);
}

// The single items of the two- and three-item paths, offered from the highest
// rank (the largest TWU) down: a positive utility that reaches the threshold
// and a gain above G.
template <class List>
void offer_single_items(std::vector<PatternEntry>& heap, double& threshold, std::int32_t K, double G,
                        const std::vector<List>& lists) {
    for (std::size_t r = lists.size(); r-- > 0;) {
        const List& ul = lists[r];
        if (ul.sum_iu > 0.0 && ul.sum_iu >= threshold && ul.ig > G)
            offer_pattern(heap, threshold, K, {ul.item}, ul.sum_iu, ul.ig);
    }
}

// Reservation of a heap of capacity K that can receive up to `offers` entries:
// K itself may be 2^31 - 1, so the smaller of the two, plus the slot an offer
// to a full heap passes through.
inline std::size_t heap_reserve(std::int32_t K, std::uint64_t offers) {
    const std::uint64_t k = K > 0 ? static_cast<std::uint64_t>(K) : 0;
    return static_cast<std::size_t>((k < offers ? k : offers) + 1);
}

// Gain of a population of s rows with per-class `counts` against all n rows:
// NaN when it covers all of them; otherwise the shared rule, with H_rest = 0
// when n - s is not positive (a support can exceed n when an item repeats in a
// row or ytrain is short), so no logarithm of a negative count is taken.
// `rest` is scratch of at least `width` entries.
double ig_against_all(const std::int32_t* counts, std::int64_t s, const std::vector<std::int32_t>& totals,
                      std::int64_t n, double h_all, std::int32_t* rest);

// 64-bit FNV-1a over row ids in ascending order, each fed as its 4 bytes, low
// byte first. Incremental, so a join can hash the rows it finds without
// storing them.
struct CoverHash {
    std::uint64_t h = 14695981039346656037ull;
    void add(std::int32_t row) {
        const std::uint32_t v = static_cast<std::uint32_t>(row);
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (v >> shift) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
};

inline std::uint64_t cover_hash(const std::vector<std::int32_t>& rows) {
    CoverHash c;
    for (std::int32_t r : rows) c.add(r);
    return c.h;
}

// Cover de-duplication among the siblings kept for one parent: the candidate is
// a duplicate when a kept sibling has its hash and, compared row by row, its
// rows. same_rows(j) tells whether kept sibling j has the candidate's rows; it
// runs only on a hash hit, so rows are materialised only then. Siblings are
// tried in ascending rank of the added item, so among equal covers the lowest
// that reached the keep step survives.
template <class SameRows>
bool cover_seen(std::uint64_t hash, const std::vector<std::uint64_t>& kept_hashes, SameRows same_rows) {
    for (std::size_t j = 0; j < kept_hashes.size(); ++j) {
        if (kept_hashes[j] == hash && same_rows(j)) return true;
    }
    return false;
}


// The rows of one first item by position, so that joining it with each of its
// partners walks only the partner's rows instead of merging both lists. Valid
// only when no list repeats a row (an item twice in one transaction), where
// the merge pairs repetitions one to one; callers then merge instead.
class FirstItemRows {
  public:
    void reset(std::size_t n_rows) {
        bits_.assign((n_rows + 63) / 64, 0);
        before_.assign(bits_.size(), 0);
    }
    void mark(const std::vector<std::int32_t>& tids) {
        for (std::int32_t r : tids) {
            const std::size_t t = static_cast<std::size_t>(r);
            bits_[t >> 6] |= std::uint64_t{1} << (t & 63);
        }
        std::int32_t running = 0;
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = running;
            running += __builtin_popcountll(bits_[w]);
        }
    }
    void unmark(const std::vector<std::int32_t>& tids) {
        for (std::int32_t r : tids) bits_[static_cast<std::size_t>(r) >> 6] = 0;
    }
    bool contains(std::int32_t t) const {
        const std::size_t r = static_cast<std::size_t>(t);
        return (bits_[r >> 6] >> (r & 63)) & 1u;
    }
    // Position of a marked row in the marked list, by counting the marked rows
    // before it: a bitmap and one count per word stay in the first-level
    // cache, where a position per row would not.
    std::size_t position(std::int32_t t) const {
        const std::size_t r = static_cast<std::size_t>(t);
        const std::uint64_t below = bits_[r >> 6] & ((std::uint64_t{1} << (r & 63)) - 1);
        return static_cast<std::size_t>(before_[r >> 6] + __builtin_popcountll(below));
    }

  private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::int32_t> before_;  // marked rows in the words before each word
};

// Calls on_common(x, y) for every common row of the ascending lists a and b, in
// ascending order, x and y being the row's positions in a and b. With `marked`
// (a's rows marked, no repeated rows) only b is walked; otherwise the lists are
// merged, a repeated row matching once per repetition present in both.
// The lists are vectors or any other runs of row ids with size() and [].
template <class RowsA, class RowsB, class OnCommon>
void for_each_common_row(const RowsA& a, const RowsB& b, const FirstItemRows* marked, OnCommon on_common) {
    if (marked != nullptr) {
        for (std::size_t y = 0; y < b.size(); ++y) {
            if (marked->contains(b[y])) on_common(marked->position(b[y]), y);
        }
        return;
    }
    std::size_t x = 0;
    std::size_t y = 0;
    while (x < a.size() && y < b.size()) {
        if (a[x] < b[y]) {
            ++x;
        } else if (b[y] < a[x]) {
            ++y;
        } else {
            on_common(x, y);
            ++x;
            ++y;
        }
    }
}

// The join of a first item A with a partner B: calls take(ua, y) for every
// common row, in ascending order, ua being A's utility in the row and y the
// row's position in b. With `per_item` (every per-row utility of A is
// a_item_util) and A's rows marked, only b is walked and a common row's
// position in A is never looked up; otherwise a_util_at(x) gives A's utility
// at position x.
template <class RowsA, class RowsB, class UtilA, class Take>
void for_each_joined_row(const RowsA& a, const RowsB& b, const FirstItemRows* marked, bool per_item,
                         double a_item_util, UtilA a_util_at, Take take) {
    if (marked != nullptr && per_item) {
        for (std::size_t y = 0; y < b.size(); ++y) {
            if (marked->contains(b[y])) take(a_item_util, y);
        }
        return;
    }
    for_each_common_row(a, b, marked, [&](std::size_t x, std::size_t y) { take(a_util_at(x), y); });
}

// Intersection of two ascending row lists (a repeated row matches once per
// repetition present in both), replacing out's contents.
template <class RowsA, class RowsB>
void intersect_rows(const RowsA& a, const RowsB& b, std::vector<std::int32_t>& out) {
    out.clear();
    for_each_common_row(a, b, nullptr, [&](std::size_t x, std::size_t) { out.push_back(a[x]); });
}

inline void intersect_rows(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                           std::vector<std::int32_t>& out) {
    intersect_rows<std::vector<std::int32_t>, std::vector<std::int32_t>>(a, b, out);
}

// True when some list holds a row twice (only a list-built record can).
template <class List>
bool any_repeated_row(const std::vector<List>& lists) {
    for (const List& l : lists) {
        for (std::size_t k = 1; k < l.tids.size(); ++k) {
            if (l.tids[k] == l.tids[k - 1]) return true;
        }
    }
    return false;
}

// Two items are of one source column when item_col is known for both and
// equal; an item beyond item_col pairs with anything.
inline bool same_source_column(const std::vector<std::int32_t>& item_col, std::int32_t a, std::int32_t b) {
    if (item_col.empty()) return false;
    const std::size_t n = item_col.size();
    if (a < 1 || b < 1 || static_cast<std::size_t>(a) > n || static_cast<std::size_t>(b) > n) return false;
    return item_col[a - 1] == item_col[b - 1];
}

// The labels as every miner counts them: classes are the distinct labels of
// ytrain in [0, n_cls), numbered in ascending order (core/dense_classes.h), so
// class-count arrays are bounded by the rows whatever n_cls and the label
// values, and every gain is the one the label values give.
struct LabelSummary {
    std::size_t width = 0;                // number of classes
    std::vector<std::int32_t> row_class;  // by transaction, -1 without a label in [0, n_cls)
    std::vector<std::int32_t> totals;     // class counts of all labels, past the last transaction too
    std::int64_t n = 0;                   // length of ytrain
    double h_all = 0.0;                   // entropy of all labels (0 without labels)
};

LabelSummary summarize_labels(const std::vector<std::int32_t>& ytrain, std::size_t n_rows, std::int32_t n_cls);

// A per-thread double on its own cache line, so threads raising their
// thresholds do not invalidate each other's.
struct alignas(64) PaddedThreshold {
    double value = 0.0;
};

}  // namespace tanvor
