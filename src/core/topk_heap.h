// The bounded top-K min-heap shared by every miner. The rule is deliberately
// tie-free: below capacity every offer is taken; once full only a key strictly
// above the threshold replaces the root, so an equal key (or a NaN) never gets
// in and a NaN at the root freezes a full pool.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tanvor {

namespace detail {

template <class Entry, class Key>
void topk_sift_up(std::vector<Entry>& heap, std::size_t slot, Entry&& e, Key key) {
    const double k = key(e);
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (!(key(heap[parent]) > k)) break;
        heap[slot] = std::move(heap[parent]);
        slot = parent;
    }
    heap[slot] = std::move(e);
}

// Floyd's pop: the hole runs down to a leaf along the smaller children (ties
// take the left one); the old root ends in the last slot.
template <class Entry, class Key>
void topk_pop_to_back(std::vector<Entry>& heap, Key key) {
    const std::size_t n = heap.size();
    if (n < 2) return;
    Entry root = std::move(heap[0]);
    std::size_t hole = 0;
    while (hole <= (n - 2) / 2) {
        std::size_t c = 2 * hole + 1;
        if (c + 1 < n && key(heap[c]) > key(heap[c + 1])) ++c;
        heap[hole] = std::move(heap[c]);
        hole = c;
    }
    if (hole == n - 1) {
        heap[n - 1] = std::move(root);
        return;
    }
    Entry moved = std::move(heap[n - 1]);
    heap[n - 1] = std::move(root);
    topk_sift_up(heap, hole, std::move(moved), key);
}

}  // namespace detail

// Offers e to a pool of capacity `capacity` (>= 1) whose threshold is thr.
// key(entry) gives the ranking key (utility, or IG in the relaxed pools).
template <class Entry, class Key>
void topk_offer(std::vector<Entry>& heap, double& thr, std::size_t capacity, Entry e, Key key) {
    if (heap.size() < capacity) {
        heap.emplace_back();
        detail::topk_sift_up(heap, heap.size() - 1, std::move(e), key);
        if (heap.size() == capacity) thr = key(heap[0]);
        return;
    }
    if (!(key(e) > thr)) return;
    detail::topk_pop_to_back(heap, key);
    detail::topk_sift_up(heap, heap.size() - 1, std::move(e), key);
    thr = key(heap[0]);
}

}  // namespace tanvor
