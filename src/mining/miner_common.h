// Records and rules shared by the miners: the label summary every miner counts
// by, the pattern offer to a top-K heap with its save gate, the gain against
// all rows and the hashed de-duplication of siblings with equal covers. The
// row joins are in mining/row_joins.h.
#pragma once

#include <algorithm>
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

// The save gate of every offer of the two- and three-item paths: a positive
// utility that reaches the threshold and a gain above G (each fails on NaN).
inline bool passes_save_gate(double utility, double ig, double theta, double G) {
    return utility > 0.0 && utility >= theta && ig > G;
}

// The gates on a first item of the two- and three-item pair loops under
// theta: a gain above G (a NaN passes), a positive utility and a remaining
// bound that reaches theta.
template <class List>
bool first_item_passes(const List& A, double G, double theta) {
    return !(G >= A.ig || A.sum_iu <= 0.0 || theta > A.sum_iu + A.sum_ru);
}

// The single items of the two- and three-item paths, offered from the highest
// rank (the largest TWU) down under the save gate.
template <class List>
void offer_single_items(std::vector<PatternEntry>& heap, double& threshold, std::int32_t K, double G,
                        const std::vector<List>& lists) {
    for (std::size_t r = lists.size(); r-- > 0;) {
        const List& ul = lists[r];
        if (passes_save_gate(ul.sum_iu, ul.ig, threshold, G))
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
