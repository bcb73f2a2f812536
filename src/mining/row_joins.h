// The joins of the two- and three-item paths: the common rows of two
// ascending row lists, walked by merging them or, when one list's rows are
// marked in a bitmap, by walking the other alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tanvor {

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
    // The rows ascending and distinct: a word's bits are gathered in a
    // register and stored once, and the rows before a word holding some are
    // the position of its first; words holding none are never asked.
    void mark(const std::vector<std::int32_t>& tids) {
        std::size_t word = 0;
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < tids.size(); ++k) {
            const std::size_t t = static_cast<std::size_t>(tids[k]);
            if ((t >> 6) != word || k == 0) {
                if (k > 0) bits_[word] = bits;
                word = t >> 6;
                bits = 0;
                before_[word] = static_cast<std::int32_t>(k);
            }
            bits |= std::uint64_t{1} << (t & 63);
        }
        if (!tids.empty()) bits_[word] = bits;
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
void for_each_joined_row(const RowsA& a, const RowsB& b, const FirstItemRows* marked, bool per_item, double a_item_util,
                         UtilA a_util_at, Take take) {
    if (marked != nullptr && per_item) {
        // b's rows in blocks: a block's common rows are gathered without a
        // branch (few of b's rows are common, so a branch on the bitmap would
        // be mispredicted at nearly every one of them), then taken in order.
        constexpr std::size_t kBlock = 256;
        std::uint32_t common[kBlock];
        const std::size_t size = b.size();
        for (std::size_t y0 = 0; y0 < size; y0 += kBlock) {
            const std::size_t y1 = std::min(size, y0 + kBlock);
            std::size_t n = 0;
            for (std::size_t y = y0; y < y1; ++y) {
                common[n] = static_cast<std::uint32_t>(y - y0);
                n += marked->contains(b[y]) ? 1 : 0;
            }
            for (std::size_t k = 0; k < n; ++k) take(a_item_util, y0 + common[k]);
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

}  // namespace tanvor
